// Shared pieces of the window-side tests: a fresh shell (application object,
// window, queue) per test under Qt's offscreen platform, and ways to let the
// Qt loop run until something has happened.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Slack.h"
#include "app/GuiShell.h"
#include "app/HandOverQueue.h"
#include "app/MainWindow.h"

namespace merrowin::app::test {

// Lets the loop run (processEvents) until pred() holds or the time is up
// (scaled for a sanitizer build, as are Settle and TScript).
inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return QTest::qWaitFor(pred, timeoutMs * kSanitizerSlack);
}

// Lets the loop run for a while.
inline void Settle(int ms) { QTest::qWait(ms * kSanitizerSlack); }

// Runs step() every few milliseconds on the user-interface thread, in
// whichever loop is running (a message box's nested loop too), until it
// returns true. Past the time limit the test fails and every open box is
// dismissed, so that no loop is left running.
class TScript {
 public:
  explicit TScript(std::function<bool()> step, int timeoutMs = 15000)
      : step_(std::move(step)), timeoutMs_(timeoutMs * kSanitizerSlack) {
    clock_.start();
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
  }
  // Lets the loop run until the script has finished and no box is left
  // open; whether it finished in time.
  bool Wait() {
    (void)QTest::qWaitFor([this] { return done_ && !QApplication::activeModalWidget(); }, timeoutMs_ + 5000);
    return done_ && !timedOut_;
  }
  bool Done() const { return done_; }

 private:
  void Tick() {
    if (done_) {
      if (timedOut_)
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      return;
    }
    if (clock_.elapsed() > timeoutMs_) {
      timedOut_ = done_ = true;
      ADD_FAILURE() << "script timed out";
      return;
    }
    if (step_()) done_ = true;
  }

  std::function<bool()> step_;
  int timeoutMs_;
  QElapsedTimer clock_;
  QTimer timer_;
  bool done_ = false;
  bool timedOut_ = false;
};

inline bool RunScript(std::function<bool()> step, int timeoutMs = 15000) {
  TScript script(std::move(step), timeoutMs);
  return script.Wait();
}

// The message box now on top, or null.
inline QMessageBox* TopBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// The text a box shows, from its label.
inline QString BoxText(const QMessageBox* box) { return box ? box->text() : QString(); }

// The single button of a box, or null when it has not exactly one.
inline QAbstractButton* OnlyButton(const QMessageBox* box) {
  const auto buttons = box->buttons();
  return buttons.size() == 1 ? buttons.front() : nullptr;
}

inline QString WithoutMnemonic(QString text) { return text.remove(QLatin1Char('&')); }

// A fresh shell per test: application object, window (shown unless the test
// says otherwise), the shell's queue. Threads the test starts go in
// threads_; TearDown closes the shell first, so none of them is left
// waiting, then joins them.
class GuiTest : public ::testing::Test {
 protected:
  static constexpr const char* kTitle = "Monitor";

  void SetUp() override { MakeShell(/*show=*/true); }

  void MakeShell(bool show, const char* title = kTitle) {
    shell_ = std::make_unique<TGuiShell>(argc_, argv_, title);
    queue_ = &shell_->Queue();
    shell_->Start();
    shell_->CreateNativeWindow();
    if (show) {
      shell_->Show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(shell_->Window()));
    }
  }

  void TearDown() override {
    if (shell_) shell_->Close();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    queue_ = nullptr;
    shell_.reset();
  }

  TMemo& Memo() { return *shell_->Memo1(); }
  QString LogText() { return Memo().toPlainText(); }
  // The log's rows as the user sees and copies them (an empty last one when
  // the log ends with a line break).
  QStringList Rows() { return LogText().split(QLatin1Char('\n')); }
  void Append(std::vector<std::string> lines) { shell_->AppendLines(lines); }
  template <class F>
  void Spawn(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "MONITOR.NEW.EXE";
  static inline char* argv_[] = {arg0_, nullptr};

  std::unique_ptr<TGuiShell> shell_;
  THandOverQueue* queue_ = nullptr;  // the shell's
  std::vector<std::thread> threads_;
};

}  // namespace merrowin::app::test
