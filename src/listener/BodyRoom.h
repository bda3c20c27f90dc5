// The bound on body bytes held by all connections at once. A connection
// takes room for a body before it reads it and gives it back once its
// handler has returned, so bodies sent all at once wait their turn (their
// bytes stay with the sender meanwhile) instead of filling memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace merrowin::listener {

class TBodyRoom {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TBodyRoom(std::size_t limit) : limit_(limit) {}

  // Waits until `bytes` more fit, at most until `deadline`. False: the
  // deadline passed, the room was closed, or `bytes` is more than the whole
  // bound (it could never fit).
  bool Take(std::size_t bytes, TClock::time_point deadline);
  // True when this emptied the room after it had held `burst` bytes or more
  // at once since it was last empty: a burst of big bodies is over.
  bool Give(std::size_t bytes, std::size_t burst = SIZE_MAX) noexcept;
  // Nobody waits any more, and every later Take fails: the listener stops.
  void Close() noexcept;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t highest_ = 0;  // since the room was last empty
  bool closed_ = false;
};

// Room taken for one request, given back when it goes.
class TBodyLease {
 public:
  explicit TBodyLease(TBodyRoom& room) : room_(room) {}
  ~TBodyLease() { Return(); }
  TBodyLease(const TBodyLease&) = delete;
  TBodyLease& operator=(const TBodyLease&) = delete;

  bool Take(std::size_t bytes, TBodyRoom::TClock::time_point deadline) {
    if (!room_.Take(bytes, deadline)) return false;
    bytes_ += bytes;
    return true;
  }
  // See TBodyRoom::Give.
  bool Return(std::size_t burst = SIZE_MAX) noexcept {
    const bool over = bytes_ > 0 && room_.Give(bytes_, burst);
    bytes_ = 0;
    return over;
  }

 private:
  TBodyRoom& room_;
  std::size_t bytes_ = 0;
};

}  // namespace merrowin::listener
