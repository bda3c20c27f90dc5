// Runs the real binary as a child process with captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace merrowin::test {

class ChildProcess {
 public:
  // env entries "NAME=value" are set on top of (or, with a value-less "NAME",
  // removed from) this process's environment.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if still running, always reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig);
  // Exit code, or nullopt if it did not end in time. A death by signal gives
  // 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Waits until the captured stream holds `needle`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit);
  // Waits until standard output holds at least `lines` line feeds.
  bool WaitForStdoutLines(std::size_t lines, std::chrono::milliseconds limit);
  std::string Stdout();
  std::string Stderr();

  // The port from the "Listening on port N" line on standard error.
  std::optional<int> ListeningPort(std::chrono::milliseconds limit);

 private:
  bool WaitFor(const std::string& stream, const std::string& needle, std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// A plain TCP client: sends the bytes, half-closes when asked and reads until
// the server closes (or the limit passes). Returns what arrived.
struct ExchangeResult {
  std::string reply;
  bool closedByPeer = false;
};
ExchangeResult Exchange(int port, const std::string& request, bool halfClose = false,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

inline constexpr const char* kStandardReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/10.1.5\r\n\r\n";

}  // namespace merrowin::test
