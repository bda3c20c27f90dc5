#include "app/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace merrowin::app {
namespace {

// After a wake the loop lets lines gather for half a millisecond before it
// serves the queue. A notification's lines are handed over microseconds
// apart, and every wake costs the handing thread a system call and the
// console thread's core an interrupt; gathered, they usually take one wake
// and one write. No line waits longer than this to be written.
constexpr timespec kGather{0, 500'000};

// The signal pipe is process-wide because signal handlers are.
std::atomic<int> gSignalWriteFd{-1};
int gSignalReadFd = -1;

extern "C" void OnStopSignal(int) {
  int saved = errno;
  int fd = gSignalWriteFd.load();
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

void InstallStopSignals() {
  if (gSignalReadFd < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe2");
    gSignalReadFd = fds[0];
    gSignalWriteFd.store(fds[1]);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TConsoleShell::TConsoleShell(int outFd, int errFd) : outFd_(outFd), errFd_(errFd) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  InstallStopSignals();
}

TConsoleShell::~TConsoleShell() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TConsoleShell::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void TConsoleShell::RequestStop() { OnStopSignal(0); }

void TConsoleShell::RunLoop() {
  // A stop requested before the loop starts still ends it at once.
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {gSignalReadFd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (read(gSignalReadFd, buf, sizeof buf) > 0) {
      }
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof count);
      nanosleep(&kGather, nullptr);  // a signal cuts it short: no matter
      if (queue_) queue_->Drain();
    }
  }
}

void TConsoleShell::AppendLines(std::span<const std::string> lines) {
  // One write per run of lines: nothing is held back in a buffer, and lines
  // of a run cannot be torn apart by another writer.
  std::string out;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  out.reserve(total);
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  WriteAll(outFd_, out.data(), out.size());
}

void TConsoleShell::ShowBox(const std::string& text) {
  std::string out = text + "\n";
  WriteAll(errFd_, out.data(), out.size());
}

THandOverQueue::TLateSink TConsoleShell::LateSink() {
  return [this](const std::string& text, bool isBox) {
    std::string out = text + "\n";
    WriteAll(isBox ? errFd_ : outFd_, out.data(), out.size());
  };
}

}  // namespace merrowin::app
