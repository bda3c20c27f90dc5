// What the program entry runs either mode through. The entry calls the steps
// in this order:
//
//   Start();                        // before the components exist
//   ... create the components and start the listener; on failure:
//       ShowFatalError(text); exit 1
//   AnnouncePort(requested, bound);
//   Show();
//   RunLoop();                      // until the window closes or a stop signal
//   Close();                        // before the listener stops
//   ... stop the listener, release the components
//   exit Finish();                  // what is left to write, and the status
//
// Every step runs on the user-interface thread, the thread that made the
// shell; the shell's queue is what the components hand lines and boxes to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "app/HandOverQueue.h"

namespace merrowin::app {

class TShell : public TUiSide {
 public:
  virtual THandOverQueue& Queue() = 0;

  // Gets ready to serve the queue and lets SIGINT and SIGTERM end the loop.
  // Throws what cannot be set up.
  virtual void Start() = 0;
  // The fatal error text of a failed start; returns once the user has seen
  // it.
  virtual void ShowFatalError(const std::string& text) = 0;
  // Says which port the listener took, where the user needs to be told.
  virtual void AnnouncePort(std::uint16_t requested, std::uint16_t bound) = 0;
  // Puts the shell on screen.
  virtual void Show() = 0;
  // Serves the queue until the window is closed or SIGINT/SIGTERM arrives.
  virtual void RunLoop() = 0;
  // Closing, before the listener is stopped: off the screen at once, and the
  // queue closed, so that no handler still running waits for the user.
  virtual void Close() = 0;
  // After the listener has stopped: whatever the shell still has to write
  // out. Returns the exit status (0 unless output was lost).
  virtual int Finish() = 0;

  // Before Start, with --record only: from Start on, SIGUSR1 makes the loop
  // call `reopen` on the user-interface thread (rotation of the record
  // file). Without it SIGUSR1 keeps its default.
  void SetReopen(std::function<void()> reopen) { reopen_ = std::move(reopen); }
  // A line (with no line end) for standard error, after Start: a warning
  // at start, say.
  virtual void Warn(const std::string& line) = 0;
  // Before Finish: a line for standard error that tells of output lost (in
  // the window's mode too, as the window is gone); Finish then returns 1.
  virtual void ReportLost(const std::string& line) = 0;

 protected:
  std::function<void()> reopen_;
};

// The line that tells the port on standard error.
inline std::string PortAnnouncement(std::uint16_t port) { return "Listening on port " + std::to_string(port) + "\n"; }

}  // namespace merrowin::app
