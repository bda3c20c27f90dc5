#include "app/Console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <system_error>

#include "app/FatalError.h"
#include "app/TerminalText.h"
#include "common/Posix.h"

namespace merrowin::app {
namespace {

// After a wake the loop lets lines gather for half a millisecond before it
// serves the queue, so that a notification's lines, handed over
// microseconds apart, usually take one wake and one write (bench/README.md,
// console gathering). No line waits longer than this to be handed to its
// output.
constexpr timespec kGather{0, 500'000};

// Hands bytes to an output, which gives them back to the bound once
// written; if it cannot take them (out of memory) they go back at once.
void PushHeld(common::TByteRoom& budget, TOutputStream& to, std::string bytes, std::size_t lines) {
  const std::size_t size = bytes.size();
  budget.Hold(size);
  try {
    to.Push(std::move(bytes), lines);
  } catch (...) {
    budget.Give(size);
    throw;
  }
}

}  // namespace

TConsoleShell::TConsoleShell(int outFd, int errFd, std::string program)
    : outFd_(outFd), errFd_(errFd), program_(std::move(program)) {}

TConsoleShell::~TConsoleShell() {
  // The outputs give bytes back to the queue's bound: they go first.
  out_.reset();
  err_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TConsoleShell::Start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make the console's wake descriptor");
  stopSignals_ = std::make_unique<TStopSignals>();
  if (reopen_) reopenSignal_ = std::make_unique<TReopenSignal>();
  outIsTerminal_ = ::isatty(outFd_) == 1;
  errIsTerminal_ = ::isatty(errFd_) == 1;
  err_ = std::make_unique<TOutputStream>(errFd_, &queue_.Budget(),
                                         [this](int errnum) { OnBroken("standard error", errnum); });
  out_ = std::make_unique<TOutputStream>(outFd_, &queue_.Budget(),
                                         [this](int errnum) { OnBroken("standard output", errnum); });
}

void TConsoleShell::OnBroken(const char* what, int errnum) {
  // The listener stops answering, so the payment service resends what it
  // did not get answered: nothing is lost unseen.
  std::string line = program_ + ": cannot write to " + what + ": " + common::ErrnoText(errnum) + "; stopping\n";
  if (err_ && err_->BrokenErrno() == 0) PushHeld(queue_.Budget(), *err_, std::move(line), 1);
  RequestStop();
}

void TConsoleShell::ShowFatalError(const std::string& text) {
  // Before the outputs exist, or instead of them: nothing else is written.
  [[maybe_unused]] const int errnum =
      common::WriteAll(errFd_, text + PrivilegedPortAdvice(text, port_, program_, executable_));
}

void TConsoleShell::AnnouncePort(std::uint16_t, std::uint16_t bound) {
  PushHeld(queue_.Budget(), *err_, PortAnnouncement(bound), 1);
}

void TConsoleShell::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void TConsoleShell::RequestStop() { stopSignals_->Raise(); }

void TConsoleShell::RunLoop() {
  // Several descriptors, so not common::PollFor. A stop requested before
  // the loop starts still ends it at once. Without SetReopen the third is
  // -1, which poll skips.
  for (;;) {
    pollfd fds[3] = {{wakeFd_, POLLIN, 0},
                     {stopSignals_->ReadFd(), POLLIN, 0},
                     {reopenSignal_ ? reopenSignal_->ReadFd() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      stopSignals_->Drain();
      return;
    }
    if (fds[2].revents & POLLIN) {
      reopenSignal_->Drain();
      reopen_();
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
      nanosleep(&kGather, nullptr);  // a signal cuts it short: no matter
      try {
        queue_.Drain();
      } catch (const std::exception& e) {
        // Out of memory, say, while writing a run of lines: those lines are
        // lost, and the loop goes on, as the window's does after a failure.
        // The report needs memory too; without it the loop still goes on.
        try {
          ShowBox(UiFailureText(e.what()));
        } catch (const std::exception&) {
        }
        Wake();  // what was left queued gets a drain of its own
      }
    }
  }
}

void TConsoleShell::Close() {
  queue_.Close([this](const std::string& text, bool isBox) { Write(text, isBox); });
}

int TConsoleShell::Finish() {
  const auto deadline = TOutputStream::TClock::now() + kFinishGrace;
  const std::size_t lost = out_->Finish(deadline);
  const bool outBroken = out_->BrokenErrno() != 0;
  if (lost > 0) {
    std::string line = program_ + ": " + std::to_string(lost) + " log line" + (lost == 1 ? "" : "s") +
                       " could not be written to standard output\n";
    PushHeld(queue_.Budget(), *err_, std::move(line), 1);
  }
  const std::size_t lostBoxes = err_->Finish(deadline + std::chrono::seconds{1});
  return lost_ || lost > 0 || lostBoxes > 0 || outBroken || err_->BrokenErrno() != 0 ? 1 : 0;
}

void TConsoleShell::Warn(const std::string& line) { PushHeld(queue_.Budget(), *err_, line + "\n", 1); }

void TConsoleShell::ReportLost(const std::string& line) {
  lost_ = true;
  Warn(line);
}

std::string TConsoleShell::OutText(const std::string& line) const {
  if (!outIsTerminal_) return line;
  return json_ ? TerminalJsonText(line) : TerminalText(line, /*crLfBreaks=*/false);
}

void TConsoleShell::Write(const std::string& text, bool isBox) {
  std::string out = isBox ? (errIsTerminal_ ? TerminalText(text, /*crLfBreaks=*/true) : text) : OutText(text);
  out += '\n';
  PushHeld(queue_.Budget(), isBox ? *err_ : *out_, std::move(out), 1);
}

void TConsoleShell::AppendLines(std::span<const std::string> lines) {
  // One push per run of lines: nothing is held back waiting for more, and
  // lines of a run cannot be torn apart by another writer. On a terminal
  // each line is shown so that it is one row and sends no control byte.
  // (Both hold for a record's line too.)
  std::string out;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  out.reserve(total);
  for (const auto& l : lines) {
    out += outIsTerminal_ ? OutText(l) : l;
    out += '\n';
  }
  PushHeld(queue_.Budget(), *out_, std::move(out), lines.size());
}

void TConsoleShell::ShowBox(const std::string& text) { Write(text, /*isBox=*/true); }

}  // namespace merrowin::app
