// The byte-text rules at their edges: ASCII-only case folding, and what each
// trim takes off (bytes above 0x7F are never blanks or controls here).
#include "common/Text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RuleName.h"

namespace merrowin::common {
namespace {

using namespace std::string_literals;

// One rule: its result for each (text, other) pair, as text ("yes"/"no" for
// the compares; the trims ignore `other`).
struct TTextRuleRow {
  const char* rule;
  std::function<std::string(std::string_view, std::string_view)> Apply;
  struct TCase {
    std::string Text, Other, Result;
  };
  std::vector<TCase> Cases;
  friend void PrintTo(const TTextRuleRow& r, std::ostream* os) { *os << r.rule; }
};

std::string YesNo(bool b) { return b ? "yes" : "no"; }

class TextRule : public testing::TestWithParam<TTextRuleRow> {};

TEST_P(TextRule, HoldsAtItsEdges) {
  const TTextRuleRow& row = GetParam();
  for (const auto& c : row.Cases) {
    EXPECT_EQ(row.Apply(c.Text, c.Other), c.Result)
        << testing::PrintToString(c.Text) << " / " << testing::PrintToString(c.Other);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TextRule,
    testing::Values(
        TTextRuleRow{"EqualsNoCase",
                     [](std::string_view a, std::string_view b) { return YesNo(EqualsNoCase(a, b)); },
                     {{"", "", "yes"},
                      {"Content-Type", "cONTENT-tYPE", "yes"},
                      {"a", "ab", "no"},
                      {"@[`{", "`{@[", "no"},       // 0x20 apart, but not letters
                      {"\xC9", "\xE9", "no"},       // Latin-1 letters are not folded
                      {"a\0b"s, "A\0B"s, "yes"}}},  // a NUL is a byte like any other
        TTextRuleRow{"StartsWithNoCase",
                     [](std::string_view a, std::string_view b) { return YesNo(StartsWithNoCase(a, b)); },
                     {{"x", "", "yes"}, {"Keep-Alive", "KEEP", "yes"}, {"Keep", "keep-alive", "no"}, {"", "a", "no"}}},
        TTextRuleRow{"ContainsNoCase",
                     [](std::string_view a, std::string_view b) { return YesNo(ContainsNoCase(a, b)); },
                     {{"", "", "yes"},
                      {"close, Keep-Alive", "keep-alive", "yes"},  // at the very end
                      {"kkeep", "KEEP", "yes"},                    // after a false start
                      {"Keep-Aliv", "keep-alive", "no"},
                      {"", "a", "no"}}},
        TTextRuleRow{"TrimBlanks",
                     [](std::string_view s, std::string_view) { return std::string(TrimBlanks(s)); },
                     {{" \t a b \t ", "", "a b"},
                      {"\r\nx\r\n", "", "\r\nx\r\n"},  // only blanks and tabs
                      {" \t ", "", ""},
                      {"", "", ""}}},
        TTextRuleRow{"TrimBlanksAndControls",
                     [](std::string_view s, std::string_view) { return std::string(TrimBlanksAndControls(s)); },
                     {{"\0\x01\x1f x\r\n\x20"s, "", "x"},
                      {"!x!", "", "!x!"},              // 0x21 is kept
                      {"\x7fx\x7f", "", "\x7fx\x7f"},  // so is DEL
                      {"\xa0x\xff", "", "\xa0x\xff"},  // and bytes above 0x7F, read unsigned
                      {"\0\0"s, "", ""}}}),
    RuleName());

}  // namespace
}  // namespace merrowin::common
