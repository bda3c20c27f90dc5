#include <gtest/gtest.h>

#include "RuleName.h"

#include <stdexcept>

#include "app/FatalError.h"

namespace merrowin::app {
namespace {

class EIdCouldNotBindSocket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(FatalErrorText, FirstLineFormatThenMessageThenLineBreak) {
  EXPECT_EQ(FatalErrorText("EIdCouldNotBindSocket", "merrowin", 0x0048A1C0u,
                           "Could not bind socket. Address and port are already in use."),
            "Exception EIdCouldNotBindSocket in module merrowin at 0048A1C0.\r\n"
            "Could not bind socket. Address and port are already in use.\r\n");
}

TEST(FatalErrorText, FullStopAddedOnlyWhenMissing) {
  EXPECT_EQ(FatalErrorText("E", "m", 0xABCDEF01u, "Socket Error # 24\r\nToo many open files"),
            "Exception E in module m at ABCDEF01.\r\nSocket Error # 24\r\nToo many open files.\r\n");
  EXPECT_EQ(FatalErrorText("E", "m", 0, ""), "Exception E in module m at 00000000.\r\n\r\n");
}

TEST(FatalErrorText, KindIsTheExceptionClassWithoutNamespace) {
  EIdCouldNotBindSocket e("Could not bind socket. Address and port are already in use.");
  std::string text = FatalErrorText(e, "merrowin");
  EXPECT_TRUE(text.starts_with("Exception EIdCouldNotBindSocket in module merrowin at ")) << text;
  EXPECT_TRUE(text.ends_with(".\r\nCould not bind socket. Address and port are already in use.\r\n"))
      << text;
  // 0x00400000 plus the kind's 32-bit FNV-1a (0xE4177AED), masked to
  // 0x000FFFF0: the same in every build.
  EXPECT_EQ(text.substr(text.find(" at ") + 4, 8), "00477AE0") << text;
}

TEST(FatalErrorText, AddressIsFixedByTheKindsName) {
  EXPECT_EQ(FatalErrorAddress("EIdCouldNotBindSocket"), 0x00477AE0u);
  EXPECT_EQ(FatalErrorAddress(""), 0x004C9DC0u);  // the FNV offset basis alone
  EXPECT_NE(FatalErrorAddress("EIdSocketError"), FatalErrorAddress("EIdCouldNotBindSocket"));
}

struct TStopRow {
  const char* rule;
  const char* message;
  const char* text;
  friend void PrintTo(const TStopRow& r, std::ostream* os) { *os << r.rule; }
};

class UiFailure : public testing::TestWithParam<TStopRow> {};

TEST_P(UiFailure, FullStopOnlyAfterCharactersAboveIt) {
  const TStopRow& row = GetParam();
  EXPECT_EQ(UiFailureText(row.message), row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UiFailure,
    testing::Values(TStopRow{"Letter", "Access violation", "Access violation."},
                    TStopRow{"Digit", "Error 42", "Error 42."},
                    TStopRow{"AlreadyFullStop", "Done.", "Done."},
                    TStopRow{"Exclamation", "Stop!", "Stop!"},
                    TStopRow{"Blank", "Trailing ", "Trailing "},
                    TStopRow{"Paren", "(x)", "(x)"},
                    TStopRow{"Comma", "a,", "a,"},
                    TStopRow{"Slash", "a/", "a/."},
                    TStopRow{"Empty", "", ""}),
    RuleName());

}  // namespace
}  // namespace merrowin::app
