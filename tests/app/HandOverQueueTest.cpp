// The hand-over queue with a small event loop of its own standing in for the
// window: the test thread is the user-interface thread, workers are threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Slack.h"
#include "app/HandOverQueue.h"

namespace merrowin::app {
namespace {

using namespace std::chrono_literals;

// A user-interface thread with a minimal event loop: it owns the queue,
// drains it when woken, runs posted functions, and shows a "box" as a nested
// loop that lasts until the test dismisses it.
class UiThread : public TUiSide {
 public:
  explicit UiThread(bool startPaused = false) : paused_(startPaused) {
    thread_ = std::thread([this] { Main(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return queue_ != nullptr; });
  }
  ~UiThread() override {
    {
      std::lock_guard lock(m_);
      quit_ = true;
      paused_ = false;
      cv_.notify_all();
    }
    thread_.join();
  }

  THandOverQueue& Queue() { return *queue_; }

  void Resume() {
    std::lock_guard lock(m_);
    paused_ = false;
    cv_.notify_all();
  }
  // Runs fn on the user-interface thread (fire and forget).
  void Post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void Dismiss(const std::string& text) {
    std::lock_guard lock(m_);
    dismissed_.insert(text);
    cv_.notify_all();
  }
  // Waits on the test thread until pred (called under the lock) holds.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = Margin(10s)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, pred);
  }

  // State, read under the lock inside WaitFor predicates or via copies.
  std::vector<std::string> log, open, shown, rows;
  std::vector<std::string> runs;  // "log N" or "rows N" per call, in order
  std::vector<std::size_t> batches, logLenAtBox;
  int wakes = 0;
  template <class T>
  T Read(const T& field) {
    std::lock_guard lock(m_);
    return field;
  }

  void Wake() override {
    std::lock_guard lock(m_);
    woken_ = true;
    ++wakes;
    cv_.notify_all();
  }
  void AppendLines(std::span<const std::string> lines) override {
    std::lock_guard lock(m_);
    log.insert(log.end(), lines.begin(), lines.end());
    batches.push_back(lines.size());
    runs.push_back("log " + std::to_string(lines.size()));
    cv_.notify_all();
  }
  void AppendRecordLines(std::span<const std::string> lines) override {
    std::lock_guard lock(m_);
    rows.insert(rows.end(), lines.begin(), lines.end());
    runs.push_back("rows " + std::to_string(lines.size()));
    cv_.notify_all();
  }
  void ShowBox(const std::string& text) override {
    {
      std::lock_guard lock(m_);
      open.push_back(text);
      shown.push_back(text);
      logLenAtBox.push_back(log.size());
      cv_.notify_all();
    }
    Loop([&] { return dismissed_.count(text) > 0; });
    std::lock_guard lock(m_);
    open.erase(std::find(open.begin(), open.end(), text));
    cv_.notify_all();
  }

 private:
  void Main() {
    THandOverQueue q(*this);
    {
      std::lock_guard lock(m_);
      queue_ = &q;
      cv_.notify_all();
    }
    Loop([] { return false; });
    std::lock_guard lock(m_);
    queue_ = nullptr;
  }
  void Loop(const std::function<bool()>& done) {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || done() || (!paused_ && (woken_ || !posted_.empty())); });
      if (quit_ || done()) return;
      if (!posted_.empty()) {
        auto fn = std::move(posted_.front());
        posted_.erase(posted_.begin());
        lock.unlock();
        fn();
        lock.lock();
        cv_.notify_all();  // lets WaitFor see what fn changed
        continue;
      }
      woken_ = false;
      lock.unlock();
      queue_->Drain();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false, quit_ = false, paused_;
  std::vector<std::function<void()>> posted_;
  std::set<std::string> dismissed_;
  THandOverQueue* queue_ = nullptr;
  std::thread thread_;
};

TEST(HandOverQueue, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  UiThread ui;
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&ui, t] {
      for (int i = 0; i < kLines; ++i)
        ui.Queue().AppendLogLine("t" + std::to_string(t) + " line " + std::to_string(i) + " \r\n end");
    });
  for (auto& w : workers) w.join();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.log.size() == std::size_t{kThreads * kLines}; }));

  std::vector<int> next(kThreads, 0);
  for (const auto& line : ui.Read(ui.log)) {
    auto t = static_cast<std::size_t>(line[1] - '0');
    ASSERT_EQ(line, "t" + std::to_string(t) + " line " + std::to_string(next[t]) + " \r\n end");
    ++next[t];
  }
  // Wakes are coalesced: far fewer than one per line.
  EXPECT_LT(ui.Read(ui.wakes), kThreads * kLines);
}

