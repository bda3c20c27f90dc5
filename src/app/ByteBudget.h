// A bound on the bytes that log lines and box texts hold on their way out:
// taken when a text is handed over, given back once it has been shown or
// written. A handler that would pass the bound waits for room, so an output
// that stalls holds up senders (who resend what is not answered) instead of
// growing memory without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace merrowin::app {

class TByteBudget {
 public:
  explicit TByteBudget(std::size_t limit) : limit_(limit) {}

  // Waits until `bytes` more fit; a text larger than the whole budget waits
  // until nothing else is held. Never waits once the budget is open.
  void Acquire(std::size_t bytes) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_ || held_ == 0 || held_ + bytes <= limit_; });
    held_ += bytes;
  }

  // Takes the bytes without waiting: for a thread that must never wait for
  // room (the user-interface thread), and for an output that keeps a text
  // after the queue has given it back.
  void Hold(std::size_t bytes) {
    std::lock_guard lock(m_);
    held_ += bytes;
  }

  void Release(std::size_t bytes) noexcept {
    {
      std::lock_guard lock(m_);
      held_ = bytes > held_ ? 0 : held_ - bytes;
    }
    cv_.notify_all();
  }

  // From now on nobody waits: at closing no handler may be left waiting for
  // an output that may never drain.
  void Open() noexcept {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Held() const {
    std::lock_guard lock(m_);
    return held_;
  }
  std::size_t Limit() const { return limit_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  bool open_ = false;
};

}  // namespace merrowin::app
