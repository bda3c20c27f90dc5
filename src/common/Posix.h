// Thin wrappers over the POSIX calls that every module makes the same way:
// the C library's error text, a poll that survives signals, the one send
// loop (files, pipes and sockets) and a thread's name.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace merrowin::common {

// The C library's description of an errno value ("Connection refused").
std::string ErrnoText(int errnum);

// Waits for `events` on fd, at most `wait` (negative: no limit), waiting
// again for what is left after a signal. Returns poll()'s result: > 0 ready
// (with the events in *revents when given), 0 the wait ran out, < 0 a
// failure (errno set).
int PollFor(int fd, short events, std::chrono::milliseconds wait, short* revents = nullptr);

// How the send loop hands bytes to the kernel: write(), or send() with
// MSG_NOSIGNAL (a socket: a peer that has closed gives EPIPE, never SIGPIPE)
// and the caller's flags.
struct TWriteCall {
  bool Send = false;
  int SendFlags = 0;
};

struct TWritten {
  std::size_t Bytes = 0;  // how much of the data went out
  int Error = 0;          // 0: all of it; else the errno that stopped the loop
};

// The one send loop: writes all of `data` to fd, retrying short writes and
// EINTR. While a non-blocking descriptor is full it calls `waitForRoom`,
// which returns 0 to go on or the errno to stop with (without one, EAGAIN
// stops the loop).
TWritten WriteFully(int fd, std::string_view data, TWriteCall call, const std::function<int()>& waitForRoom);

// Writes all of `data` to fd with write(), waiting (in waits of at most
// `eachWait`) while a non-blocking descriptor is full. Returns 0, or the
// errno of the write that failed for good (a wait that ran out gives
// ETIMEDOUT).
int WriteAll(int fd, std::string_view data, std::chrono::milliseconds eachWait = std::chrono::milliseconds{-1});

// The wait of WriteAll: room on fd within `wait`; 0, ETIMEDOUT or poll()'s errno.
int WaitForRoom(int fd, std::chrono::milliseconds wait);

// Names the calling thread for ps, top -H, perf and gdb (the kernel keeps
// the first 15 bytes), so that a profile says which thread waits where.
void NameThisThread(std::string_view name) noexcept;

}  // namespace merrowin::common
