// The native window of the main form Form1 and its activity log Memo1, with
// their fixed size and font (below). The Qt-free TForm1 (HttpForm) holds the
// network components and the notification handler; this is its window.
#pragma once

#include <optional>

#include <QPlainTextEdit>
#include <QWidget>

#include <QTextCursor>

#include <functional>
#include <span>
#include <string>

namespace merrowin::app {

// The activity log: a multi-line, word-wrapping, editable text control
// without scroll bars. Undo is off, so that appends build no undo stack; the
// user's own typing cannot be undone either.
class TMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TMemo(QWidget* parent = nullptr);

  // Appends the run of 8-bit lines at the end by the append rule, as one
  // edit; the same rows as appending them one by one (kRowsPerParagraph
  // rows share a paragraph of the document). Afterwards the
  // insertion point is at the end, no text is selected and the end is in
  // view.
  void AppendLines(std::span<const std::string> lines);

  // Whether the log's current text (the user's edits included) is empty or
  // ends with a line break.
  bool EndsWithLineBreak() const;

  // The validation endpoint, for the decoded parameters' hints.
  void SetValidationEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
  // The notification row of the log (a line between line breaks, as the log
  // shows it) at `cursor`, and the validation's answer in its block.
  struct TNotificationRows {
    QString Notification;
    std::optional<QString> Answer;  // none when the block shows no answer (a failed validation)
  };
  // The row that holds `cursor`; on a "Notification:" label, the first row
  // after it that is no label (with blocks interleaved, the next rows may be
  // other blocks' labels). The answer: the row right after the row that
  // holds the notification's validation text, unless that is a label, a
  // forward line or another validation text.
  static TNotificationRows NotificationRowsAt(const QTextCursor& cursor);
  static QString NotificationRowAt(const QTextCursor& cursor) { return NotificationRowsAt(cursor).Notification; }
  // Opens the decoded parameters of the notification at `cursor` in a
  // dialog of its own (not modal) and returns it.
  QWidget* ShowDecodedParameters(const QTextCursor& cursor);
  // What "Show notifications…" on the menu does; without it the menu has no
  // such entry.
  void SetShowNotifications(std::function<void()> show) { showNotifications_ = std::move(show); }

 protected:
  void changeEvent(QEvent* event) override;
  // The standard menu and "Show decoded parameters…" for the row under
  // the mouse (or, from the keyboard, the insertion point), then "Show
  // notifications…" where the shell has the window.
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void HideInactiveSelection();

  bool adjustingPalette_ = false;
  std::string endpoint_;
  std::function<void()> showNotifications_;
};

// Form1's window: title "Merrowin", client area 310 x 214 at the window
// system's default placement, Memo1 filling the client area.
class TForm1Window : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 310;
  static constexpr int kClientHeight = 214;

  explicit TForm1Window(QWidget* parent = nullptr);

  TMemo* Memo1() const { return memo1_; }

  // Called when the window has been closed (close button, system menu,
  // close key or close()).
  void SetCloseHandler(std::function<void()> handler) { onClose_ = std::move(handler); }

  // The window's font: "MS Sans Serif" at 11 pixels, the nearest sans-serif
  // font where it is absent.
  static QFont StoredFont();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  TMemo* memo1_;
  std::function<void()> onClose_;
};

}  // namespace merrowin::app
