#include "app/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace merrowin::app {
namespace {

// The write end of the holder's pipe. A global because signal handlers are
// process-wide; only the object that installed the handlers sets it.
std::atomic<int> gStopWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void WriteByte(int fd) {
  const char byte = 1;
  // A full pipe already says "stop"; nothing else can go wrong that matters.
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

extern "C" void OnStopSignal(int) {
  const int savedErrno = errno;
  const int fd = gStopWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) WriteByte(fd);
  errno = savedErrno;
}

[[noreturn]] void ThrowErrno(int errnum, const char* what) {
  throw std::system_error(errnum, std::generic_category(), what);
}

}  // namespace

TStopSignals::TStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno(errno, "cannot make the pipe for SIGINT and SIGTERM");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  int unclaimed = -1;
  if (!gStopWriteFd.compare_exchange_strong(unclaimed, writeFd_)) {
    Release();
    throw std::logic_error("SIGINT and SIGTERM are already taken by another shell");
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  installedInt_ = ::sigaction(SIGINT, &sa, &previousInt_) == 0;
  if (installedInt_) installedTerm_ = ::sigaction(SIGTERM, &sa, &previousTerm_) == 0;
  if (!installedInt_ || !installedTerm_) {
    const int errnum = errno;
    Release();
    ThrowErrno(errnum, installedInt_ ? "cannot handle SIGTERM" : "cannot handle SIGINT");
  }
}

TStopSignals::~TStopSignals() { Release(); }

void TStopSignals::Release() noexcept {
  // Handlers back first, so that no new signal reaches the pipe once it is
  // closed.
  if (installedTerm_) ::sigaction(SIGTERM, &previousTerm_, nullptr);
  if (installedInt_) ::sigaction(SIGINT, &previousInt_, nullptr);
  installedInt_ = installedTerm_ = false;
  int mine = writeFd_;
  gStopWriteFd.compare_exchange_strong(mine, -1);
  for (int* fd : {&readFd_, &writeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TStopSignals::Drain() const {
  char buffer[64];
  while (::read(readFd_, buffer, sizeof buffer) > 0) {
  }
}

void TStopSignals::Raise() const { WriteByte(writeFd_); }

}  // namespace merrowin::app
