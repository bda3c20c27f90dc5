/*
 * Runs a program as a child process, captures what it prints, and lets a test wait for text, send
 * signals and collect the exit status. The constructor forks the child with its output on two
 * pipes and starts one reader thread for each; they append to out_ and err_ under m_ and notify
 * cv_, on which the waiting methods sleep. Wait reaps the child and joins both readers, so the
 * captured text is complete once it has returned a status.
 */
#include "e2e/Process.h"

#include "listener/LoopbackClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace merrowin::test {

namespace {
// Takes over `fd` and closes it at the end. The blocking read runs without the lock, so a silent
// child never holds up the other reader or a waiting test.
void ReadAll(int fd, std::mutex& m, std::condition_variable& cv, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(m);
    into.append(buf, static_cast<std::size_t>(n));
    cv.notify_all();
  }
  close(fd);
}
}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile; a stray write end would
  // hold back end of file. The copies dup2 makes lack the flag and survive execve.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& kv : env) {
    std::string name = kv.substr(0, kv.find('='));
    // The name is compared together with its "=", so A=1 replaces A=0 but leaves AB=0 alone. An
    // entry without "=" only removes the variable.
    std::erase_if(environment, [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
    if (kv.find('=') != std::string::npos) environment.push_back(kv);
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers reach into the strings of `environment`, which must not change from here to
  // execve. All allocation is done before fork, since another thread may hold the heap lock at
  // that moment.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The child starts with the default signal dispositions and mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. Wait then
    // reports 127 for a program that could not be started.
    _exit(127);
  }
  // While the parent held a write end, the readers would never see end of file and their joins
  // would hang.
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread(ReadAll, out[0], std::ref(m_), std::ref(cv_), std::ref(out_));
  errReader_ = std::thread(ReadAll, err[0], std::ref(m_), std::ref(cv_), std::ref(err_));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Once the child is reaped its pid may belong to another process, so nothing is sent.
void ChildProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

// Polls every 5 ms, and at least once even with a zero limit. A timeout returns nullopt and leaves
// the child running, so Wait can be called again; later calls return the stored status.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Its output is whole only once the readers have seen the end of both pipes.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::WaitFor(const std::string& stream, const std::string& needle,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  const std::string& s = stream == "out" ? out_ : err_;
  // The whole text so far is searched, so output from before the call counts too.
  return cv_.wait_for(lock, limit, [&] { return s.find(needle) != std::string::npos; });
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor("out", needle, limit);
}
bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor("err", needle, limit);
}

bool ChildProcess::WaitForStdoutLines(std::size_t lines, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] {
    // Counts line ends, so "a\nb" is one line until b's own newline arrives.
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) >= lines;
  });
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(m_);
  return out_;
}
std::string ChildProcess::Stderr() {
  std::lock_guard lock(m_);
  return err_;
}

std::optional<int> ChildProcess::ListeningPort(std::chrono::milliseconds limit) {
  const std::string marker = "Listening on port ";
  std::unique_lock lock(m_);
  bool found = cv_.wait_for(lock, limit, [&] {
    auto at = err_.find(marker);
    // Waiting for the newline keeps a number split over two reads, such as 80 and then 93, from
    // being taken as port 80.
    return at != std::string::npos && err_.find('\n', at) != std::string::npos;
  });
  if (!found) return std::nullopt;
  return std::stoi(err_.substr(err_.find(marker) + marker.size()));
}

ExchangeResult Exchange(int port, const std::string& request, bool halfClose,
                        std::chrono::milliseconds limit) {
  const auto got = listener::test::Exchange(static_cast<std::uint16_t>(port), request, halfClose, AF_INET, limit);
  return ExchangeResult{got.Bytes, got.Closed()};
}

}  // namespace merrowin::test
