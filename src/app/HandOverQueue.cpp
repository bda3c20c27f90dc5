#include "app/HandOverQueue.h"

#include <algorithm>
#include <utility>

namespace merrowin::app {
namespace {

// Gives a text's bytes back to the bound once the UI side is done with it,
// also when it failed.
struct TGiveBack {
  common::TByteRoom& Budget;
  std::size_t Bytes;
  ~TGiveBack() { Budget.Give(Bytes); }
};

// Lines taken off the queue for the UI side: their bytes go back to the
// bound once shown, and also when taking or showing them fails (out of
// memory), so the bound never loses any.
struct TTakenLines {
  common::TByteRoom& Budget;
  std::vector<std::string> Lines;
  void GiveBack() noexcept {
    std::size_t bytes = 0;
    for (const std::string& line : Lines) bytes += line.size();
    if (bytes > 0) Budget.Give(bytes);
    Lines.clear();
  }
  ~TTakenLines() { GiveBack(); }
};

// Bytes of lines in one run handed to the UI side at most (a longer line
// is a run of its own). The UI side may copy a run whole (the console joins
// it into one write) while the lines are still held: runs of big lines one
// at a time keep that copy small.
constexpr std::size_t kMaxRunBytes = std::size_t{1} << 20;

}  // namespace

void THandOverQueue::TBoxWait::Signal() {
  {
    std::lock_guard lock(Mutex);
    Done = true;
  }
  Changed.notify_all();
}

void THandOverQueue::TBoxWait::Wait() {
  std::unique_lock lock(Mutex);
  Changed.wait(lock, [this] { return Done; });
}

THandOverQueue::THandOverQueue(TUiSide& ui) : ui_(ui), uiThread_(std::this_thread::get_id()) {}

THandOverQueue::~THandOverQueue() {
  // Nobody may be left waiting on a box that will never be shown.
  try {
    std::deque<TEntry> rest;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      rest.swap(queue_);
    }
    for (auto& e : rest)
      if (e.Box) e.Box->Signal();
  } catch (...) {
    // Only a lock can fail here, and then nothing else can be done.
  }
}

bool THandOverQueue::IsClosed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void THandOverQueue::HandLate(const std::string& text, bool isBox) {
  std::lock_guard lock(lateMutex_);
  if (late_) late_(text, isBox);
}

bool THandOverQueue::Enqueue(TEntry& entry) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(entry));
    wake = !std::exchange(wakePending_, true);
  }
  if (wake) ui_.Wake();
  return true;
}

bool THandOverQueue::HandOver(TEntry entry) {
  // The bytes are taken first: off the user-interface thread this is where
  // a handler waits for room.
  const std::size_t bytes = entry.Text.size();
  if (IsUiThread())
    budget_.Hold(bytes);
  else
    budget_.Acquire(bytes);
  TGiveBack giveBack{budget_, bytes};  // unless queued: the queue gives them back then
  if (Enqueue(entry)) {
    giveBack.Bytes = 0;
    return true;
  }
  if (!entry.RecordLine) HandLate(entry.Text, entry.Box != nullptr);
  return false;
}

void THandOverQueue::AppendLogLine(std::string line) { HandOver(TEntry{std::move(line), nullptr}); }

void THandOverQueue::AppendRecordLine(std::string line) { HandOver(TEntry{std::move(line), nullptr, true}); }

void THandOverQueue::ShowMessageBox(std::string text) {
  if (IsUiThread()) {
    if (IsClosed())
      HandLate(text, true);
    else
      ui_.ShowBox(text);
    return;
  }
  auto wait = std::make_shared<TBoxWait>();
  if (HandOver(TEntry{std::move(text), wait})) wait->Wait();
}

void THandOverQueue::Drain() {
  // Serve what is queued now, at most kMaxPerDrain entries: a flood of lines
  // must not keep the loop from painting or from seeing the window close.
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    // A wake that arrives from here on starts another drain, so nothing
    // queued after this point can be missed.
    wakePending_ = false;
    if (closed_) return;
    budget = std::min(queue_.size(), kMaxPerDrain);
  }
  TTakenLines taken{budget_, {}};
  std::vector<std::string>& lines = taken.Lines;
  while (budget > 0) {
    TEntry box;
    bool wakeBehindBox = false;
    bool recordLines = false;  // the run is of record lines, not log lines
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      std::size_t runBytes = 0;
      if (!queue_.empty()) recordLines = queue_.front().RecordLine;
      while (budget > 0 && !queue_.empty() && !queue_.front().Box && queue_.front().RecordLine == recordLines &&
             (lines.empty() || runBytes + queue_.front().Text.size() <= kMaxRunBytes)) {
        runBytes += queue_.front().Text.size();
        lines.push_back(std::move(queue_.front().Text));
        queue_.pop_front();
        --budget;
      }
      if (lines.empty()) {
        if (queue_.empty()) return;
        box = std::move(queue_.front());
        queue_.pop_front();
        --budget;
        // The box runs a loop of its own until it is dismissed: what is
        // queued behind it is served from that loop, so lines go on
        // appearing and later boxes open over this one.
        wakeBehindBox = !queue_.empty() && !std::exchange(wakePending_, true);
      }
    }
    if (!lines.empty()) {
      if (recordLines)
        ui_.AppendRecordLines(lines);
      else
        ui_.AppendLines(lines);
      taken.GiveBack();
      continue;
    }
    if (wakeBehindBox) ui_.Wake();
    ShowTakenBox(box);
  }
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    more = !closed_ && !queue_.empty() && !wakePending_;
    if (more) wakePending_ = true;
  }
  if (more) ui_.Wake();
}

void THandOverQueue::ShowTakenBox(TEntry& box) {
  // Its caller goes on once the box has gone, also when showing it failed.
  struct TRelease {
    TBoxWait& Box;
    ~TRelease() { Box.Signal(); }
  };
  const TGiveBack giveBack{budget_, box.Text.size()};
  const TRelease release{*box.Box};
  ui_.ShowBox(box.Text);
}

void THandOverQueue::Close(TLateSink late) {
  // The late lock is held across the hand-over of what was pending, so a
  // thread that hands over after the close cannot overtake its own earlier
  // entries.
  std::lock_guard lateLock(lateMutex_);
  late_ = std::move(late);
  std::deque<TEntry> pending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending.swap(queue_);
  }
  budget_.Close();
  for (auto& e : pending) {
    const TGiveBack giveBack{budget_, e.Text.size()};
    if (late_ && !e.RecordLine) late_(e.Text, e.Box != nullptr);
    if (e.Box) e.Box->Signal();
  }
}

}  // namespace merrowin::app
