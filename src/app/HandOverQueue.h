// The hand-over queue: the only way code on other threads reaches the screen.
// One FIFO of pending log lines, message boxes and record lines, guarded by
// one lock that is held only to add or take an entry. Qt-free, so it runs under ThreadSanitizer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/ByteRoom.h"
#include "form/FormSink.h"

namespace merrowin::app {

// What the user-interface side provides. Wake may be called from any thread;
// the other two run on the user-interface thread only.
class TUiSide {
 public:
  virtual ~TUiSide() = default;
  // Arrange for Drain() to run soon on the user-interface thread.
  virtual void Wake() = 0;
  // Append a run of log lines, in order, each by the append rule.
  virtual void AppendLines(std::span<const std::string> lines) = 0;
  // Show a modal message box; return once the user has dismissed it.
  virtual void ShowBox(const std::string& text) = 0;
  // A run of notifications' record lines, in order (only while record lines
  // are wanted: THandOverQueue::WantRecordLines). Dropped unless the UI side
  // takes them.
  virtual void AppendRecordLines(std::span<const std::string> /*lines*/) {}
};

// The form's sink: what the form hands over reaches the screen through it.
class THandOverQueue final : public TFormSink {
 public:
  // The constructing thread is the user-interface thread. The queue only
  // keeps the reference: ui may still be under construction.
  explicit THandOverQueue(TUiSide& ui);
  // Releases every box caller still waiting.
  ~THandOverQueue() override;
  THandOverQueue(const THandOverQueue&) = delete;
  THandOverQueue& operator=(const THandOverQueue&) = delete;

  // Any thread. Queues the line and returns at once, unless the texts
  // waiting to be shown or written hold kMaxHeldBytes already: then it
  // waits for room first (never on the user-interface thread, and never
  // once the queue is closed).
  void AppendLogLine(std::string line) override;
  // Any thread. On the user-interface thread the box shows at once; from
  // another thread it is queued behind everything that thread handed over
  // and the call returns when the box has been dismissed (or dropped at
  // closing).
  void ShowMessageBox(std::string text) override;
  // Any thread. Whether record lines are wanted: from WantRecordLines() on.
  bool WantsRecordLines() const override { return recordLinesWanted_.load(std::memory_order_acquire); }
  // Any thread. Queued in order with the log lines and boxes, under the same
  // bound as a log line, and served to the UI side's AppendRecordLines; never
  // to the late sink (after Close it is dropped).
  void AppendRecordLine(std::string line) override;
  // From now on the form hands over each notification's record line too.
  void WantRecordLines() { recordLinesWanted_.store(true, std::memory_order_release); }

  // User-interface thread: serve the entries queued when it starts (at most
  // kMaxPerDrain; what is left or comes meanwhile gets a wake of its own).
  // Runs of consecutive log lines (or record lines) go to the UI side as one
  // batch.
  // Re-entrant: a box shown by Drain runs a nested loop that may call Drain
  // again.
  void Drain();
  // Entries one Drain serves at most before it lets the loop run again.
  static constexpr std::size_t kMaxPerDrain = 4096;
  // Bytes of log lines and box texts held at once between their hand-over
  // and the moment they have been shown or written out.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{64} << 20;

  // The bound on held bytes. The queue takes each text's bytes at hand-over
  // and gives them back when the UI side's call for it returns; a UI side
  // that keeps texts beyond the call (an output still writing them) holds
  // their bytes itself until it is done with them.
  common::TByteRoom& Budget() { return budget_; }

  // What becomes of entries handed over after Close: given to this sink on
  // the caller's thread (serialised by a lock of its own), or dropped when
  // the sink is empty.
  using TLateSink = std::function<void(const std::string& text, bool isBox)>;
  // User-interface thread, at closing: pending entries go to the late sink
  // (or are dropped), waiting box callers are released, and every later
  // entry is handled the same way. No caller is ever left waiting, for a
  // box or for room.
  void Close(TLateSink late = {});

 private:
  struct TBoxWait {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Done = false;
    void Signal();
    void Wait();
  };
  struct TEntry {
    std::string Text;
    std::shared_ptr<TBoxWait> Box;  // null for a log line
    bool RecordLine = false;        // a record line (no box), for AppendRecordLines
  };
  bool IsUiThread() const { return std::this_thread::get_id() == uiThread_; }
  bool IsClosed();
  // Queues the entry and wakes the user-interface side when no wake is
  // pending; false (the entry left as it was) once the queue is closed.
  bool Enqueue(TEntry& entry);
  void HandLate(const std::string& text, bool isBox);

  // Takes the entry's bytes for the bound (waiting for room off the
  // user-interface thread) and queues it; once the queue is closed the entry
  // goes to the late sink instead and false comes back.
  bool HandOver(TEntry entry);
  // Shows a box taken off the queue; its caller goes on once it has gone.
  void ShowTakenBox(TEntry& box);

  TUiSide& ui_;
  const std::thread::id uiThread_;
  std::atomic<bool> recordLinesWanted_{false};
  common::TByteRoom budget_{kMaxHeldBytes};
  std::mutex mutex_;  // guards queue_, wakePending_, closed_
  std::deque<TEntry> queue_;
  bool wakePending_ = false;
  bool closed_ = false;
  std::mutex lateMutex_;  // guards late_; keeps late entries whole and in order
  TLateSink late_;
};

}  // namespace merrowin::app
