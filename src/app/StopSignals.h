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
#include <cstddef>

namespace merrowin::app {

class TStopSignals {
 public:
  // Makes the pipe and installs the handlers, keeping the ones they replace.
  // One object at a time per process holds the signals; throws
  // std::system_error when the pipe or a handler cannot be set up and
  // std::logic_error when another object holds them already.
  TStopSignals();
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

  // Gives the signals their previous handling back and closes the pipe.
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Readable once a signal has arrived (or Raise was called).
  int ReadFd() const { return readFd_; }
  // Empties the pipe, so that the next poll waits for the next stop.
  void Drain() const;
  // Any thread: as if SIGTERM had arrived, for this object only.
  void Raise() const;

 private:
  void Release() noexcept;

  int readFd_ = -1;
  int writeFd_ = -1;
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::size_t installed_ = 0;  // the first this many of kSignals
};

// SIGUSR1 as a readable descriptor, the same way: the shell's loop reopens
// the record file when it is readable (rotation, as log-writing servers do
// it). Only made with --record: without it SIGUSR1 keeps its default.
class TReopenSignal {
 public:
  // Makes the pipe and installs the handler, keeping the one it replaces.
  // Throws as TStopSignals does.
  TReopenSignal();
  ~TReopenSignal();
  TReopenSignal(const TReopenSignal&) = delete;
  TReopenSignal& operator=(const TReopenSignal&) = delete;

  int ReadFd() const { return readFd_; }
  // Empties the pipe: signals that came together ask for one reopening.
  void Drain() const;

 private:
  void Release() noexcept;

  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace merrowin::app
