// Runs a program (the real binary) as a child process with its standard
// output and error captured. Qt-free.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/OutputCapture.h"

namespace merrowin::testsupport {

// Where the child's standard descriptors go instead of the capture (and
// /dev/null for its input): a descriptor of the test's own (a pipe it reads
// as it likes, or never), or closed.
struct TChildStdio {
  static constexpr int kCaptured = -1;
  static constexpr int kClosed = -2;
  int In = kCaptured;  // kCaptured: /dev/null
  int Out = kCaptured;
  int Err = kCaptured;
};

// The port from a whole "Listening on port N" line in `err` (a program's
// standard error so far), if there is one yet.
std::optional<int> AnnouncedPort(const std::string& err);

class ChildProcess {
 public:
  // env entries "NAME=value" are set on top of (or, with a value-less "NAME",
  // removed from) this process's environment. maxOpenFiles > 0 caps the
  // child's descriptors (RLIMIT_NOFILE, soft and hard); maxAddressSpace > 0
  // caps its address space in bytes (RLIMIT_AS, soft and hard).
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               int maxOpenFiles = 0, TChildStdio stdio = {}, std::size_t maxAddressSpace = 0);
  ~ChildProcess();  // kills the child if still running, always reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Exit code, or nullopt if it did not end in time. A death by signal gives
  // 128 + the signal number. Once it has ended, its output is whole.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Waits until the captured stream holds `needle`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) {
    return output_.WaitForOut(needle, limit);
  }
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
    return output_.WaitForErr(needle, limit);
  }
  // Waits until standard output holds at least `lines` line feeds.
  bool WaitForStdoutLines(std::size_t lines, std::chrono::milliseconds limit) {
    return output_.WaitForOutLines(lines, limit);
  }
  std::string Stdout() { return output_.Out(); }
  std::string Stderr() { return output_.Err(); }

  // The port from the "Listening on port N" line on standard error.
  std::optional<int> ListeningPort(std::chrono::milliseconds limit);

 private:
  TOutputCapture output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace merrowin::testsupport
