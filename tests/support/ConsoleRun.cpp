/*
 * Keeps the shell and the form as locals of one thread's function, so they are built, used and
 * destroyed on that thread. The constructor blocks on cv_ until the thread reports a port or an
 * error; the destructor asks for the stop, joins, and then finishes the capture.
 */
#include "support/ConsoleRun.h"

#include <memory>
#include <stdexcept>

#include "app/Console.h"
#include "app/HandOverQueue.h"

namespace merrowin::robustness {

TConsoleRun::TConsoleRun(TForm1Settings settings) {
  loop_ = std::thread([this, settings = std::move(settings)] {
    app::TConsoleShell shell(output_.OutFd(), output_.ErrFd());
    std::unique_ptr<TForm1> form;
    try {
      shell.Start();
      form = std::make_unique<TForm1>(shell.Queue(), settings);
    } catch (const std::exception& e) {
      std::lock_guard lock(m_);
      startError_ = e.what();
      started_ = true;
      cv_.notify_all();
      return;
    }
    {
      std::lock_guard lock(m_);
      port_ = form->IdHTTPServer1->BoundPort();
      shell_ = &shell;
      started_ = true;
    }
    cv_.notify_all();
    shell.RunLoop();
    shell.Close();
    form->StopListener();
    form.reset();
    shell.Finish();
  });
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return started_; });
  if (!startError_.empty()) {
    lock.unlock();
    // Join before throwing: the destructor does not run for a half-built object, and destroying a
    // joinable std::thread terminates the process.
    loop_.join();
    throw std::runtime_error("the form did not start: " + startError_);
  }
}

TConsoleRun::~TConsoleRun() {
  shell_->RequestStop();
  loop_.join();
  output_.Finish();
}

}  // namespace merrowin::robustness
