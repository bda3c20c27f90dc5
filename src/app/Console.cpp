#include "app/Console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "common/Posix.h"

namespace merrowin::app {
namespace {

// After a wake the loop lets lines gather for half a millisecond before it
// serves the queue. A notification's lines are handed over microseconds
// apart, and every wake costs the handing thread a system call and the
// console thread's core an interrupt; gathered, they usually take one wake
// and one write. No line waits longer than this to be written.
constexpr timespec kGather{0, 500'000};

}  // namespace

TConsoleShell::TConsoleShell(int outFd, int errFd) : outFd_(outFd), errFd_(errFd) {}

TConsoleShell::~TConsoleShell() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TConsoleShell::Start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make the console's wake descriptor");
  stopSignals_ = std::make_unique<TStopSignals>();
}

void TConsoleShell::Write(int fd, const std::string& text) const {
  // A standard stream that is gone loses the text; there is nowhere to say so.
  [[maybe_unused]] const int errnum = common::WriteAll(fd, text);
}

void TConsoleShell::ShowFatalError(const std::string& text) { Write(errFd_, text); }

void TConsoleShell::AnnouncePort(std::uint16_t, std::uint16_t bound) { Write(errFd_, PortAnnouncement(bound)); }

void TConsoleShell::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void TConsoleShell::RequestStop() { stopSignals_->Raise(); }

void TConsoleShell::RunLoop() {
  // Two descriptors, so not common::PollFor. A stop requested before the
  // loop starts still ends it at once.
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {stopSignals_->ReadFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      stopSignals_->Drain();
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
      nanosleep(&kGather, nullptr);  // a signal cuts it short: no matter
      queue_.Drain();
    }
  }
}

void TConsoleShell::Close() {
  queue_.Close([this](const std::string& text, bool isBox) { Write(isBox ? errFd_ : outFd_, text + "\n"); });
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
  Write(outFd_, out);
}

void TConsoleShell::ShowBox(const std::string& text) { Write(errFd_, text + "\n"); }

}  // namespace merrowin::app
