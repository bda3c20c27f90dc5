// One output of console mode (standard output or standard error), written
// on a thread of its own with non-blocking writes, so that nothing else ever
// waits for a reader: not the loop that serves the hand-over queue, not a
// handler's box text, not the stop. What a stalled reader leaves unwritten
// is counted when the program ends; a write that fails for good (the reader
// has gone, the disk is full) is reported once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/ByteRoom.h"

namespace merrowin::app {

class TOutputStream {
 public:
  using TClock = std::chrono::steady_clock;
  // Called once, on the writing thread, with the errno of the write that
  // failed for good.
  using TBrokenHandler = std::function<void(int err)>;

  // fd stays the caller's. `budget` (may be null) gets back the bytes of
  // each text once written or dropped.
  TOutputStream(int fd, common::TByteRoom* budget, TBrokenHandler onBroken);
  ~TOutputStream();  // Finish(now)
  TOutputStream(const TOutputStream&) = delete;
  TOutputStream& operator=(const TOutputStream&) = delete;

  // Any thread; never waits. `lines` is how many lines the bytes hold, for
  // the count of what was not written. After the output broke or finished
  // the bytes are dropped (and counted).
  void Push(std::string bytes, std::size_t lines);

  // Waits until everything pushed is written, the output has broken, or
  // `deadline` has come; then stops the writing thread. Returns the lines
  // not written. Later calls return the same count plus what was pushed
  // since.
  std::size_t Finish(TClock::time_point deadline);

  // 0, or the errno of the write that failed for good.
  int BrokenErrno() const;

 private:
  struct TChunk {
    std::string Bytes;
    std::size_t Lines = 0;
    std::size_t Written = 0;
  };
  void Run();
  // One write of what the front chunk has left; > 0 bytes written, 0 the
  // output is full, < 0 -errno.
  long WriteSome(const char* data, std::size_t size);
  void DropAll();  // under m_

  const int fd_;
  int nonBlockingFd_ = -1;  // our own description of fd_'s pipe or terminal
  bool isSocket_ = false;
  common::TByteRoom* budget_;
  TBrokenHandler onBroken_;

  mutable std::mutex m_;
  std::condition_variable cv_;    // wakes the writing thread
  std::condition_variable idle_;  // wakes Finish
  std::deque<TChunk> chunks_;
  bool stop_ = false;
  int brokenErrno_ = 0;
  std::size_t unwrittenLines_ = 0;
  std::thread thread_;
};

}  // namespace merrowin::app
