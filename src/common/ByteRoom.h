// A bound on bytes held at once by many threads: the listener's request
// bodies, the window's and console's texts on their way out. A thread takes
// room before it holds the bytes and gives it back when they are gone, so a
// burst waits its turn (its bytes stay with the sender meanwhile) instead of
// filling memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace merrowin::common {

class TByteRoom {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TByteRoom(std::size_t limit) : limit_(limit) {}

  // Waits until `bytes` more fit, at most until `deadline`. False (nothing
  // taken): the deadline passed, the room was closed, or `bytes` is more than
  // the whole bound (it could never fit).
  bool Take(std::size_t bytes, TClock::time_point deadline);
  // Waits, without a deadline, until `bytes` more fit; more than the whole
  // bound waits until nothing else is held. Never waits once closed: the
  // bytes are always taken.
  void Acquire(std::size_t bytes);
  // Takes the bytes without waiting: for a thread that must never wait for
  // room (the user-interface thread), and for an output that keeps a text
  // after the queue has given it back.
  void Hold(std::size_t bytes);
  // Gives bytes back. True when this emptied the room after it had held
  // `burst` bytes or more at once since it was last empty: a burst of big
  // bodies is over.
  bool Give(std::size_t bytes, std::size_t burst = SIZE_MAX) noexcept;
  // Nobody waits any more: every later Take fails (the listener stops) and
  // every Acquire takes at once (at closing no handler may be left waiting
  // for an output that may never drain).
  void Close() noexcept;

  std::size_t Held() const;
  std::size_t Limit() const { return limit_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t highest_ = 0;  // since the room was last empty
  bool closed_ = false;
};

// Room taken for one piece of work (one request), given back when it goes.
class TByteLease {
 public:
  explicit TByteLease(TByteRoom& room) : room_(room) {}
  ~TByteLease() { Return(); }
  TByteLease(const TByteLease&) = delete;
  TByteLease& operator=(const TByteLease&) = delete;

  bool Take(std::size_t bytes, TByteRoom::TClock::time_point deadline) {
    if (!room_.Take(bytes, deadline)) return false;
    bytes_ += bytes;
    return true;
  }
  // See TByteRoom::Give.
  bool Return(std::size_t burst = SIZE_MAX) noexcept {
    const bool over = bytes_ > 0 && room_.Give(bytes_, burst);
    bytes_ = 0;
    return over;
  }

 private:
  TByteRoom& room_;
  std::size_t bytes_ = 0;
};

}  // namespace merrowin::common
