/*
 * Keeps a byte count under one mutex, with a condition variable for threads that wait for room.
 * Take and Acquire wait before they add, while Hold adds at once, even past the limit. Give
 * subtracts and, like Close, wakes the waiters.
 */
#include "common/ByteRoom.h"

#include <algorithm>

namespace merrowin::common {

bool TByteRoom::Take(std::size_t bytes, TClock::time_point deadline) {
  if (bytes == 0) return true;
  if (bytes > limit_) return false;
  std::unique_lock lock(m_);
  if (!cv_.wait_until(lock, deadline, [&] { return closed_ || held_ + bytes <= limit_; })) return false;
  if (closed_) return false;
  held_ += bytes;
  highest_ = std::max(highest_, held_);
  return true;
}

void TByteRoom::Acquire(std::size_t bytes) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return closed_ || held_ == 0 || held_ + bytes <= limit_; });
  held_ += bytes;
  highest_ = std::max(highest_, held_);
}

void TByteRoom::Hold(std::size_t bytes) {
  std::lock_guard lock(m_);
  held_ += bytes;
  highest_ = std::max(highest_, held_);
}

bool TByteRoom::Give(std::size_t bytes, std::size_t burst) noexcept {
  if (bytes == 0) return false;
  bool over = false;
  {
    std::lock_guard lock(m_);
    // Stops at 0, as the unsigned count would wrap round: giving back 8 with 5 held leaves 0.
    held_ = bytes > held_ ? 0 : held_ - bytes;
    if (held_ == 0) {
      over = highest_ >= burst;
      highest_ = 0;
    }
  }
  // Wakes all, since waiters want different amounts and a single one woken might still not fit.
  cv_.notify_all();
  return over;
}

void TByteRoom::Close() noexcept {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t TByteRoom::Held() const {
  std::lock_guard lock(m_);
  return held_;
}

}  // namespace merrowin::common