TEST(HandOverQueue, BoxesQueuedTogetherAllOpenWhileTheLinesBehindThemGoOnAppearing) {
  // A burst of failed validations: every box is queued before the loop gets
  // to the first one. Each must open over the last, every line must appear
  // while they are open, and a later line must not wait for a dismissal.
  UiThread ui(/*startPaused=*/true);
  constexpr int kBoxes = 30;
  std::vector<std::thread> handlers;
  for (int i = 0; i < kBoxes; ++i)
    handlers.emplace_back([&ui, i] {
      ui.Queue().AppendLogLine("line " + std::to_string(i));
      ui.Queue().ShowMessageBox("box " + std::to_string(i));
    });
  std::this_thread::sleep_for(Margin(100ms));  // most of them queue before the loop runs
  ui.Resume();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.open.size() == std::size_t{kBoxes}; }, Margin(5s)))
      << ui.Read(ui.open).size() << " boxes open";
  EXPECT_EQ(ui.Read(ui.log).size(), std::size_t{kBoxes});
  ui.Queue().AppendLogLine("later");
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.log.empty() && ui.log.back() == "later"; }, Margin(5s)));
  for (int i = 0; i < kBoxes; ++i) ui.Dismiss("box " + std::to_string(i));
  for (auto& h : handlers) h.join();
  EXPECT_TRUE(ui.Read(ui.open).empty());
}

TEST(HandOverQueue, HandlersWaitForRoomOnceTheHeldBytesReachTheBoundAndGoOnWhenServed) {
  UiThread ui(/*startPaused=*/true);
  constexpr std::size_t kLine = 1 << 20;
  constexpr std::size_t kFits = THandOverQueue::kMaxHeldBytes / kLine;
  std::atomic<std::size_t> handed{0};
  std::thread handler([&] {
    for (std::size_t i = 0; i < kFits + 4; ++i) {
      ui.Queue().AppendLogLine(std::string(kLine, 'x'));
      ++handed;
    }
  });
  std::this_thread::sleep_for(Margin(300ms));
  EXPECT_EQ(handed.load(), kFits);  // the next one waits for room
  ui.Resume();
  handler.join();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.log.size() == kFits + 4; }));
  EXPECT_TRUE(ui.WaitFor([&] { return ui.Queue().Budget().Held() == 0; }));
}

TEST(HandOverQueue, ClosingReleasesAHandlerWaitingForRoom) {
  UiThread ui(/*startPaused=*/true);
  constexpr std::size_t kLine = 1 << 20;
  std::atomic<bool> done{false};
  std::thread handler([&] {
    for (std::size_t i = 0; i <= THandOverQueue::kMaxHeldBytes / kLine; ++i)
      ui.Queue().AppendLogLine(std::string(kLine, 'x'));
    done = true;
  });
  std::this_thread::sleep_for(Margin(200ms));
  EXPECT_FALSE(done);
  ui.Post([&] { ui.Queue().Close(); });
  ui.Resume();
  handler.join();
  EXPECT_TRUE(done);
}

