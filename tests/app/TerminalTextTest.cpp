// What a terminal is sent for a log line: nothing that ends a row or that a
// terminal acts on survives as itself.
#include <gtest/gtest.h>

#include <string>

#include "RuleName.h"
#include "app/TerminalText.h"

namespace merrowin::app {
namespace {

struct TTerminalTextRow {
  const char* rule;
  std::string bytes;
  std::string shown;
};

class TerminalTextRules : public testing::TestWithParam<TTerminalTextRow> {};

TEST_P(TerminalTextRules, ShowsEachByteAsItsSymbol) {
  const TTerminalTextRow& row = GetParam();
  EXPECT_EQ(TerminalText(row.bytes), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TerminalTextRules,
    testing::Values(
        TTerminalTextRow{"PrintableAsciiUnchanged", "mc_gross=19.95&x=%2B+", "mc_gross=19.95&x=%2B+"},
        TTerminalTextRow{"CrLfPairCannotStartARow", "a\r\nVERIFIED", "a\u240D\u240AVERIFIED"},
        TTerminalTextRow{"LoneLfAndCr", "a\nb\rc", "a\u240Ab\u240Dc"},
        TTerminalTextRow{"TabKept", "a\tb", "a\tb"},
        TTerminalTextRow{"EscapeSequenceDefused", "\x1b]0;pwned\a", "\u241B]0;pwned\u2407"},
        TTerminalTextRow{"NulAndDel", std::string("\0\x7f", 2), "\u2400\u2421"},
        TTerminalTextRow{"C1ControlsReplaced", "\x9b\x80\x9f", "\uFFFD\uFFFD\uFFFD"},
        TTerminalTextRow{"Latin1AboveC1AsUtf8", "\xa0\xe9\xff", "\u00A0\u00E9\u00FF"}),
    RuleName{});

TEST(TerminalText, ABoxKeepsItsCrLfLineBreaksAndNothingElse) {
  EXPECT_EQ(TerminalText("Socket Error # 10061\r\nConnection refused.", /*crLfBreaks=*/true),
            "Socket Error # 10061\nConnection refused.");
  EXPECT_EQ(TerminalText("a\rb\nc\r\r\n\x1b", /*crLfBreaks=*/true), "a\u240Db\u240Ac\u240D\n\u241B");
}

TEST(TerminalText, NoByteValueLeavesAControlByteOrALineEnd) {
  for (int b = 0; b < 256; ++b) {
    const std::string shown = TerminalText(std::string(1, static_cast<char>(b)));
    for (const char c : shown) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u == '\t' || (u >= 0x20 && u != 0x7F)) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace merrowin::app
