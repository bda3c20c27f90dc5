// Standard output and error of something under test, caught in two pipes
// that a thread each reads into memory, so a test can wait for a text to
// appear. Qt-free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace merrowin::testsupport {

class TOutputCapture {
 public:
  TOutputCapture();
  ~TOutputCapture();  // closes the write ends if still open, then joins the readers
  TOutputCapture(const TOutputCapture&) = delete;
  TOutputCapture& operator=(const TOutputCapture&) = delete;

  // The write ends, for the writer (a child's descriptors 1 and 2, a sink).
  int OutFd() const { return out_[1]; }
  int ErrFd() const { return err_[1]; }
  // Closes this process's write ends; the capture is whole once every other
  // copy of them is closed too (see Finish).
  void CloseWriteEnds();
  // Closes the write ends and waits until the readers have seen the end of
  // both pipes.
  void Finish();

  std::string Out();
  std::string Err();
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds limit);
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit);
  // Until standard output holds at least `lines` line feeds.
  bool WaitForOutLines(std::size_t lines, std::chrono::milliseconds limit);
  // Until `done(out, err)` holds; false when the limit passes first.
  bool WaitUntil(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string outText_, errText_;
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::thread outReader_, errReader_;
};

}  // namespace merrowin::testsupport
