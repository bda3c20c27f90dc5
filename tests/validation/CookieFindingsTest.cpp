// What the cookie fuzz target found, pinned as rules (each also has its
// input in fuzz/corpus/cookies/finding-*).
#include <gtest/gtest.h>

#include "RuleName.h"
#include "validation/Cookies.h"

namespace merrowin::validation {
namespace {

const TCookieTime kNow{std::chrono::seconds{1'700'000'000}};

struct TControlRow {
  const char* rule;
  std::string Value;
  bool Kept;
  friend void PrintTo(const TControlRow& r, std::ostream* os) { *os << r.rule; }
};

class CookieControlBytes : public testing::TestWithParam<TControlRow> {};

// A control byte kept in a cookie went out again in the Cookie header, where
// a CR made every later request of the run unsendable.
TEST_P(CookieControlBytes, CookieWithAControlByteIsNotKept) {
  const TControlRow& row = GetParam();
  EXPECT_EQ(ParseSetCookie(row.Value, "h.example", kNow).has_value(), row.Kept);
  TCookieStore store;
  store.TakeIn("h.example", {{"Set-Cookie", row.Value}}, kNow);
  const std::string header = store.CookieHeader("h.example", "/cgi-bin/", kNow);
  EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(header.empty(), !row.Kept);
}

INSTANTIATE_TEST_SUITE_P(Rules, CookieControlBytes,
                         testing::Values(TControlRow{"BareCrInTheValue", "s=a\rb; Path=/", false},
                                         TControlRow{"CrAtTheEndOfTheValue", "s=ab\r; Path=/", false},
                                         TControlRow{"NulInTheValue", std::string("s=a\0b; Path=/", 13), false},
                                         TControlRow{"DelInTheName", "s\x7f=ab; Path=/", false},
                                         TControlRow{"EscapeInTheName", "\x1bs=ab", false},
                                         TControlRow{"TabInsideTheValueIsKept", "s=a\tb; Path=/", true},
                                         TControlRow{"ControlByteInAnAttributeOnlyIsKept", "s=ab; X-Ext=\r1", true},
                                         TControlRow{"BytesAbove7FAreKept", "s=caf\xe9; Path=/", true}),
                         RuleName());

}  // namespace
}  // namespace merrowin::validation
