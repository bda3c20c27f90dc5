// The append rule and the display mapping, without Qt.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RuleName.h"
#include "SomeLines.h"
#include "app/LogText.h"

namespace merrowin::app {
namespace {

using Lines = std::vector<std::string>;

// The optional flag is passed straight through, so a test that cares only about the text can leave
// it null. When given, it receives whether the log ends in a break once the text is appended.
std::string Build(bool endsWithBreak, const Lines& lines, bool* after = nullptr) {
  return BuildAppendText(endsWithBreak, lines, after);
}

TEST(LogTextAppendRule, EmptyOrTerminatedLogGetsLineThenBreak) {
  bool after = false;
  EXPECT_EQ(Build(true, {"abc"}, &after), "abc\r\n");
  EXPECT_TRUE(after);
}

TEST(LogTextAppendRule, UnterminatedLogGetsBreakThenLine) {
  bool after = true;
  EXPECT_EQ(Build(false, {"abc"}, &after), "\r\nabc");
  EXPECT_FALSE(after);
  // An unterminated log puts the break before the line, so the batch stays unterminated
  // throughout: break, abc, break, def, and the flag is still false.
  EXPECT_EQ(Build(false, {"abc", "def"}, &after), "\r\nabc\r\ndef");
  EXPECT_FALSE(after);
}

TEST(LogTextAppendRule, EmptyLineAddsEmptyRow) {
  bool after = false;
  EXPECT_EQ(Build(true, {"a", "", "b"}, &after), "a\r\n\r\nb\r\n");
  EXPECT_TRUE(after);
  // After an unterminated row the empty line leaves the text ending in a
  // break, so the next line comes first and its line break after it.
  EXPECT_EQ(Build(false, {"", "b"}, &after), "\r\nb\r\n");
  EXPECT_TRUE(after);
}

TEST(LogTextAppendRule, LineEndingInCrLfEndsTheTextWithABreak) {
  bool after = false;
  // The line's own CR LF terminates the log, which switches the rule for "b": it is written first
  // and its break after it, with no second break between the two.
  EXPECT_EQ(Build(false, {"a\r\n", "b"}, &after), "\r\na\r\nb\r\n");
  EXPECT_TRUE(after);
  EXPECT_EQ(Build(false, {"a\n"}, &after), "\r\na\n");  // a lone LF is no break
  EXPECT_FALSE(after);
}

TEST(LogTextAppendRule, NoLinesChangesNothing) {
  bool after = false;
  // The flag is written even when there is nothing to append, and then equals the starting state;
  // here it goes from false to true.
  EXPECT_EQ(Build(true, {}, &after), "");
  EXPECT_TRUE(after);
  EXPECT_EQ(Build(false, {}, &after), "");
  EXPECT_FALSE(after);
}

TEST(LogTextDisplay, Mapping) {
  EXPECT_EQ(DisplayText("a\r\nb"), u"a\nb");
  EXPECT_EQ(DisplayText("a\rb"), u"a\u240Db");
  EXPECT_EQ(DisplayText("a\nb"), u"a\u240Ab");
  // The first CR has no LF right behind it and becomes a picture; the second pairs with the LF and
  // the two give a single newline.
  EXPECT_EQ(DisplayText("\r\r\n"), u"\u240D\n");
  EXPECT_EQ(DisplayText("\n\r"), u"\u240A\u240D");
  // The explicit length is needed because a string built from the bare literal would stop at the
  // NUL.
  EXPECT_EQ(DisplayText(std::string("a\0b", 3)), u"a\u2400b");
  EXPECT_EQ(DisplayText("\t"), u"\t");
  EXPECT_EQ(DisplayText("\x1b"), u"\u241B");
  EXPECT_EQ(DisplayText("\x7f"), u"\u2421");
  EXPECT_EQ(DisplayText("caf\xe9 \xff\x85"), u"caf\u00E9 \u00FF\u0085");
  EXPECT_EQ(DisplayText(""), u"");
}

TEST(LogTextDisplay, EveryByteIsOneCharacter) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    const char16_t c = DisplayChar(static_cast<unsigned char>(b));
    if (b == '\t')
      EXPECT_EQ(c, u'\t');
    else if (b < 0x20)
      EXPECT_EQ(c, 0x2400 + b);
    else if (b == 0x7f)
      EXPECT_EQ(c, 0x2421);
    else
      EXPECT_EQ(c, b);
    EXPECT_EQ(DisplayText(std::string(1, static_cast<char>(b))).size(), 1u) << b;
  }
}

