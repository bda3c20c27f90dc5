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
    testing::Values(TTerminalTextRow{"PrintableAsciiUnchanged", "mc_gross=19.95&x=%2B+", "mc_gross=19.95&x=%2B+"},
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

// A record's JSON line on a terminal: the same JSON value, with nothing a
// terminal acts on. JSON itself escapes the C0 controls; DEL and the C1
// controls (U+0080-U+009F, two bytes C2 80-C2 9F in UTF-8) it lets stand.
TEST(TerminalText, AJsonLineKeepsItsValueAndLosesDelAndTheC1Controls) {
  EXPECT_EQ(TerminalJsonText("{\"body\":\"a\x7f\xc2\x9b[2J\xc2\x80\xc2\x9f\xc2\xa0\xc3\xa9\\u001b\"}"),
            "{\"body\":\"a\\u007f\\u009b[2J\\u0080\\u009f\u00A0\u00E9\\u001b\"}");
  EXPECT_EQ(TerminalJsonText("{\"a\":\"\xe2\x80\xa8\xf0\x9f\x98\x80\"}\xc2"), "{\"a\":\"\u2028\U0001F600\"}\xc2");
}

}  // namespace
}  // namespace merrowin::app
