// The stop signals as a readable descriptor: the shell whose loop they end
// watches ReadFd() beside its other work, and the handler itself only writes
// a byte to a pipe (the one thing a signal handler may safely do here).
// SIGINT, SIGTERM and SIGHUP all close the program as closing the window
// does: a terminal that goes away must not cost the lines of validations
// still running. SIGUSR1 (TReopenSignal) asks for the record file to be
// reopened, by the same kind of pipe.
#pragma once

#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <span>

namespace merrowin::app {

// The self-pipe both kinds are made of: a non-blocking pipe whose write end
// one process-wide slot holds for the handler, and the handler installed for
// each of `which`, the ones it replaces kept. Throws as TStopSignals says,
// with `pipeWhat` and `takenWhat` as the texts.
class TSignalPipe {
 public:
  static constexpr std::size_t kMaxSignals = 3;
  TSignalPipe(std::atomic<int>& slot, void (*handler)(int), std::span<const int> which, const char* pipeWhat,
              const char* takenWhat);
  ~TSignalPipe();
  TSignalPipe(const TSignalPipe&) = delete;
  TSignalPipe& operator=(const TSignalPipe&) = delete;

  int ReadFd() const { return readFd_; }
  void Drain() const;
  // As if a signal had arrived, for this pipe only.
  void Raise() const;

 private:
  void Release() noexcept;

  std::atomic<int>& slot_;
  std::span<const int> signals_;  // static storage: each kind's own list
  int readFd_ = -1;
  int writeFd_ = -1;
  std::array<struct sigaction, kMaxSignals> previous_{};
  std::size_t installed_ = 0;  // the first this many of signals_
};

class TStopSignals {
 public:
  // Makes the pipe and installs the handlers, keeping the ones they replace.
  // One object at a time per process holds the signals; throws
  // std::system_error when the pipe or a handler cannot be set up and
  // std::logic_error when another object holds them already.
  TStopSignals();
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

  // Gives the signals their previous handling back and closes the pipe.
  ~TStopSignals() = default;
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Readable once a signal has arrived (or Raise was called).
  int ReadFd() const { return pipe_.ReadFd(); }
  // Empties the pipe, so that the next poll waits for the next stop.
  void Drain() const { pipe_.Drain(); }
  // Any thread: as if SIGTERM had arrived, for this object only.
  void Raise() const { pipe_.Raise(); }

 private:
  static_assert(kSignals.size() <= TSignalPipe::kMaxSignals);
  TSignalPipe pipe_;
};

// SIGUSR1 as a readable descriptor, the same way: the shell's loop reopens
// the record file when it is readable (rotation, as log-writing servers do
// it). Only made with --record: without it SIGUSR1 keeps its default.
class TReopenSignal {
 public:
  // Makes the pipe and installs the handler, keeping the one it replaces.
  // Throws as TStopSignals does.
  TReopenSignal();
  ~TReopenSignal() = default;
  TReopenSignal(const TReopenSignal&) = delete;
  TReopenSignal& operator=(const TReopenSignal&) = delete;

  int ReadFd() const { return pipe_.ReadFd(); }
  // Empties the pipe: signals that came together ask for one reopening.
  void Drain() const { pipe_.Drain(); }

 private:
  static constexpr std::array<int, 1> kSignals{SIGUSR1};
  TSignalPipe pipe_;
};

}  // namespace merrowin::app
