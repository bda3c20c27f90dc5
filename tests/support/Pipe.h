// A pipe for tests of writers and readers, its ends closed with it or on
// demand (a reader that goes away). Header only, Qt-free.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace merrowin::testsupport {

struct TPipe {
  int Read = -1;
  int Write = -1;
  // `flags`: more pipe2 flags (O_NONBLOCK) on both ends.
  explicit TPipe(int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) throw std::runtime_error("TPipe: pipe2");
    Read = fds[0];
    Write = fds[1];
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  void CloseRead() {
    if (Read >= 0) ::close(Read);
    Read = -1;
  }
  void CloseWrite() {
    if (Write >= 0) ::close(Write);
    Write = -1;
  }
};

}  // namespace merrowin::testsupport