TEST(HandOverQueue, LinesQueuedBeforeTheLoopRunsAreServedInOrderAsOneBatch) {
  UiThread ui(/*startPaused=*/true);
  std::thread worker([&ui] {
    for (int i = 0; i < 100; ++i) ui.Queue().AppendLogLine(std::to_string(i));
  });
  worker.join();
  EXPECT_EQ(ui.Read(ui.wakes), 1);
  ui.Resume();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.log.size() == 100; }));
  EXPECT_EQ(ui.Read(ui.batches), std::vector<std::size_t>{100});
  EXPECT_EQ(ui.Read(ui.log).front(), "0");
  EXPECT_EQ(ui.Read(ui.log).back(), "99");
}

TEST(HandOverQueue, ALongBacklogIsServedInBoundedBatches) {
  UiThread ui(/*startPaused=*/true);
  constexpr std::size_t kLines = 2 * THandOverQueue::kMaxPerDrain + 100;
  std::thread worker([&ui] {
    for (std::size_t i = 0; i < kLines; ++i) ui.Queue().AppendLogLine(std::to_string(i));
  });
  worker.join();
  ui.Resume();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.log.size() == kLines; }));
  EXPECT_EQ(ui.Read(ui.batches),
            (std::vector<std::size_t>{THandOverQueue::kMaxPerDrain, THandOverQueue::kMaxPerDrain, 100}));
  EXPECT_EQ(ui.Read(ui.log).back(), std::to_string(kLines - 1));
}

TEST(HandOverQueue, AFloodOfLinesDoesNotStarveTheLoop) {
  UiThread ui;
  std::atomic<bool> loopRan{false};
  std::thread flood([&] {
    std::size_t i = 0;
    auto stop = std::chrono::steady_clock::now() + Margin(5s);  // so a failure cannot hang
    while (!loopRan && std::chrono::steady_clock::now() < stop)
      ui.Queue().AppendLogLine("flood " + std::to_string(i++));
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.log.size() > 1000; }));
  // Other work of the loop still gets its turn while lines pour in.
  ui.Post([&] { loopRan = true; });
  EXPECT_TRUE(ui.WaitFor([&] { return loopRan.load(); }, Margin(3s)));
  flood.join();
}

TEST(HandOverQueue, BoxWaitsForDismissalWhileOtherLinesKeepArriving) {
  UiThread ui;
  std::atomic<bool> returned{false};
  std::thread handler([&] {
    ui.Queue().AppendLogLine("Notification:");
    ui.Queue().AppendLogLine("Answer:");
    ui.Queue().ShowMessageBox("Error encountered during POST: boom");
    returned = true;
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.open.size() == 1; }));
  // Everything the handler handed over before the box is in the log first.
  EXPECT_EQ(ui.Read(ui.logLenAtBox), std::vector<std::size_t>{2});

  for (int i = 0; i < 50; ++i) ui.Queue().AppendLogLine("behind the box " + std::to_string(i));
  ASSERT_TRUE(ui.WaitFor([&] { return ui.log.size() == 52; }));
  EXPECT_EQ(ui.Read(ui.open).size(), 1u);
  EXPECT_FALSE(returned.load());

  ui.Dismiss("Error encountered during POST: boom");
  handler.join();
  EXPECT_TRUE(returned.load());
}

TEST(HandOverQueue, SecondBoxOpensOverTheFirstAndEachCallerResumesOnItsOwn) {
  UiThread ui;
  std::atomic<bool> firstBack{false}, secondBack{false};
  std::thread a([&] {
    ui.Queue().ShowMessageBox("first");
    firstBack = true;
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.open.size() == 1; }));
  std::thread b([&] {
    ui.Queue().ShowMessageBox("second");
    secondBack = true;
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.open.size() == 2; }));
  EXPECT_EQ(ui.Read(ui.open), (std::vector<std::string>{"first", "second"}));

  // The upper box is dismissed first: its caller resumes, the other waits.
  ui.Dismiss("second");
  b.join();
  EXPECT_TRUE(secondBack.load());
  EXPECT_FALSE(firstBack.load());
  ui.Dismiss("first");
  a.join();
  EXPECT_TRUE(firstBack.load());
}

