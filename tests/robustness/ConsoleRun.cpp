/*
 * Runs the console shell and its form on their own thread, with two pipes standing in for the
 * output streams, so a test can reach the form by port and wait for printed text. Reader threads
 * drain the pipes into strings under one mutex, whose condition variable also announces the start.
 * The constructor returns once the port is known, or throws if the start failed.
 */
#include "robustness/ConsoleRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "app/Console.h"
#include "app/HandOverQueue.h"

namespace merrowin::robustness {

namespace {

// Ends at end of file, which comes only when the pipe's write end is closed, then closes its own
// read end. The lock covers just the append, so a blocked read never holds up a waiting test.
void ReadAll(int fd, std::mutex& m, std::condition_variable& cv, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(m);
      into.append(buf, static_cast<std::size_t>(n));
    }
    cv.notify_all();
  }
  ::close(fd);
}

}  // namespace

TConsoleRun::TConsoleRun(TForm1Settings settings) {
  if (::pipe2(outPipe_, O_CLOEXEC) != 0 || ::pipe2(errPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  outReader_ = std::thread(ReadAll, outPipe_[0], std::ref(m_), std::ref(cv_), std::ref(out_));
  errReader_ = std::thread(ReadAll, errPipe_[0], std::ref(m_), std::ref(cv_), std::ref(err_));
  loop_ = std::thread([this, settings = std::move(settings)] {
    app::TConsoleShell shell(outPipe_[1], errPipe_[1]);
    std::unique_ptr<TForm1> form;
    try {
      shell.Start();
      form = std::make_unique<TForm1>(shell.Queue(), settings);
    } catch (const std::exception& e) {
      // The error is handed over as text because an exception leaving a thread function would
      // terminate the process.
      std::lock_guard lock(m_);
      startError_ = e.what();
      started_ = true;
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard lock(m_);
      port_ = form->IdHTTPServer1->BoundPort();
      // Points at a local of this thread, so the destructor uses it before joining.
      shell_ = &shell;
      started_ = true;
    }
    cv_.notify_all();
    shell.RunLoop();
    shell.Close();
    form->StopListener();
    form.reset();
  });
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return started_; });
  if (!startError_.empty()) {
    // Throwing here skips the destructor, so the threads are joined by hand. The readers need the
    // mutex to append leftover output; joining them with it held could deadlock.
    lock.unlock();
    loop_.join();
    ::close(outPipe_[1]);
    ::close(errPipe_[1]);
    outReader_.join();
    errReader_.join();
    throw std::runtime_error("the form did not start: " + startError_);
  }
}

TConsoleRun::~TConsoleRun() {
  shell_->RequestStop();
  loop_.join();
  ::close(outPipe_[1]);
  ::close(errPipe_[1]);
  outReader_.join();
  errReader_.join();
}

std::string TConsoleRun::Out() {
  std::lock_guard lock(m_);
  return out_;
}

std::string TConsoleRun::Err() {
  std::lock_guard lock(m_);
  return err_;
}

// Searches all text since the start, so a needle printed earlier matches at once.
bool TConsoleRun::WaitFor(const std::string& stream, const std::string& needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  const std::string& s = stream == "out" ? out_ : err_;
  return cv_.wait_for(lock, limit, [&] { return s.find(needle) != std::string::npos; });
}

bool TConsoleRun::WaitForOut(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor("out", needle, limit);
}

bool TConsoleRun::WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitFor("err", needle, limit);
}

}  // namespace merrowin::robustness
