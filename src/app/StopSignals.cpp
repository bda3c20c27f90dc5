/*
 * Turns signals into bytes on a pipe that a loop can poll. A holder's constructor makes the pipe,
 * claims a global slot for the write end and then installs the handlers, which find the pipe
 * through that slot. Release undoes it in reverse: handlers, slot, descriptors.
 */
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
// A handler may interrupt any code, even a lock's holder, so its load must not need a lock.
static_assert(std::atomic<int>::is_always_lock_free);

void WriteByte(int fd) {
  const char byte = 1;
  // A full pipe already says "stop"; nothing else can go wrong that matters.
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

extern "C" void OnStopSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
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

[[noreturn]] void ThrowErrno(int errnum, const char* what) {
  throw std::system_error(errnum, std::generic_category(), what);
}

}  // namespace

TSignalPipe::TSignalPipe(std::atomic<int>& slot, void (*handler)(int), std::span<const int> which, const char* pipeWhat,
                         const char* takenWhat)
    : slot_(slot), signals_(which) {
  if (signals_.size() > kMaxSignals) throw std::logic_error("too many signals for one pipe");
  int fds[2];
  // Non-blocking at both ends: a handler never waits on a full pipe, and Drain stops at an empty
  // one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno(errno, pipeWhat);
  readFd_ = fds[0];
  writeFd_ = fds[1];
  int unclaimed = -1;
  // Succeeds only while the slot holds -1. On failure Release leaves the other holder's descriptor
  // there, as it clears the slot only if it equals writeFd_.
  if (!slot_.compare_exchange_strong(unclaimed, writeFd_)) {
    Release();
    throw std::logic_error(takenWhat);
  }
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    if (::sigaction(signals_[i], &sa, &previous_[i]) != 0) {
      // Saved because Release makes system calls of its own. It is called here since a constructor
      // that throws gets no destructor call.
      const int errnum = errno;
      Release();
      ThrowErrno(errnum, (std::string("cannot handle ") + sigabbrev_np(signals_[i])).c_str());
    }
    // Counts successes only: if the second of three fails, this is 1 and Release restores just the
    // first.
    installed_ = i + 1;
  }
}

TSignalPipe::~TSignalPipe() { Release(); }

void TSignalPipe::Release() noexcept {
  // Handlers back first, so that no new signal reaches the pipe once it is
  // closed.
  while (installed_ > 0) {
    --installed_;
    ::sigaction(signals_[installed_], &previous_[installed_], nullptr);
  }
  int mine = writeFd_;
  slot_.compare_exchange_strong(mine, -1);
  for (int* fd : {&readFd_, &writeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TSignalPipe::Drain() const {
  char buffer[64];
  while (::read(readFd_, buffer, sizeof buffer) > 0) {
  }
}

void TSignalPipe::Raise() const { WriteByte(writeFd_); }

TStopSignals::TStopSignals()
    : pipe_(gStopWriteFd, OnStopSignal, kSignals, "cannot make the pipe for the stop signals",
            "the stop signals are already taken by another shell") {}

TReopenSignal::TReopenSignal()
    : pipe_(gReopenWriteFd, OnReopenSignal, kSignals, "cannot make the pipe for SIGUSR1",
            "SIGUSR1 is already taken by another shell") {}

}  // namespace merrowin::app
