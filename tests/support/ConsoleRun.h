// The notification handler with its listener and validation client, in this
// process, writing through the console sink exactly as console mode does,
// but into pipes this test reads instead of standard output and error. Its
// bounds come from the settings, so a test can shorten them. Qt-free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "form/HttpForm.h"
#include "support/OutputCapture.h"

namespace merrowin::app {
class TConsoleShell;
}

namespace merrowin::robustness {

class TConsoleRun {
 public:
  // Starts the loop thread, which creates the shell, the queue and the form
  // (so it is the user-interface thread) and serves the queue.
  explicit TConsoleRun(TForm1Settings settings);
  // Closes like console mode: the loop ends, the queue closes into the late
  // sink, the listener stops (waiting for every handler).
  ~TConsoleRun();
  TConsoleRun(const TConsoleRun&) = delete;
  TConsoleRun& operator=(const TConsoleRun&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Out() { return output_.Out(); }
  std::string Err() { return output_.Err(); }
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds limit) {
    return output_.WaitForOut(needle, limit);
  }
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
    return output_.WaitForErr(needle, limit);
  }

 private:
  testsupport::TOutputCapture output_;
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::string startError_;
  std::uint16_t port_ = 0;
  std::thread loop_;
  app::TConsoleShell* shell_ = nullptr;  // the loop thread's, for the stop
};

}  // namespace merrowin::robustness
