// Every bound the validation client puts on a reply, a cookie and its own
// waits: one definition each. TClientLimits (the handler's settings, which
// tests shorten), TReplyLimits (the reply reader) and TCookieLimits (the
// cookie store) take their defaults from here.
#pragma once

#include <chrono>
#include <cstddef>

namespace merrowin::validation {

// A status, header or chunk-size line longer than this: "Max line length exceeded.".
inline constexpr std::size_t kMaxReplyLine = 16384;
// Reply body bytes (chunked framing bytes included); more: "Reply too large.".
inline constexpr std::size_t kMaxReplyBody = std::size_t{1} << 20;
// All status and header lines of one exchange; more: "Reply too large.".
inline constexpr std::size_t kMaxReplyHeaderBytes = std::size_t{1} << 20;

// A Set-Cookie value (name, value and attributes) longer than this is dropped.
inline constexpr std::size_t kMaxCookieBytes = 4096;
// Cookies kept for the run; the oldest goes first when a new one comes.
inline constexpr std::size_t kMaxCookies = 50;

// At closing, how long the client reads what the endpoint still sends (its
// own close_notify, its FIN) after shutting down its sending side, never past
// the exchange's deadline: closing over unread bytes would make the kernel
// answer them with a reset.
inline constexpr std::chrono::milliseconds kCloseDrainWait{500};

// Bounds on the waits and sizes of one form post. Tests shorten them through
// the TIdHTTP constructor.
struct TClientLimits {
  // TCP connect plus TLS handshake; past it: "Socket Error # 10060\r\nConnection timed out.".
  std::chrono::milliseconds ConnectTimeout{15'000};
  // One wait for the socket after connecting; past it: "Read timed out."
  // while reading the reply, "Socket Error # 10060\r\nConnection timed out."
  // while sending the request (what Windows Sockets reports for a send time-out).
  std::chrono::milliseconds ReadWait{30'000};
  // The whole form post from its start; past it: "Read timed out." while
  // reading the reply, the connect time-out text while connecting or
  // sending.
  std::chrono::milliseconds ExchangeDeadline{60'000};
  std::size_t MaxReply = kMaxReplyBody;
  std::size_t MaxHeaderBytes = kMaxReplyHeaderBytes;
};

}  // namespace merrowin::validation