TEST(HandOverQueue, OnTheUiThreadTheBoxShowsAtOnce) {
  UiThread ui;
  std::atomic<bool> returned{false};
  ui.Post([&] {
    ui.Queue().ShowMessageBox("direct");
    returned = true;
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.open.size() == 1; }));
  EXPECT_EQ(ui.Read(ui.wakes), 0);  // not queued: shown by the call itself
  ui.Dismiss("direct");
  ASSERT_TRUE(ui.WaitFor([&] { return ui.open.empty(); }));
}

TEST(HandOverQueue, CloseReleasesWaitingBoxesAndLaterEntriesGoToTheLateSink) {
  UiThread ui(/*startPaused=*/true);
  std::thread waiting([&ui] {
    ui.Queue().AppendLogLine("pending line");
    ui.Queue().ShowMessageBox("never shown");
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.wakes == 1; }));

  std::vector<std::pair<std::string, bool>> late;
  std::mutex lateMutex;
  std::atomic<bool> closed{false};
  ui.Post([&] {
    ui.Queue().Close([&](const std::string& text, bool isBox) {
      std::lock_guard lock(lateMutex);
      late.emplace_back(text, isBox);
    });
    closed = true;
  });
  ui.Resume();
  waiting.join();  // released, not left waiting
  ASSERT_TRUE(ui.WaitFor([&] { return closed.load(); }));

  std::thread after([&ui] {
    ui.Queue().AppendLogLine("after close");
    ui.Queue().ShowMessageBox("box after close");  // returns at once
  });
  after.join();
  EXPECT_TRUE(ui.Read(ui.log).empty());
  EXPECT_TRUE(ui.Read(ui.shown).empty());
  std::lock_guard lock(lateMutex);
  std::vector<std::pair<std::string, bool>> expected{{"pending line", false},
                                                     {"never shown", true},
                                                     {"after close", false},
                                                     {"box after close", true}};
  EXPECT_EQ(late, expected);
}

// Record lines (the notifications window's rows) are asked for, then ride
// the same FIFO: each run of them goes to its own call, in its place among
// the log lines.
TEST(HandOverQueue, RecordLinesKeepTheirPlaceAmongTheLogLinesInCallsOfTheirOwn) {
  UiThread ui(/*startPaused=*/true);
  EXPECT_FALSE(ui.Queue().WantsRecordLines());
  ui.Queue().WantRecordLines();
  EXPECT_TRUE(ui.Queue().WantsRecordLines());
  std::thread worker([&ui] {
    ui.Queue().AppendLogLine("a");
    ui.Queue().AppendRecordLine("{r1}");
    ui.Queue().AppendRecordLine("{r2}");
    ui.Queue().AppendLogLine("b");
    ui.Queue().AppendLogLine("c");
    ui.Queue().AppendRecordLine("{r3}");
  });
  worker.join();
  ui.Resume();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.rows.size() == 3; }));
  EXPECT_EQ(ui.Read(ui.log), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ui.Read(ui.rows), (std::vector<std::string>{"{r1}", "{r2}", "{r3}"}));
  EXPECT_EQ(ui.Read(ui.runs), (std::vector<std::string>{"log 1", "rows 2", "log 2", "rows 1"}));
  EXPECT_TRUE(ui.WaitFor([&] { return ui.Queue().Budget().Held() == 0; }));
}

// They are held under the same bound as the log lines: a handler waits for
// room as it would for a line, never longer.
TEST(HandOverQueue, RecordLinesWaitForRoomLikeLogLines) {
  UiThread ui(/*startPaused=*/true);
  constexpr std::size_t kLine = 1 << 20;
  constexpr std::size_t kFits = THandOverQueue::kMaxHeldBytes / kLine;
  std::atomic<std::size_t> handed{0};
  std::thread handler([&] {
    for (std::size_t i = 0; i < kFits + 2; ++i) {
      ui.Queue().AppendRecordLine(std::string(kLine, 'r'));
      ++handed;
    }
  });
  std::this_thread::sleep_for(Margin(300ms));
  EXPECT_EQ(handed.load(), kFits);
  ui.Resume();
  handler.join();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.rows.size() == kFits + 2; }));
  EXPECT_TRUE(ui.WaitFor([&] { return ui.Queue().Budget().Held() == 0; }));
}

