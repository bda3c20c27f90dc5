// The window side of the application shell: the Qt application object, the
// main window, the message boxes, and the user-interface side of the
// hand-over queue.
//
// Window mode, as the program entry uses it:
//
//   TGuiShell shell(argc, argv, title);   // application object, icon, signals
//   THandOverQueue queue(shell);
//   shell.SetQueue(&queue);
//   shell.CreateWindow();                 // Form1 with Memo1, not yet native
//   ... create the components, start the listener; on failure:
//       shell.ShowFatalError(FatalErrorText(e, module)); return 1;
//   shell.ShowWindow();                   // the native window, then shown
//   shell.Exec();                         // until the window is closed
//   shell.HideWindow();
//   queue.Close(); ... stop the listener, release the components; return 0;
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

class QApplication;
class QMessageBox;
class QObject;
class QSocketNotifier;
class QString;
class QWidget;

namespace merrowin::app {

class TForm1Window;
class TMemo;
class TGuiApplication;

class TGuiShell final : public TUiSide {
 public:
  // Creates the application object (argc and argv must outlive the shell),
  // sets the application title as its name (so applicationDisplayName()
  // reads it and the desktop's task bar shows it) and the program icon, and
  // lets SIGINT and SIGTERM close the main window as its close button would.
  // One shell at a time per process.
  TGuiShell(int& argc, char** argv, std::string applicationTitle);
  ~TGuiShell() override;
  TGuiShell(const TGuiShell&) = delete;
  TGuiShell& operator=(const TGuiShell&) = delete;

  // The queue the shell serves; set before the window is shown.
  void SetQueue(THandOverQueue* queue) { queue_ = queue; }

  // Creates Form1 with Memo1 from the stored layout; no native window yet.
  void CreateWindow();
  // Creates Form1's native window, still hidden (ShowWindow does it too if
  // it has not been done).
  void CreateNativeWindow();
  // Shows the window (normally: there is no start request to honour) and
  // lets the message loop serve the queue; entries queued before are carried
  // out, in order, once the loop runs.
  void ShowWindow();
  // Runs the message loop until the window is closed. Returns 0.
  int Exec();
  // Removes the window from the screen at once. From here on nothing is
  // shown: the queue is no longer served, box requests return at once, and
  // SIGINT/SIGTERM get their previous handling back (so a second Ctrl+C ends
  // a program that is still waiting for a handler). Never waits.
  void HideWindow();

  // The fatal error box at start-up: no owner window, application-modal,
  // error icon, one "OK" button, title "Application Error". Returns when it
  // has been dismissed. The queue is not served while it is open.
  void ShowFatalError(const std::string& text);

  // TUiSide. Wake: any thread. The other two: user-interface thread.
  void Wake() override;
  void AppendLines(std::span<const std::string> lines) override;
  void ShowBox(const std::string& text) override;

  // For tests and screenshots.
  QApplication& Application() const;
  TForm1Window* Window() const { return window_.get(); }
  TMemo* Memo1() const;
  const std::string& ApplicationTitle() const { return title_; }
  // Whether the window has been closed (or hidden).
  bool IsClosing() const { return state_ == TState::Closing || state_ == TState::Closed; }

 private:
  enum class TState { Starting, Running, Closing, Closed };

  friend class TGuiApplication;
  void ReportUiFailure(std::string_view message);
  void PostDrain();
  void DrainNow();
  void OnWindowClosed();
  void OnSignalReadable();
  void CloseOpenBoxes();
  void RestoreSignals();
  int RunBox(const QString& title, const std::string& text, int icon, QWidget* parent);

  std::string title_;
  std::unique_ptr<TGuiApplication> app_;
  std::unique_ptr<QObject> waker_;  // lives in the user-interface thread
  std::unique_ptr<TForm1Window> window_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  int signalPipe_[2] = {-1, -1};
  bool signalsInstalled_ = false;
  THandOverQueue* queue_ = nullptr;
  TState state_ = TState::Starting;
  bool inExec_ = false;
  std::vector<QPointer<QMessageBox>> openBoxes_;
};

}  // namespace merrowin::app
