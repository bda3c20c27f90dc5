#include "app/StopSignals.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace merrowin::app {
namespace {

// The write end of the holder's pipe. A global because signal handlers are
// process-wide; only the object that installed the handlers sets it.
std::atomic<int> gStopWriteFd{-1};
std::atomic<int> gReopenWriteFd{-1};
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

extern "C" void OnReopenSignal(int) {
  const int savedErrno = errno;
  const int fd = gReopenWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) WriteByte(fd);
  errno = savedErrno;
}

void DrainPipe(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

[[noreturn]] void ThrowErrno(int errnum, const char* what) {
  throw std::system_error(errnum, std::generic_category(), what);
}

}  // namespace

TStopSignals::TStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno(errno, "cannot make the pipe for the stop signals");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  int unclaimed = -1;
  if (!gStopWriteFd.compare_exchange_strong(unclaimed, writeFd_)) {
    Release();
    throw std::logic_error("the stop signals are already taken by another shell");
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &sa, &previous_[i]) != 0) {
      const int errnum = errno;
      Release();
      ThrowErrno(errnum, (std::string("cannot handle ") + sigabbrev_np(kSignals[i])).c_str());
    }
    installed_ = i + 1;
  }
}

TStopSignals::~TStopSignals() { Release(); }

void TStopSignals::Release() noexcept {
  // Handlers back first, so that no new signal reaches the pipe once it is
  // closed.
  while (installed_ > 0) {
    --installed_;
    ::sigaction(kSignals[installed_], &previous_[installed_], nullptr);
  }
  int mine = writeFd_;
  gStopWriteFd.compare_exchange_strong(mine, -1);
  for (int* fd : {&readFd_, &writeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TStopSignals::Drain() const { DrainPipe(readFd_); }

void TStopSignals::Raise() const { WriteByte(writeFd_); }

TReopenSignal::TReopenSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno(errno, "cannot make the pipe for SIGUSR1");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  int unclaimed = -1;
  if (!gReopenWriteFd.compare_exchange_strong(unclaimed, writeFd_)) {
    Release();
    throw std::logic_error("SIGUSR1 is already taken by another shell");
  }
  struct sigaction sa {};
  sa.sa_handler = OnReopenSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGUSR1, &sa, &previous_) != 0) {
    const int errnum = errno;
    Release();
    ThrowErrno(errnum, "cannot handle USR1");
  }
  installed_ = true;
}

TReopenSignal::~TReopenSignal() { Release(); }

void TReopenSignal::Release() noexcept {
  if (installed_) ::sigaction(SIGUSR1, &previous_, nullptr);
  installed_ = false;
  int mine = writeFd_;
  gReopenWriteFd.compare_exchange_strong(mine, -1);
  for (int* fd : {&readFd_, &writeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TReopenSignal::Drain() const { DrainPipe(readFd_); }

}  // namespace merrowin::app
