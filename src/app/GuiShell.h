// The window side of the application shell: the Qt application object, the
// main window, the message boxes, and the user-interface side of the
// hand-over queue. The program entry runs it through the TShell steps.
//
// Everything but Wake() runs on the user-interface thread, the thread that
// constructed the shell.
#pragma once

#include <QPointer>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/HandOverQueue.h"
#include "app/Shell.h"

class QMessageBox;
class QObject;
class QSocketNotifier;
class QString;
class QWidget;

namespace merrowin::notifications {
class TNotificationModel;
class TNotificationsWindow;
}  // namespace merrowin::notifications

namespace merrowin::app {

class TForm1Window;
class TMemo;
class TGuiApplication;
class TStopSignals;
class TReopenSignal;

class TGuiShell final : public TShell {
 public:
  // Creates the application object (argc and argv must outlive the shell),
  // sets the application title as its name (so applicationDisplayName()
  // reads it and the desktop's task bar shows it) and the program icon.
  TGuiShell(int& argc, char** argv, std::string applicationTitle);
  ~TGuiShell() override;
  TGuiShell(const TGuiShell&) = delete;
  TGuiShell& operator=(const TGuiShell&) = delete;

  THandOverQueue& Queue() override { return queue_; }

  // Before Start: the validation endpoint, which the log's decoded
  // parameters hint about.
  void SetValidationEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }

  // Before Start: what the notifications window's header names beside the
  // port and the endpoint, and whether it opens at start (--notifications).
  struct TNotificationsSetup {
    bool AtStart = false;
    std::string ForwardTo;   // empty without --forward-to
    std::string RecordFile;  // empty without --record
  };
  void SetNotifications(TNotificationsSetup setup) { notificationsSetup_ = std::move(setup); }
  // Opens the notifications window (made on first use, over the rows the
  // shell keeps), in front. The first time, rows start to come: the records
  // the record file holds by then (read on a worker, joined) and from then
  // on each notification's record line, through the queue. Closing it only
  // hides it.
  void ShowNotifications();
  // Null until rows are wanted (at start with --notifications, else from the
  // first ShowNotifications).
  notifications::TNotificationModel* NotificationRows() const { return rows_.get(); }
  notifications::TNotificationsWindow* NotificationsWindow() const { return notifications_; }

  // Lets SIGINT and SIGTERM close the main window as its close button
  // would, and creates Form1 with Memo1 at their fixed size (MainWindow.h); no native
  // window yet.
  void Start() override;
  // The fatal error box at start-up: no owner window, application-modal,
  // error icon, one "OK" button, title "Application Error". Returns when it
  // has been dismissed. The queue is not served while it is open.
  void ShowFatalError(const std::string& text) override;
  // Only when the system chose the port (requested 0): the window does not
  // say it.
  void AnnouncePort(std::uint16_t requested, std::uint16_t bound) override;
  // Creates Form1's native window, still hidden (Show does it too if it has
  // not been done).
  void CreateNativeWindow();
  // Shows the window (normally: there is no start request to honour) and
  // lets the message loop serve the queue; entries queued before are carried
  // out, in order, once the loop runs.
  void Show() override;
  // Runs the message loop until the window is closed.
  void RunLoop() override;
  // Removes the window from the screen at once and closes the queue: from
  // here on nothing is shown, box requests return at once, what is handed
  // over is dropped, and SIGINT/SIGTERM get their previous handling back (so
  // a second Ctrl+C ends a program that is still waiting for a handler).
  // Never waits.
  void Close() override;
  // Nothing is left to write: 0, or 1 after ReportLost.
  int Finish() override { return lost_ ? 1 : 0; }
  // Both write the line to standard error (it may be gone: the window
  // works without it).
  void Warn(const std::string& line) override;
  void ReportLost(const std::string& line) override;

  // TUiSide. Wake: any thread. The other two: user-interface thread.
  void Wake() override;
  void AppendLines(std::span<const std::string> lines) override;
  void ShowBox(const std::string& text) override;
  void AppendRecordLines(std::span<const std::string> lines) override;

  // For tests and screenshots.
  TForm1Window* Window() const { return window_.get(); }
  TMemo* Memo1() const;
  // Whether the window has been closed (or the shell closed).
  bool IsClosing() const { return state_ == TState::Closed; }

 private:
  enum class TState { Starting, Running, Closed };

  friend class TGuiApplication;
  void ReportUiFailure(std::string_view message);
  void DrainNow();
  void OnWindowClosed();
  void OnStopSignal();
  void OnReopenSignal();
  void CloseOpenBoxes();
  void ReleaseStopSignals() noexcept;
  int RunBox(const QString& title, const std::string& text, int icon, QWidget* parent);
  // The rows are made and start to come (see ShowNotifications).
  void StartRows();
  // The notifications window's header as things now are.
  void SetNotificationsHeader();

  // Declared in the order they are needed; they go in the reverse one.
  std::string title_;
  std::string endpoint_;
  std::unique_ptr<TGuiApplication> app_;
  std::unique_ptr<QObject> waker_;  // lives in the user-interface thread
  TNotificationsSetup notificationsSetup_;
  std::uint16_t boundPort_ = 0;
  // The rows outlive the windows, which show them.
  std::unique_ptr<notifications::TNotificationModel> rows_;
  std::unique_ptr<TForm1Window> window_;
  notifications::TNotificationsWindow* notifications_ = nullptr;  // a child of window_, made on first use
  std::unique_ptr<TStopSignals> stopSignals_;
  std::unique_ptr<QSocketNotifier> stopNotifier_;
  std::unique_ptr<TReopenSignal> reopenSignal_;  // with SetReopen only
  std::unique_ptr<QSocketNotifier> reopenNotifier_;
  bool lost_ = false;
  TState state_ = TState::Starting;
  bool inExec_ = false;
  std::vector<QPointer<QMessageBox>> openBoxes_;
  THandOverQueue queue_{*this};
};

}  // namespace merrowin::app
