// The shell's side of the hand-over queue under a running Qt loop: lines from
// many threads, message boxes from workers, closing, failures.
#include <QScreen>
#include <QStyle>

#include <atomic>
#include <csignal>
#include <map>
#include <stdexcept>
#include <thread>

#include "GuiTestSupport.h"
#include "Slack.h"
#include "app/FatalError.h"
#include "app/LogText.h"

namespace merrowin::app::test {
namespace {

using namespace std::chrono_literals;
using GuiShell = GuiTest;

TEST_F(GuiShell, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  for (int t = 0; t < kThreads; ++t)
    Spawn([this, t] {
      for (int i = 0; i < kLines; ++i)
        queue_->AppendLogLine("T" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                              std::string(static_cast<std::size_t>(i % 17), 'x'));
    });
  // Eight threads of 500 lines give 4000 rows, plus the empty one that split leaves after the last
  // line break.
  ASSERT_TRUE(PumpUntil([&] { return Rows().size() == kThreads * kLines + 1; }));
  for (auto& t : threads_) t.join();
  threads_.clear();
  Settle(50);  // nothing more arrives
  const QStringList rows = Rows();
  ASSERT_EQ(rows.size(), kThreads * kLines + 1);
  EXPECT_EQ(rows.back(), "");
  // A thread not met yet starts at 0 here, so its first row must carry index 0, and a lost,
  // repeated or swapped line breaks the comparison at that row.
  std::map<int, int> next;
  for (qsizetype r = 0; r + 1 < rows.size(); ++r) {
    const QStringList parts = rows[r].split('-');
    // Three parts even when the run of x is empty: "T0-17-" splits into "T0", "17" and "", since
    // split keeps empty parts.
    ASSERT_EQ(parts.size(), 3) << rows[r].toStdString();
    const int t = parts[0].mid(1).toInt();
    const int i = parts[1].toInt();
    EXPECT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(parts[2], QString(i % 17, 'x'));
    next[t] = i + 1;
  }
  // The loop above can't notice lines missing from a thread's end; this count does.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(GuiShell, LinesQueuedBeforeTheWindowShowsAppearInOrder) {
  // SetUp has already made a shown shell. It must be gone before MakeShell builds another, because
  // Qt allows one application object at a time and the assignment there constructs the new shell
  // before it drops the old.
  TearDown();
  MakeShell(/*show=*/false);
  queue_->AppendLogLine("early 1");
  queue_->AppendLogLine("early 2");
  // Settle runs Qt events, so the empty log below means that queued lines wait for Show, not
  // merely for an event loop.
  Settle(50);
  EXPECT_EQ(LogText(), "");  // not before the loop serves the queue
  shell_->Show();
  ASSERT_TRUE(PumpUntil([&] { return LogText() == "early 1\nearly 2\n"; })) << LogText().toStdString();
}

// Checks the box a worker asked for.
void ExpectUserBox(QMessageBox* box, const QString& text, QWidget* window) {
  // A failed ASSERT leaves this helper only; the calling script step carries on, so callers check
  // for null themselves first.
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Monitor");
  EXPECT_EQ(box->text(), text);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
  QAbstractButton* ok = OnlyButton(box);
  ASSERT_NE(ok, nullptr);
  // A style may put a mnemonic into the caption, as in "&OK", so it is taken out before comparing.
  EXPECT_EQ(WithoutMnemonic(ok->text()), "OK");
  EXPECT_TRUE(ok->icon().isNull());
  EXPECT_EQ(box->defaultButton(), ok);
  EXPECT_EQ(box->escapeButton(), ok);
  EXPECT_EQ(box->parentWidget(), window);
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
  // Centred on the screen, not over the window.
  const QRect screen = box->screen()->availableGeometry();
  // The tolerance is x and y distance added together: one pixel off in both directions, as integer
  // halving can give, still passes.
  EXPECT_LE((box->frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

// The worker sits inside ShowMessageBox while the script, ticking on the user-interface thread,
// looks at the box, lets a second worker write behind it and then dismisses it. The flag may turn
// true only after that.
TEST_F(GuiShell, BoxFromAWorkerBlocksItUntilDismissedWhileLinesGoOn) {
  std::atomic<bool> returned{false};
  Spawn([&] {
    queue_->AppendLogLine("before the box");
    queue_->ShowMessageBox("Error encountered during POST: Socket Error # 10061\r\nConnection refused.");
    returned = true;
  });
  int stage = 0;
  QMessageBox* box = nullptr;
  EXPECT_TRUE(RunScript([&] {
    // A tick handles one stage and returns false, which lets the loop run before the next stage is
    // tried; returning true ends the script.
    switch (stage) {
      case 0:  // the box is open and the line handed over before it is shown
        if (!(box = TopBox())) return false;
        EXPECT_TRUE(Rows().contains("before the box"));
        // The CR LF handed over is shown as a single line feed.
        ExpectUserBox(box, "Error encountered during POST: Socket Error # 10061\nConnection refused.",
                      shell_->Window());
        EXPECT_FALSE(returned);
        // Captures no local of the step, as the thread outlives this tick; TearDown joins it.
        Spawn([this] {
          for (int i = 0; i < 100; ++i) queue_->AppendLogLine("behind " + std::to_string(i));
        });
        stage = 1;
        return false;
      case 1:  // lines keep arriving behind the box
        if (!Rows().contains("behind 99")) return false;
        EXPECT_FALSE(returned);
        EXPECT_EQ(TopBox(), box);
        QTest::keyClick(box, Qt::Key_Escape);
        stage = 2;
        return false;
      default:
        // The explicit load keeps the lambda's deduced return type bool in every branch; returning
        // the atomic itself would not compile.
        return returned.load();
    }
  }));
  EXPECT_TRUE(returned);
}

// Two workers wait at once. The boxes are dismissed in reverse order of opening, and after each
// dismissal only the caller of that box may have returned.
TEST_F(GuiShell, SecondBoxOpensOverTheFirstAndEachCallerWaitsForItsOwn) {
  std::atomic<bool> firstReturned{false}, secondReturned{false};
  Spawn([&] {
    queue_->ShowMessageBox("first");
    firstReturned = true;
  });
  int stage = 0;
  QMessageBox* first = nullptr;
  QMessageBox* second = nullptr;
  EXPECT_TRUE(RunScript([&] {
    switch (stage) {
      case 0:
        if (!(first = TopBox()) || first->text() != "first") return false;
        Spawn([&] {
          queue_->ShowMessageBox("second");
          secondReturned = true;
        });
        stage = 1;
        return false;
      case 1:
        // Until the second box opens, the top one is still the first, so the step waits for a
        // different pointer.
        if (!(second = TopBox()) || second == first) return false;
        EXPECT_EQ(second->text(), "second");
        EXPECT_TRUE(first->isVisible());
        EXPECT_FALSE(firstReturned);
        EXPECT_FALSE(secondReturned);
        // The button dismisses the box on top.
        QTest::mouseClick(OnlyButton(second), Qt::LeftButton);
        stage = 2;
        return false;
      case 2:
        // Waiting for the second caller first gives the next check its meaning: by then a release
        // has happened, and it must not have reached the first caller.
        if (!secondReturned) return false;
        EXPECT_FALSE(firstReturned);
        EXPECT_EQ(TopBox(), first);
        QTest::keyClick(first, Qt::Key_Return);  // Enter: the default button
        stage = 3;
        return false;
      default:
        return firstReturned.load();
    }
  }));
  EXPECT_TRUE(firstReturned);
  EXPECT_TRUE(secondReturned);
}

// The call blocks the test body itself, so the script has to be set up beforehand; its timer then
// ticks in the box's own loop. The expected text keeps the tab and shows the lone carriage return
// as the visible symbol U+240D.
TEST_F(GuiShell, BoxOnTheUserInterfaceThreadShowsAtOnceAndItsCloseButtonDismissesIt) {
  bool seen = false;
  TScript script([&] {
    QMessageBox* box = TopBox();
    if (!box) return false;
    ExpectUserBox(box, QString::fromUtf16(u"tab\there, lone\u240Dcr"), shell_->Window());
    seen = true;
    box->close();  // as the box's close button does
    return true;
  });
  queue_->ShowMessageBox("tab\there, lone\rcr");  // returns when dismissed
  EXPECT_TRUE(seen);
  EXPECT_TRUE(script.Wait());
}

// Covers both kinds of text: 60 short words that can break at spaces, and a run of 600 x that
// offers no place to break by itself.
TEST_F(GuiShell, LongTextWrapsInTheBox) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  const std::string oneLongWord = "Error encountered during POST: HTTP/1.1 " + std::string(600, 'x');
  for (const std::string& text : {words, oneLongWord}) {
    TScript script([&] {
      QMessageBox* box = TopBox();
      if (!box) return false;
      // This is the name Qt gives the text label inside its message box; it is an internal detail,
      // hence the null check.
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      EXPECT_NE(label, nullptr);
      if (label) {
        EXPECT_TRUE(label->wordWrap());
        EXPECT_LE(label->sizeHint().width(), label->width());  // nothing cut off
        // Taller than three text lines, so the text was really wrapped and not just fitted.
        EXPECT_GT(label->height(), 3 * label->fontMetrics().height());
      }
      EXPECT_LT(box->width(), box->screen()->availableGeometry().width());
      // Only invisible break opportunities were added.
      EXPECT_EQ(box->text().remove(QChar(0x200B)), QString::fromStdString(text));
      QTest::keyClick(box, Qt::Key_Escape);
      return true;
    });
    queue_->ShowMessageBox(text);
    EXPECT_TRUE(script.Wait());
  }
}

TEST_F(GuiShell, ClosingBeforeAQueuedBoxIsShownReleasesItsCaller) {
  std::atomic<bool> returned{false};
  Spawn([&] {
    queue_->ShowMessageBox("never shown");
    returned = true;
  });
  // A plain sleep and not Settle: running the loop here could open the box, and the test is about
  // an entry nobody has served.
  std::this_thread::sleep_for(Margin(50ms));  // the entry is queued, not yet served
  shell_->Window()->close();
  EXPECT_TRUE(shell_->IsClosing());
  shell_->Close();
  EXPECT_FALSE(shell_->Window()->isVisible());
  // The join ends only if closing released the worker from ShowMessageBox; otherwise the test
  // would hang here.
  threads_.back().join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(TopBox(), nullptr);
}

// The signal is raised from a script step while the box is open. RunLoop must then return by
// itself, with the box gone and, after Close, the worker released.
TEST_F(GuiShell, SignalWhileABoxIsOpenEndsTheLoopAndReleasesTheCaller) {
  for (int sig : {SIGTERM, SIGINT}) {
    if (sig == SIGINT) {  // a fresh program for the second signal
      TearDown();
      MakeShell(true);
    }
    std::atomic<bool> returned{false};
    Spawn([&] {
      queue_->ShowMessageBox("open while closing");
      returned = true;
    });
    bool sent = false;
    TScript script([&] {
      if (!TopBox()) return false;
      if (!sent) std::raise(sig);  // the handler only writes to the pipe
      sent = true;
      return true;
    });
    shell_->RunLoop();  // returns: the window was closed
    EXPECT_TRUE(sent);
    EXPECT_TRUE(shell_->IsClosing());
    EXPECT_EQ(TopBox(), nullptr);
    shell_->Close();
    EXPECT_FALSE(shell_->Window()->isVisible());
    threads_.back().join();
    EXPECT_TRUE(returned);
    // Lines and boxes handed over from now on go nowhere and never wait.
    queue_->AppendLogLine("late");
    // No loop runs during this join, so a call that waited for the user-interface thread would
    // never come back.
    std::thread late([&] { queue_->ShowMessageBox("late box"); });
    late.join();
  }
}

// With --record the window's loop reopens the record file on SIGUSR1, on
// the user-interface thread, and the window stays open; once closing, a
// SIGUSR1 no longer reopens (the records are going) and ends nothing.
TEST_F(GuiShell, SigUsr1CallsTheReopeningInTheLoopAndTheWindowStays) {
  TearDown();
  // Built by hand instead of with MakeShell, so that the reopening callback is in place before
  // Start.
  shell_ = std::make_unique<TGuiShell>(argc_, argv_, kTitle);
  queue_ = &shell_->Queue();
  int reopened = 0;
  const std::thread::id ui = std::this_thread::get_id();
  bool onUi = true;
  shell_->SetReopen([&] {
    // Plain variables are enough because the callback is expected on this thread, which the thread
    // id comparison verifies.
    ++reopened;
    onUi = onUi && std::this_thread::get_id() == ui;
  });
  shell_->Start();
  shell_->Show();
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  EXPECT_TRUE(PumpUntil([&] { return reopened == 1; }));
  // Raised only after the first reopening was seen, so two signals can't be served as one.
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  EXPECT_TRUE(PumpUntil([&] { return reopened == 2; }));
  EXPECT_TRUE(onUi);
  EXPECT_FALSE(shell_->IsClosing());
  EXPECT_TRUE(shell_->Window()->isVisible());
  shell_->Close();
  // The default action of SIGUSR1 ends the process, so reaching the next line shows that the
  // signal is still handled after Close.
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  Settle(50);
  EXPECT_EQ(reopened, 2);
}

TEST_F(GuiShell, CloseButtonEndsTheLoop) {
  TScript script([&] {
    shell_->Window()->close();
    return true;
  });
  shell_->RunLoop();
  EXPECT_TRUE(shell_->IsClosing());
  EXPECT_FALSE(shell_->Window()->isVisible());
}

TEST_F(GuiShell, FailureOnTheUserInterfaceThreadIsReportedAndTheLoopGoesOn) {
  // Queued, so that the exception is thrown from within the running loop and not straight into the
  // test body.
  QMetaObject::invokeMethod(
      shell_->Window(), [] { throw std::runtime_error("Something broke"); }, Qt::QueuedConnection);
  EXPECT_TRUE(RunScript([&] {
    QMessageBox* box = TopBox();
    if (!box) return false;
    EXPECT_EQ(box->windowTitle(), "Monitor");
    // The box ends the message with a full stop that the exception's text lacks.
    EXPECT_EQ(box->text(), "Something broke.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->parentWidget(), shell_->Window());
    QAbstractButton* ok = OnlyButton(box);
    EXPECT_NE(ok, nullptr);
    if (ok) {
      EXPECT_EQ(WithoutMnemonic(ok->text()), "OK");
    }
    QTest::keyClick(box, Qt::Key_Return);
    return true;
  }));
  // A line arriving in the log shows that the queue is still served after the failure.
  queue_->AppendLogLine("still served");
  EXPECT_TRUE(PumpUntil([&] { return LogText() == "still served\n"; }));
}

TEST_F(GuiShell, FatalErrorBoxBelongsToNoWindow) {
  TearDown();
  MakeShell(/*show=*/false);
  const std::string text = FatalErrorText("EIdSocketError", "merrowin", 0x00401234,
                                          "Could not bind socket. Address and port are already in use.");
  bool seen = false;
  TScript script([&] {
    QMessageBox* box = TopBox();
    if (!box) return false;
    EXPECT_EQ(box->windowTitle(), "Application Error");
    EXPECT_EQ(box->text(), QString::fromStdU16String(DisplayText(text)));
    // Checked against a literal as well, since the comparison above uses DisplayText on both the
    // expectation and, presumably, nothing else would pin the message to a row of its own.
    EXPECT_TRUE(box->text().contains("\nCould not bind socket. Address and port are already in use.\n"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->parentWidget(), nullptr);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    QAbstractButton* ok = OnlyButton(box);
    EXPECT_NE(ok, nullptr);
    if (ok) {
      EXPECT_EQ(WithoutMnemonic(ok->text()), "OK");
    }
    EXPECT_FALSE(shell_->Window()->isVisible());
    seen = true;
    QTest::keyClick(box, Qt::Key_Return);
    return true;
  });
  shell_->ShowFatalError(text);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(script.Wait());
  // Dismissing the box must not bring up the window either.
  EXPECT_FALSE(shell_->Window()->isVisible());
}

}  // namespace
}  // namespace merrowin::app::test
