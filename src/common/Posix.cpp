/*
 * Hides interrupted calls and short writes behind a few helpers that report failure through errno
 * values. WriteAll gives WriteFully a callback to WaitForRoom, which polls through PollFor;
 * WriteFully calls it when the descriptor is full and then tries again.
 */
#include "common/Posix.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace merrowin::common {
namespace {

// strerror_r comes in a GNU (char*) and an XSI (int) flavour.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

}  // namespace

std::string ErrnoText(int errnum) {
  char buffer[256] = {};
  // The return type of strerror_r picks the overload; the GNU form may leave the buffer untouched,
  // so its returned pointer is what counts.
  return StrerrorResult(strerror_r(errnum, buffer, sizeof buffer), buffer);
}

int PollFor(int fd, short events, std::chrono::milliseconds wait, short* revents) {
  using TClock = std::chrono::steady_clock;
  const bool forever = wait.count() < 0;
  const auto end = forever ? TClock::time_point::max() : TClock::now() + wait;
  pollfd p{fd, events, 0};
  for (;;) {
    int ms = -1;
    if (!forever) {
      // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and end the wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
      // The floor of 0 matters, as poll takes a negative time as no limit.
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
    }
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && revents != nullptr) *revents = p.revents;
    return r;
  }
}

TWritten WriteFully(int fd, std::string_view data, TWriteCall call, const std::function<int()>& waitForRoom) {
  TWritten out;
  while (out.Bytes < data.size()) {
    const char* from = data.data() + out.Bytes;
    const std::size_t left = data.size() - out.Bytes;
    const ssize_t n = call.Send ? ::send(fd, from, left, MSG_NOSIGNAL | call.SendFlags) : ::write(fd, from, left);
    if (n >= 0) {
      // Ten bytes of which four go out leave six, sent from offset 4 next time.
      out.Bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom) {
      out.Error = waitForRoom();
      if (out.Error != 0) return out;
      continue;
    }
    out.Error = errno;
    return out;
  }
  return out;
}

int WaitForRoom(int fd, std::chrono::milliseconds wait) {
  const int r = PollFor(fd, POLLOUT, wait);
  if (r == 0) return ETIMEDOUT;
  // A hang-up or error on fd also counts as ready, so the next write is left to meet it.
  return r < 0 ? errno : 0;
}

int WriteAll(int fd, std::string_view data, std::chrono::milliseconds eachWait) {
  return WriteFully(fd, data, {}, [fd, eachWait] { return WaitForRoom(fd, eachWait); }).Error;
}

void NameThisThread(std::string_view name) noexcept {
  // pthread_setname_np refuses a name of 16 bytes or more: it is cut.
  char cut[16] = {};
  // A 20-byte name keeps 15 bytes, and the last zero ends it.
  std::memcpy(cut, name.data(), std::min(name.size(), sizeof cut - 1));
  [[maybe_unused]] const int rc = ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace merrowin::common
