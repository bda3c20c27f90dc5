#include "common/Posix.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace merrowin::common {
namespace {

// strerror_r comes in a GNU (char*) and an XSI (int) flavour.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

}  // namespace

std::string ErrnoText(int errnum) {
  char buffer[256] = {};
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
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
    }
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && revents != nullptr) *revents = p.revents;
    return r;
  }
}

int WriteAll(int fd, std::string_view data, std::chrono::milliseconds eachWait) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int r = PollFor(fd, POLLOUT, eachWait);
      if (r == 0) return ETIMEDOUT;
      if (r < 0) return errno;
      continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace merrowin::common
