// Console mode: no window. Log lines go to standard output, message boxes to
// standard error; SIGINT and SIGTERM end the loop as closing the window would.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "app/HandOverQueue.h"
#include "app/Shell.h"
#include "app/StopSignals.h"

namespace merrowin::app {

class TConsoleShell final : public TShell {
 public:
  // outFd/errFd are where lines and box texts go (standard output and error
  // by default).
  explicit TConsoleShell(int outFd = 1, int errFd = 2);
  ~TConsoleShell() override;
  TConsoleShell(const TConsoleShell&) = delete;
  TConsoleShell& operator=(const TConsoleShell&) = delete;

  THandOverQueue& Queue() override { return queue_; }
  // The wake descriptor and the stop signals.
  void Start() override;
  // Writes the text to standard error.
  void ShowFatalError(const std::string& text) override;
  // Always: a service's log says where it listens.
  void AnnouncePort(std::uint16_t requested, std::uint16_t bound) override;
  void Show() override {}
  // Serves the queue until SIGINT or SIGTERM arrives (or RequestStop).
  void RunLoop() override;
  // Closes the queue. Standard output outlives the loop, so what handlers
  // still hand over is written, not dropped. The stop signals stay ours
  // until the shell goes.
  void Close() override;

  // Any thread, after Start: makes RunLoop return.
  void RequestStop();

  void Wake() override;
  void AppendLines(std::span<const std::string> lines) override;
  void ShowBox(const std::string& text) override;

 private:
  void Write(int fd, const std::string& text) const;

  int outFd_;
  int errFd_;
  int wakeFd_ = -1;
  std::unique_ptr<TStopSignals> stopSignals_;
  THandOverQueue queue_{*this};  // last: it goes first
};

}  // namespace merrowin::app
