#include "app/OutputStream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/Posix.h"

namespace merrowin::app {
namespace {

// How often a writer waiting for a full output looks whether it is to stop.
constexpr std::chrono::milliseconds kFullWait{50};

// A description of fd's pipe or terminal of our own, opened non-blocking:
// setting O_NONBLOCK on fd itself would change the description it shares
// with the shell and every other process writing there. -1 when fd is not
// a pipe or a terminal (a file never waits for a reader; a socket takes
// MSG_DONTWAIT), or when the pipe has no reader left (the first write then
// fails with EPIPE, as it should).
int OpenNonBlocking(int fd, bool* isSocket) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  *isSocket = S_ISSOCK(st.st_mode);
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

TOutputStream::TOutputStream(int fd, common::TByteRoom* budget, TBrokenHandler onBroken)
    : fd_(fd), budget_(budget), onBroken_(std::move(onBroken)) {
  nonBlockingFd_ = OpenNonBlocking(fd_, &isSocket_);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    if (nonBlockingFd_ >= 0) ::close(nonBlockingFd_);
    throw;
  }
}

TOutputStream::~TOutputStream() { Finish(TClock::now()); }

void TOutputStream::Push(std::string bytes, std::size_t lines) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(m_);
    if (stop_ || brokenErrno_ != 0) {
      unwrittenLines_ += lines;
      dropped = bytes.size();
    } else {
      chunks_.push_back(TChunk{std::move(bytes), lines, 0});
    }
  }
  if (dropped > 0 && budget_ != nullptr) budget_->Give(dropped);
  if (dropped == 0) cv_.notify_one();
}

long TOutputStream::WriteSome(const char* data, std::size_t size) {
  for (;;) {
    ssize_t n;
    if (isSocket_) {
      n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::write(nonBlockingFd_ >= 0 ? nonBlockingFd_ : fd_, data, size);
    }
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

void TOutputStream::DropAll() {
  std::size_t bytes = 0;
  for (const TChunk& c : chunks_) {
    unwrittenLines_ += c.Lines;
    bytes += c.Bytes.size() - c.Written;
  }
  chunks_.clear();
  if (bytes > 0 && budget_ != nullptr) budget_->Give(bytes);
}

void TOutputStream::Run() {
  // A reader that has gone must cost a failed write (EPIPE), not the
  // process: SIGPIPE is directed at the writing thread, which blocks it.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  common::NameThisThread(fd_ == STDOUT_FILENO   ? "write stdout"
                         : fd_ == STDERR_FILENO ? "write stderr"
                                                : "write output");

  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !chunks_.empty(); });
    if (chunks_.empty() || stop_) break;
    // Only this thread takes chunks off the front; Push only appends, which
    // leaves the front chunk where it is.
    TChunk& front = chunks_.front();
    const char* data = front.Bytes.data() + front.Written;
    const std::size_t size = front.Bytes.size() - front.Written;
    lock.unlock();
    const long n = size == 0 ? 0 : WriteSome(data, size);
    if (n == 0 && size > 0) {
      common::PollFor(nonBlockingFd_ >= 0 ? nonBlockingFd_ : fd_, POLLOUT, kFullWait);
    }
    lock.lock();
    if (n < 0) {
      brokenErrno_ = static_cast<int>(-n);
      DropAll();
      idle_.notify_all();
      lock.unlock();
      if (onBroken_) onBroken_(brokenErrno_);
      lock.lock();
      break;
    }
    front.Written += static_cast<std::size_t>(n);
    if (budget_ != nullptr && n > 0) budget_->Give(static_cast<std::size_t>(n));
    if (front.Written == front.Bytes.size()) {
      chunks_.pop_front();
      if (chunks_.empty()) idle_.notify_all();
    }
  }
  // Stopped: what is left is counted by Finish.
}

std::size_t TOutputStream::Finish(TClock::time_point deadline) {
  std::unique_lock lock(m_);
  idle_.wait_until(lock, deadline, [this] { return chunks_.empty() || brokenErrno_ != 0; });
  stop_ = true;
  cv_.notify_all();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  if (nonBlockingFd_ >= 0) {
    ::close(nonBlockingFd_);
    nonBlockingFd_ = -1;
  }
  lock.lock();
  DropAll();
  return unwrittenLines_;
}

int TOutputStream::BrokenErrno() const {
  std::lock_guard lock(m_);
  return brokenErrno_;
}

}  // namespace merrowin::app
