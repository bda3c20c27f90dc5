// Console mode: no window. Log lines go to standard output, message boxes to
// standard error; SIGINT and SIGTERM end the loop as closing the window would.
#pragma once

#include <span>
#include <string>

#include "app/HandOverQueue.h"

namespace merrowin::app {

class TConsoleShell final : public TUiSide {
 public:
  // Installs the SIGINT/SIGTERM handlers; outFd/errFd are where lines and
  // box texts go (standard output and error by default).
  explicit TConsoleShell(int outFd = 1, int errFd = 2);
  ~TConsoleShell() override;
  TConsoleShell(const TConsoleShell&) = delete;
  TConsoleShell& operator=(const TConsoleShell&) = delete;

  void SetQueue(THandOverQueue* queue) { queue_ = queue; }

  // Serves the queue until SIGINT or SIGTERM arrives (or RequestStop).
  void RunLoop();
  // Any thread: makes RunLoop return.
  void RequestStop();

  // The late sink for THandOverQueue::Close: the process keeps its standard
  // output after the loop, so late lines are still written, not dropped.
  THandOverQueue::TLateSink LateSink();

  void Wake() override;
  void AppendLines(std::span<const std::string> lines) override;
  void ShowBox(const std::string& text) override;

 private:
  int outFd_;
  int errFd_;
  int wakeFd_ = -1;
  THandOverQueue* queue_ = nullptr;
};

// Writes all of `data` to fd, retrying short writes and EINTR. Returns false
// when the descriptor is gone (for instance a closed pipe).
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace merrowin::app