// At closing a record line is nobody's: neither shown nor given to the late
// sink, whether it was pending or came after.
TEST(HandOverQueue, RecordLinesAtClosingAreDroppedNotGivenToTheLateSink) {
  UiThread ui(/*startPaused=*/true);
  std::thread worker([&ui] {
    ui.Queue().AppendRecordLine("{pending}");
    ui.Queue().AppendLogLine("pending line");
  });
  worker.join();
  std::vector<std::string> late;
  std::mutex lateMutex;
  std::atomic<bool> closed{false};
  ui.Post([&] {
    ui.Queue().Close([&](const std::string& text, bool) {
      std::lock_guard lock(lateMutex);
      late.push_back(text);
    });
    closed = true;
  });
  ui.Resume();
  ASSERT_TRUE(ui.WaitFor([&] { return closed.load(); }));
  std::thread after([&ui] {
    ui.Queue().AppendRecordLine("{after}");
    ui.Queue().AppendLogLine("after close");
  });
  after.join();
  EXPECT_TRUE(ui.Read(ui.rows).empty());
  EXPECT_EQ(ui.Queue().Budget().Held(), 0U);
  std::lock_guard lock(lateMutex);
  EXPECT_EQ(late, (std::vector<std::string>{"pending line", "after close"}));
}

TEST(HandOverQueue, CloseWithoutSinkDropsEverythingAndNobodyWaits) {
  UiThread ui;
  std::atomic<bool> closed{false};
  ui.Post([&] {
    ui.Queue().Close();
    closed = true;
  });
  ASSERT_TRUE(ui.WaitFor([&] { return closed.load(); }));
  std::thread t([&ui] {
    for (int i = 0; i < 10; ++i) {
      ui.Queue().AppendLogLine("dropped");
      ui.Queue().ShowMessageBox("dropped box");
    }
  });
  t.join();
  EXPECT_TRUE(ui.Read(ui.log).empty());
  EXPECT_TRUE(ui.Read(ui.shown).empty());
}

// A user-interface side out of memory: showing a line that starts with
// "lost", or any box, fails. Driven by hand on the test thread.
class TOutOfMemoryUi : public TUiSide {
 public:
  void Wake() override {}
  void AppendLines(std::span<const std::string> lines) override {
    for (const std::string& line : lines) {
      if (line.starts_with("lost")) throw std::bad_alloc();
    }
    shown.insert(shown.end(), lines.begin(), lines.end());
  }
  void ShowBox(const std::string&) override { throw std::bad_alloc(); }
  std::vector<std::string> shown;
};

TEST(HandOverQueue, AFailureToShowLosesThoseEntriesButNoRoomAndLeavesNoCallerWaiting) {
  TOutOfMemoryUi ui;
  THandOverQueue q(ui);  // the test thread is the user-interface thread
  std::atomic<bool> done{false};
  std::thread handler([&] {
    q.AppendLogLine("lost line");
    q.ShowMessageBox("a box that cannot be shown");  // returns all the same
    q.AppendLogLine("a later line");
    done = true;
  });
  int failures = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done.load() && std::chrono::steady_clock::now() < until) {
    try {
      q.Drain();
    } catch (const std::bad_alloc&) {
      ++failures;  // what the shell's loop reports
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done.load()) << "the box's caller was left waiting";
  if (!done.load()) q.Close();  // releases it, so the test can end
  handler.join();
  q.Drain();
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(ui.shown, std::vector<std::string>{"a later line"});
  EXPECT_EQ(q.Budget().Held(), 0u) << "bytes of lost entries were never given back";
}

}  // namespace
}  // namespace merrowin::app
