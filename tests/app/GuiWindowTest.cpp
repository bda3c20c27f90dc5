// Form1's window and Memo1: its stored settings.
#include <QFontInfo>
#include <QIcon>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QWindow>

#include "GuiTestSupport.h"

namespace merrowin::app::test {
namespace {

using GuiWindow = GuiTest;

// The memo's geometry is in its parent's coordinates and the window's rect starts at 0,0, so
// equality means no margin on any side.
void ExpectMemoFillsClientArea(TForm1Window* window) { EXPECT_EQ(window->Memo1()->geometry(), window->rect()); }

TEST_F(GuiWindow, TitleIsExactlyMerrowinAndTheApplicationTitleIsSeparate) {
  TForm1Window* w = shell_->Window();
  EXPECT_EQ(w->windowTitle(), "Merrowin");
  ASSERT_NE(w->windowHandle(), nullptr);
  EXPECT_EQ(w->windowHandle()->title(), "Merrowin");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Monitor");
  EXPECT_EQ(QCoreApplication::applicationName(), "Monitor");
}

// The bytes C3 AB are one letter in UTF-8, U+00EB. Read byte by byte as Latin-1 they would become
// two letters and the comparison would fail.
TEST_F(GuiWindow, ApplicationTitleFromAUtf8FileNameKeepsItsLetters) {
  TearDown();
  MakeShell(/*show=*/false, "Zo\xC3\xABtrope");
  EXPECT_EQ(QCoreApplication::applicationName(), QString::fromUtf8("Zo\xC3\xABtrope"));
}

TEST_F(GuiWindow, ClientAreaIs310By214AndMemo1FillsItAtEverySize) {
  TForm1Window* w = shell_->Window();
  EXPECT_EQ(w->size(), QSize(310, 214));
  ExpectMemoFillsClientArea(w);
  w->resize(500, 333);
  // The new size may take effect only after events have run, so the test waits for it and then
  // gives the layout a moment before measuring the memo.
  ASSERT_TRUE(PumpUntil([&] { return w->size() == QSize(500, 333); }));
  Settle(20);
  ExpectMemoFillsClientArea(w);
  w->resize(120, 80);
  ASSERT_TRUE(PumpUntil([&] { return w->size() == QSize(120, 80); }));
  Settle(20);
  ExpectMemoFillsClientArea(w);
  // No minimum of its own.
  w->resize(24, 16);
  ASSERT_TRUE(PumpUntil([&] { return w->size() == QSize(24, 16); }));
  Settle(20);
  ExpectMemoFillsClientArea(w);
  w->showMaximized();
  // The maximized width depends on the screen, so it is only required to exceed the initial 310;
  // the window was 24 wide just before.
  ASSERT_TRUE(PumpUntil([&] { return w->isMaximized() && w->width() > 310; }));
  Settle(20);
  ExpectMemoFillsClientArea(w);
}

TEST_F(GuiWindow, Memo1Settings) {
  TMemo& m = Memo();
  EXPECT_EQ(m.objectName(), "Memo1");
  EXPECT_EQ(shell_->Window()->objectName(), "Form1");
  EXPECT_EQ(m.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(m.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(m.lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(m.wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
  EXPECT_TRUE(m.tabChangesFocus());
  EXPECT_FALSE(m.isReadOnly());
  EXPECT_TRUE(m.toPlainText().isEmpty());
  // The selection is painted invisibly while the log is not focused.
  const QPalette pal = m.palette();
  EXPECT_EQ(pal.brush(QPalette::Inactive, QPalette::Highlight), pal.brush(QPalette::Inactive, QPalette::Base));
  EXPECT_EQ(pal.brush(QPalette::Inactive, QPalette::HighlightedText), pal.brush(QPalette::Inactive, QPalette::Text));
  // The active colours must differ, or a selection would be invisible in the focused log too.
  EXPECT_NE(pal.brush(QPalette::Active, QPalette::Highlight), pal.brush(QPalette::Active, QPalette::Base));
}

// Compares three pictures of the memo: without a selection, selected with focus, and selected
// without focus. The first and last must match pixel for pixel, though the cursor still holds the
// selection.
TEST_F(GuiWindow, SelectionIsHiddenWhileTheLogIsNotFocused) {
  shell_->AppendLines(std::vector<std::string>{"some text to select", "and more"});
  shell_->Window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(shell_->Window()));
  Memo().setFocus();
  ASSERT_TRUE(PumpUntil([&] { return Memo().hasFocus(); }));
  Memo().setCursorWidth(0);  // no blinking caret in the pictures
  const QImage plain = Memo().grab().toImage();
  Memo().selectAll();
  const QImage focusedSelection = Memo().grab().toImage();
  EXPECT_NE(focusedSelection, plain);  // shown while focused
  Memo().clearFocus();
  ASSERT_TRUE(PumpUntil([&] { return !Memo().hasFocus(); }));
  EXPECT_TRUE(Memo().textCursor().hasSelection());
  EXPECT_EQ(Memo().grab().toImage(), plain);  // still there, not shown
}

TEST_F(GuiWindow, SelectionStaysHiddenAfterTheApplicationPaletteChanges) {
  QPalette pal = QApplication::palette();
  pal.setColor(QPalette::Base, QColor(10, 20, 30));
  // Set after the memo already has its colours, so the hidden selection must be derived again from
  // the new Base; a highlight kept from the old one would show up against it.
  QApplication::setPalette(pal);
  Settle(10);
  const QPalette memo = Memo().palette();
  EXPECT_EQ(memo.color(QPalette::Inactive, QPalette::Base), QColor(10, 20, 30));
  EXPECT_EQ(memo.brush(QPalette::Inactive, QPalette::Highlight), memo.brush(QPalette::Inactive, QPalette::Base));
}

TEST_F(GuiWindow, LongWordsWrapWithoutHorizontalScrolling) {
  shell_->AppendLines(std::vector<std::string>{std::string(2000, 'w')});
  Settle(20);
  // A maximum of 0 means there is nothing to scroll to sideways, which the hidden scroll bar alone
  // would not prove.
  EXPECT_EQ(Memo().horizontalScrollBar()->maximum(), 0);
  // The 2000 letters form one paragraph without a space, so more than five layout lines can only
  // come from breaks inside the word.
  EXPECT_GT(Memo().document()->firstBlock().layout()->lineCount(), 5);
}

TEST_F(GuiWindow, TabDoesNotInsertATab) {
  Memo().setFocus();
  QTest::keyClick(&Memo(), Qt::Key_Tab);
  // An inserted tab would make the text "\t"; the key is meant to move the focus instead.
  EXPECT_EQ(LogText(), "");
}

TEST_F(GuiWindow, FontIsMsSansSerifAt11PixelsOrTheNearestSansSerif) {
  const QFont f = Memo().font();
  // QFont reports the family that was asked for, even if the system lacks it. QFontInfo below
  // reports the font really used, so only the pixel size is checked there.
  EXPECT_EQ(f.family(), "MS Sans Serif");
  EXPECT_EQ(f.pixelSize(), 11);
  EXPECT_EQ(f.styleHint(), QFont::SansSerif);
  EXPECT_FALSE(f.bold());
  EXPECT_FALSE(f.italic());
  EXPECT_FALSE(f.underline());
  EXPECT_EQ(QFontInfo(f).pixelSize(), 11);
}

TEST_F(GuiWindow, IconIsTheProgramsOwn32By32) {
  const QIcon icon = QGuiApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
  EXPECT_FALSE(shell_->Window()->windowIcon().isNull());
  // Equal cache keys mean that both icons share the same data, not just the same look.
  EXPECT_EQ(shell_->Window()->windowIcon().cacheKey(), icon.cacheKey());
}

TEST_F(GuiWindow, LogHasTheFocusWhenTheWindowIsActive) {
  shell_->Window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(shell_->Window()));
  // The test never calls setFocus: activating the window has to be enough to bring the focus to
  // the log.
  EXPECT_TRUE(PumpUntil([&] { return Memo().hasFocus(); }));
  EXPECT_EQ(QApplication::focusWidget(), &Memo());
}

TEST_F(GuiWindow, CreatedHiddenAndPlacedByTheWindowSystem) {
  TearDown();
  MakeShell(/*show=*/false);
  TForm1Window* w = shell_->Window();
  EXPECT_FALSE(w->isVisible());
  // MakeShell creates the native window even when it is told not to show it, so a handle exists
  // while the widget is still hidden.
  EXPECT_NE(w->windowHandle(), nullptr);         // the native window exists
  // Qt sets this attribute once a widget has been given a position; while it is unset, placement
  // is left to the window system.
  EXPECT_FALSE(w->testAttribute(Qt::WA_Moved));  // no position of our own
  shell_->Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_FALSE(w->isMinimized());
  EXPECT_FALSE(w->isMaximized());
}

}  // namespace
}  // namespace merrowin::app::test
