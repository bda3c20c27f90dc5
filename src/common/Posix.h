// Thin wrappers over the POSIX calls that every module makes the same way:
// the C library's error text, a poll that survives signals, and a write
// that delivers everything.
#pragma once

#include <chrono>
#include <cstddef>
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

// Writes all of `data` to fd, retrying short writes and EINTR, and waiting
// (in waits of at most `eachWait`) while a non-blocking descriptor is full.
// Returns 0, or the errno of the write that failed for good (a wait that
// ran out gives ETIMEDOUT).
int WriteAll(int fd, std::string_view data,
             std::chrono::milliseconds eachWait = std::chrono::milliseconds{-1});

}  // namespace merrowin::common
