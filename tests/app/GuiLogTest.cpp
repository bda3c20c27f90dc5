// The append rule on a real Memo1.
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <cstdint>

#include "GuiTestSupport.h"
#include "SomeLines.h"
#include "app/LogText.h"

namespace merrowin::app::test {
namespace {

using GuiLog = GuiTest;

// Types at the end of the log as the user would.
void TypeAtEnd(TMemo& memo, const QString& text) {
  memo.setFocus();
  memo.moveCursor(QTextCursor::End);
  QTest::keyClicks(&memo, text);
}

TEST_F(GuiLog, EmptyLogGetsTheLineAndABreak) {
  EXPECT_TRUE(Memo().EndsWithLineBreak());
  Append({"first"});
  EXPECT_EQ(LogText(), "first\n");
  EXPECT_TRUE(Memo().EndsWithLineBreak());
}

TEST_F(GuiLog, LogEndingWithABreakGetsTheLineOnItsOwnRow) {
  Append({"a"});
  Append({"b"});
  EXPECT_EQ(LogText(), "a\nb\n");
  EXPECT_EQ(Rows().size(), 3);  // the last row is empty
}

TEST_F(GuiLog, LineAfterUserTypedAtTheEndStartsANewRow) {
  Append({"a"});
  TypeAtEnd(Memo(), "typed");
  ASSERT_EQ(LogText(), "a\ntyped");
  EXPECT_FALSE(Memo().EndsWithLineBreak());
  Append({"b"});
  EXPECT_EQ(LogText(), "a\ntyped\nb");
  EXPECT_FALSE(Memo().EndsWithLineBreak());
  Append({"c"});
  EXPECT_EQ(LogText(), "a\ntyped\nb\nc");
}

TEST_F(GuiLog, UserPressingEnterEndsTheRow) {
  TypeAtEnd(Memo(), "typed");
  QTest::keyClick(&Memo(), Qt::Key_Return);
  EXPECT_TRUE(Memo().EndsWithLineBreak());
  Append({"b"});
  EXPECT_EQ(LogText(), "typed\nb\n");
}

TEST_F(GuiLog, EmptyLineAddsAnEmptyRow) {
  Append({"a", "", "b"});
  EXPECT_EQ(LogText(), "a\n\nb\n");
  Append({""});
  EXPECT_EQ(LogText(), "a\n\nb\n\n");
}

TEST_F(GuiLog, CrLfInsideALineGivesOneRowPerPart) {
  Append({"x\r\ny\r\nz", "next"});
  EXPECT_EQ(LogText(), "x\ny\nz\nnext\n");
  EXPECT_EQ(Rows().size(), 5);
  // Also after an unterminated row.
  TypeAtEnd(Memo(), "t");
  Append({"p\r\nq", "r"});
  EXPECT_EQ(LogText(), "x\ny\nz\nnext\nt\np\nq\nr");
}

TEST_F(GuiLog, ControlCharactersAndHighBytesShowByTheMapping) {
  Append({"a\rb", "c\nd", std::string("e\0f", 3), "g\th", "\x7f", "caf\xe9"});
  EXPECT_EQ(LogText(), QString::fromUtf16(u"a\u240Db\nc\u240Ad\ne\u2400f\ng\th\n\u2421\ncaf\u00E9\n"));
  EXPECT_EQ(Rows().size(), 7);
}

TEST_F(GuiLog, SelectionGoesCursorEndsAtTheEndAndTheEndIsInView) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("line " + std::to_string(i));
  Append(many);
  // The user selects near the top and scrolls there.
  QTextCursor sel(Memo().document());
  sel.setPosition(2);
  sel.setPosition(40, QTextCursor::KeepAnchor);
  Memo().setTextCursor(sel);
  Memo().verticalScrollBar()->setValue(0);
  ASSERT_TRUE(Memo().textCursor().hasSelection());

  Append({"newest"});
  const QTextCursor cursor = Memo().textCursor();
  EXPECT_FALSE(cursor.hasSelection());
  EXPECT_EQ(cursor.position(), Memo().document()->characterCount() - 1);
  EXPECT_EQ(Memo().verticalScrollBar()->value(), Memo().verticalScrollBar()->maximum());
  EXPECT_GT(Memo().verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(Memo().viewport()->rect().contains(Memo().cursorRect()));
  // The row of "newest" is on screen.
  const QTextBlock newest = Memo().document()->lastBlock().previous();
  ASSERT_EQ(newest.text(), "newest");
  QTextCursor atNewest(newest);
  EXPECT_TRUE(Memo().viewport()->rect().intersects(Memo().cursorRect(atNewest)));
}

TEST_F(GuiLog, RowsSharingAParagraphShowAndCopyAsLinesOfTheirOwn) {
  std::vector<std::string> rows;
  for (int i = 0; i < 40; ++i) rows.push_back("row " + std::to_string(i));
  Append(rows);
  QTextDocument& doc = *Memo().document();
  EXPECT_LT(doc.blockCount(), 40);  // rows share paragraphs
  // Each row is a visual line of its own: as many lines as rows (and the
  // empty last one), none of the short rows wrapped or joined.
  int lines = 0;
  for (QTextBlock b = doc.firstBlock(); b.isValid(); b = b.next()) {
    (void)doc.documentLayout()->blockBoundingRect(b);  // lays the block out
    lines += b.layout()->lineCount();
  }
  EXPECT_EQ(lines, 41);
  Memo().selectAll();
  Memo().copy();
  QString expected;
  for (const auto& row : rows) expected += QString::fromStdString(row) + QLatin1Char('\n');
  EXPECT_EQ(QApplication::clipboard()->text(), expected);
}

TEST_F(GuiLog, AppendsBuildNoUndoStack) {
  Append({"a", "b"});
  EXPECT_FALSE(Memo().document()->isUndoRedoEnabled());
  EXPECT_EQ(Memo().document()->availableUndoSteps(), 0);
}

// The characters that matter to the rule, and one above 0x7F.
constexpr std::string_view kAlphabet{"ab\r\n\t\0 \xe9", 8};

TEST_F(GuiLog, ABatchGivesTheSameTextAsLineByLine) {
  TMemo single;  // a second log, fed one line at a time
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    const auto lines = SomeLines(seed, 25, kAlphabet);
    Memo().AppendLines(lines);
    for (const auto& line : lines) single.AppendLines(std::span(&line, 1));
    ASSERT_EQ(LogText(), single.toPlainText()) << seed;
    if (seed % 3 == 0) {  // the user types at the end of both
      Memo().moveCursor(QTextCursor::End);
      Memo().insertPlainText("u");
      single.moveCursor(QTextCursor::End);
      single.insertPlainText("u");
    }
  }
}

}  // namespace
}  // namespace merrowin::app::test
