#include "app/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <memory>

#include "app/LogText.h"
#include "app/ParamsDialog.h"
#include "records/LogLine.h"

namespace merrowin::app {

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("Memo1"));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // A notification text is one long word; like the native edit control, a
  // word wider than the control is broken where it reaches the edge.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setReadOnly(false);
  setTabChangesFocus(true);
  setUndoRedoEnabled(false);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setFocusPolicy(Qt::StrongFocus);
  HideInactiveSelection();
}

void TMemo::HideInactiveSelection() {
  // The control paints its selection with the Inactive colour group while it
  // does not have the focus; make that selection invisible.
  QPalette pal = palette();
  pal.setBrush(QPalette::Inactive, QPalette::Highlight, pal.brush(QPalette::Inactive, QPalette::Base));
  pal.setBrush(QPalette::Inactive, QPalette::HighlightedText, pal.brush(QPalette::Inactive, QPalette::Text));
  setPalette(pal);
}

void TMemo::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  // The colours changed (a new application palette or style): hide the
  // selection in the new ones. Our own change comes back here once.
  if (event->type() == QEvent::PaletteChange && !adjustingPalette_) {
    adjustingPalette_ = true;
    HideInactiveSelection();
    adjustingPalette_ = false;
  }
}

bool TMemo::EndsWithLineBreak() const {
  const QTextDocument* doc = document();
  const int count = doc->characterCount();  // includes the final block's end
  if (count <= 1) return true;              // empty
  const QChar last = doc->characterAt(count - 2);
  // A block end (Enter, or a CR LF appended) or a soft break (Shift+Enter).
  return last == QChar::ParagraphSeparator || last == QChar::LineSeparator;
}

void TMemo::AppendLines(std::span<const std::string> lines) {
  if (lines.empty()) return;
  const std::string bytes = BuildAppendText(EndsWithLineBreak(), lines);
  std::u16string shown = DisplayText(bytes);
  GroupRows(shown);
  const QString text = QString::fromStdU16String(shown);

  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  cursor.insertText(text);  // each U+000A ends a paragraph
  cursor.endEditBlock();

  setTextCursor(cursor);  // at the end, and any selection is gone
  ensureCursorVisible();
  // The end at the bottom of the view, wholly (the scroll bar is hidden but
  // still scrolls the view).
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

namespace {

constexpr QLatin1String kNotificationLabel("Notification:");
constexpr QLatin1String kAnswerLabel("Answer:");
constexpr QLatin1String kValidateSuffix("&cmd=_notify-validate");
// How far below the row the answer is looked for: blocks of many
// notifications at once interleave.
constexpr qsizetype kRowsLookedAt = 4096;

bool IsLabel(const QString& row) { return row == kNotificationLabel || row == kAnswerLabel; }

// The rows of the log from the one that holds `cursor` on, at most `limit`.
// Rows end in paragraph ends or, within a paragraph, in line separators.
QStringList RowsFrom(const QTextCursor& cursor, qsizetype limit) {
  QTextBlock block = cursor.block();
  QStringList rows = block.text().split(QChar::LineSeparator);
  qsizetype row = 0;
  for (qsizetype start = 0; row + 1 < rows.size() && cursor.positionInBlock() > start + rows[row].size(); ++row)
    start += rows[row].size() + 1;
  rows.remove(0, row);
  for (block = block.next(); block.isValid() && rows.size() < limit; block = block.next())
    rows.append(block.text().split(QChar::LineSeparator));
  return rows;
}

std::string BytesOf(const QString& row) {
  return records::LogLineBytes(
      std::u16string_view(reinterpret_cast<const char16_t*>(row.utf16()), static_cast<std::size_t>(row.size())));
}

}  // namespace

TMemo::TNotificationRows TMemo::NotificationRowsAt(const QTextCursor& cursor) {
  const QStringList rows = RowsFrom(cursor, kRowsLookedAt);
  qsizetype at = 0;
  if (rows.front() == kNotificationLabel) {
    at = 1;
    while (at < rows.size() && IsLabel(rows[at])) ++at;
  }
  if (at >= rows.size()) return {};
  TNotificationRows found{rows[at], std::nullopt};
  const QString sent = rows[at] + kValidateSuffix;
  for (qsizetype i = at + 1; i < rows.size(); ++i) {
    if (rows[i] != sent) continue;
    if (i + 1 < rows.size()) {
      const QString& next = rows[i + 1];
      if (!IsLabel(next) && !next.startsWith(QStringLiteral("Forwarded: ")) && !next.endsWith(kValidateSuffix))
        found.Answer = next;
    }
    break;
  }
  return found;
}

QWidget* TMemo::ShowDecodedParameters(const QTextCursor& cursor) {
  const TNotificationRows rows = NotificationRowsAt(cursor);
  const std::string bytes = BytesOf(rows.Notification);
  std::optional<std::string> answer;
  if (rows.Answer) answer = BytesOf(*rows.Answer);
  auto* dialog =
      new TParamsDialog(records::DecodeLogLine(bytes, endpoint_,
                                               answer ? std::optional<std::string_view>(*answer) : std::nullopt),
                        window());
  dialog->show();
  return dialog;
}

void TMemo::contextMenuEvent(QContextMenuEvent* event) {
  const std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
  const QTextCursor at = cursorForPosition(event->pos());
  menu->addSeparator();
  QAction* show = menu->addAction(tr("Show decoded parameters\u2026"));
  show->setObjectName(QStringLiteral("ShowDecodedParameters"));
  connect(show, &QAction::triggered, this, [this, at] { ShowDecodedParameters(at); });
  if (showNotifications_) {
    QAction* rows = menu->addAction(tr("Show notifications\u2026"));
    rows->setObjectName(QStringLiteral("ShowNotifications"));
    connect(rows, &QAction::triggered, this, [this] { showNotifications_(); });
  }
  menu->exec(event->globalPos());
}

void TMemo::keyPressEvent(QKeyEvent* event) {
  // Tab moves the focus, and when there is nothing to move it to, it does
  // nothing: it never inserts a tab character.
  const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
  if (tab && tabChangesFocus() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
    event->ignore();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

QFont TForm1Window::StoredFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  font.setBold(false);
  font.setItalic(false);
  font.setUnderline(false);
  return font;
}

TForm1Window::TForm1Window(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Merrowin"));
  setFont(StoredFont());

  memo1_ = new TMemo(this);
  // No size limit of our own (the edit's size hint would give the window a
  // minimum of some 70 x 70): the window system's are the only ones.
  memo1_->setMinimumSize(1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(memo1_);

  setFocusProxy(memo1_);
  // The client area; the position is left to the window system.
  resize(kClientWidth, kClientHeight);
}

void TForm1Window::closeEvent(QCloseEvent* event) {
  event->accept();  // no question is asked
  if (onClose_) onClose_();
}

}  // namespace merrowin::app