// The characters that matter to the rule.
constexpr std::string_view kAlphabet{"ab\r\n\t\0 ", 7};

TEST(LogTextAppendRule, BatchEqualsLineByLine) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const Lines lines = test::SomeLines(seed, 20, kAlphabet);
    for (bool start : {true, false}) {
      bool batchAfter = false;
      const std::string batch = Build(start, lines, &batchAfter);
      std::string one;
      bool state = start;
      // The state goes in by value and comes back through the pointer, so each step starts where
      // the last one ended.
      for (const auto& line : lines) one += Build(state, {line}, &state);
      EXPECT_EQ(batch, one) << seed;
      EXPECT_EQ(batchAfter, state) << seed;
      // And on screen: mapping the batch equals mapping each step.
      std::u16string shown;
      // The loop above left the final state here, so it has to be reset before the second pass.
      state = start;
      for (const auto& line : lines) shown += DisplayText(Build(state, {line}, &state));
      // Mapping step by step works because no CR LF pair is split between steps: after a line
      // ending in a lone CR, the next step opens with its own CR LF.
      EXPECT_EQ(DisplayText(batch), shown) << seed;
    }
  }
}

// Rows of a run's on-screen text grouped into paragraphs of three rows:
// U+2028 ends a row within a paragraph, U+000A ends the paragraph.
struct TGroupRow {
  const char* rule;
  std::u16string shown;
  std::u16string grouped;
};

class LogTextGroupRows : public ::testing::TestWithParam<TGroupRow> {};

TEST_P(LogTextGroupRows, EveryThirdBreakAndTheFinalOneEndAParagraph) {
  const TGroupRow& row = GetParam();
  // GroupRows edits in place and the parameter is const, hence the copy.
  std::u16string text = row.shown;
  GroupRows(text, 3);
  EXPECT_EQ(text, row.grouped);
}

// With seven rows, breaks three and six stay U+000A and the other four become U+2028. With five
// bare breaks, the third stays by count and the fifth because it ends the text.
INSTANTIATE_TEST_SUITE_P(
    Rules, LogTextGroupRows,
    ::testing::Values(TGroupRow{"EmptyTextStaysEmpty", u"", u""}, TGroupRow{"RowWithoutBreakIsKept", u"a", u"a"},
                      TGroupRow{"FinalBreakEndsTheParagraph", u"a\nb\n", u"a\u2028b\n"},
                      TGroupRow{"EveryThirdBreakEndsTheParagraph", u"a\nb\nc\nd\ne\nf\ng",
                                u"a\u2028b\u2028c\nd\u2028e\u2028f\ng"},
                      TGroupRow{"ThirdAndFinalBreakIsOneParagraphEnd", u"a\nb\nc\n", u"a\u2028b\u2028c\n"},
                      TGroupRow{"UnterminatedRunEndsWithItsRow", u"\na\nb", u"\u2028a\u2028b"},
                      TGroupRow{"EmptyRowsCountAsRows", u"\n\n\n\n\n", u"\u2028\u2028\n\u2028\n"},
                      TGroupRow{"ControlPicturesAreNotBreaks", u"\u240A\u240D\n", u"\u240A\u240D\n"}),
    RuleName{});

TEST(LogTextGroupRowsOff, OneRowPerParagraphLeavesTheTextAlone) {
  std::u16string text = u"a\nb\nc";
  // With a group size of one, every break closes its own paragraph, so none is replaced.
  GroupRows(text, 1);
  EXPECT_EQ(text, u"a\nb\nc");
}

}  // namespace
}  // namespace merrowin::app
