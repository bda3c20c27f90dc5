// Every bound the cookie store puts on what it keeps: one definition each
// (TCookieLimits takes its defaults from here). The bounds of the connection
// and the reply are in net/Limits.h.
#pragma once

#include <cstddef>

namespace merrowin::validation {

// A Set-Cookie value (name, value and attributes) longer than this is dropped.
inline constexpr std::size_t kMaxCookieBytes = 4096;
// Cookies kept for the run; the oldest goes first when a new one comes.
inline constexpr std::size_t kMaxCookies = 50;

}  // namespace merrowin::validation
