/*
 * Forks and executes a program with its output captured, then signals it, waits for it and reads
 * its announced port. The constructor prepares arguments, environment and limits, forks, and
 * leaves the parent holding the process id and the capture. The exit status is stored once, when
 * the child is reaped; from then on waiting returns the stored value and signals are dropped.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace merrowin::testsupport {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int maxOpenFiles, TChildStdio stdio,
                           std::size_t maxAddressSpace) {
  // Everything the child needs is made before the fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& kv : env) {
    const std::string name = kv.substr(0, kv.find('='));
    // The comparison includes the equals sign, so PATH drops "PATH=/bin" but keeps "PATHX=1". A
    // name repeated in env ends with its last value.
    std::erase_if(environment, [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
    if (kv.find('=') != std::string::npos) environment.push_back(kv);
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // These pointers refer into the strings of environment, which must not change from here to
  // execve.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const rlimit files{static_cast<rlim_t>(maxOpenFiles), static_cast<rlim_t>(maxOpenFiles)};
  const rlimit space{static_cast<rlim_t>(maxAddressSpace), static_cast<rlim_t>(maxAddressSpace)};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("ChildProcess: fork");
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    const int sources[3] = {stdio.In == TChildStdio::kCaptured ? devnull : stdio.In,
                            stdio.Out == TChildStdio::kCaptured ? output_.OutFd() : stdio.Out,
                            stdio.Err == TChildStdio::kCaptured ? output_.ErrFd() : stdio.Err};
    for (int fd = 0; fd < 3; ++fd) {
      if (sources[fd] == TChildStdio::kClosed)
        ::close(fd);
      else
        ::dup2(sources[fd], fd);
    }
    // Set after /dev/null is opened and the standard descriptors are in place, so a tiny limit
    // cannot make those steps fail. A refused limit ends the child with 127, as a failed execve
    // does.
    if (maxOpenFiles > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    if (maxAddressSpace > 0 && ::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(127);
    // The child starts with the default signal mask.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  output_.CloseWriteEnds();
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the process id may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // For example, a child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      output_.Finish();
      return status_;
    }
    // Checked after waitpid, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls for the end
  }
}

std::optional<int> AnnouncedPort(const std::string& err) {
  const std::string marker = "Listening on port ";
  const auto at = err.find(marker);
  // Output can arrive in pieces: without the line feed, "port 80" might be the start of 8080.
  if (at == std::string::npos || err.find('\n', at) == std::string::npos) return std::nullopt;
  return std::stoi(err.substr(at + marker.size()));
}

std::optional<int> ChildProcess::ListeningPort(std::chrono::milliseconds limit) {
  std::optional<int> port;
  output_.WaitUntil(
      [&](const std::string&, const std::string& err) {
        port = AnnouncedPort(err);
        return port.has_value();
      },
      limit);
  return port;
}

}  // namespace merrowin::testsupport
