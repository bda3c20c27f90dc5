/*
 * Moves bytes from two pipes into two strings, with one reader thread per pipe so that a full pipe
 * on one side cannot block the other. Both strings are guarded by m_, and each append wakes the
 * waiters on cv_, which test their condition again on the whole text. The readers stop at
 * end-of-file, which a pipe gives once its last write end is closed.
 */
#include "support/OutputCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace merrowin::testsupport {

namespace {

// Owns fd and closes it at the end, which is why CloseWriteEnds leaves the read ends alone. The
// read blocks without the lock, so Out() and Err() stay usable meanwhile.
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

void CloseOnce(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call harmless; otherwise it could close an unrelated descriptor that had
  // been given the same number.
  fd = -1;
}

}  // namespace

TOutputCapture::TOutputCapture() {
  if (::pipe2(out_, O_CLOEXEC) != 0) throw std::runtime_error("TOutputCapture: pipe2");
  // A throwing constructor gets no destructor call, so the first pipe is closed by hand.
  if (::pipe2(err_, O_CLOEXEC) != 0) {
    ::close(out_[0]);
    ::close(out_[1]);
    throw std::runtime_error("TOutputCapture: pipe2");
  }
  outReader_ = std::thread(ReadAll, out_[0], std::ref(m_), std::ref(cv_), std::ref(outText_));
  errReader_ = std::thread(ReadAll, err_[0], std::ref(m_), std::ref(cv_), std::ref(errText_));
}

TOutputCapture::~TOutputCapture() { Finish(); }

void TOutputCapture::CloseWriteEnds() {
  CloseOnce(out_[1]);
  CloseOnce(err_[1]);
}

void TOutputCapture::Finish() {
  CloseWriteEnds();
  // The joinable tests let the destructor call Finish again after an explicit call. A write end
  // still open elsewhere, for instance in a child, keeps the join waiting.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string TOutputCapture::Out() {
  std::lock_guard lock(m_);
  return outText_;
}

std::string TOutputCapture::Err() {
  std::lock_guard lock(m_);
  return errText_;
}

bool TOutputCapture::WaitUntil(const std::function<bool(const std::string&, const std::string&)>& done,
                               std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // `done` runs with m_ held, so it must not call Out() or Err(), which would lock m_ again.
  return cv_.wait_for(lock, limit, [&] { return done(outText_, errText_); });
}

bool TOutputCapture::WaitForOut(const std::string& needle, std::chrono::milliseconds limit) {
  // Searches the text from its start, so a needle split over two reads is found, and so is one
  // that arrived before the call.
  return WaitUntil([&](const std::string& out, const std::string&) { return out.find(needle) != std::string::npos; },
                   limit);
}

bool TOutputCapture::WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  return WaitUntil([&](const std::string&, const std::string& err) { return err.find(needle) != std::string::npos; },
                   limit);
}

bool TOutputCapture::WaitForOutLines(std::size_t lines, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&](const std::string& out, const std::string&) {
        // Counts line feeds, so "a\nb" is one line until its second line feed comes.
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines;
      },
      limit);
}

}  // namespace merrowin::testsupport
