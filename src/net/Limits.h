// Every bound a client connection puts on a reply and on its own waits: one
// definition each. TClientLimits (the settings of one exchange, which tests
// shorten) and TReplyLimits (the reply reader) take their defaults from here.
#pragma once

#include <chrono>
#include <cstddef>

namespace merrowin::net {

// A status, header or chunk-size line longer than this: "Max line length exceeded.".
inline constexpr std::size_t kMaxReplyLine = 16384;
// Reply body bytes (chunked framing bytes included); more: "Reply too large.".
inline constexpr std::size_t kMaxReplyBody = std::size_t{1} << 20;
// All status and header lines of one exchange; more: "Reply too large.".
inline constexpr std::size_t kMaxReplyHeaderBytes = std::size_t{1} << 20;

// At closing, how long the client reads what the peer still sends (its own
// close_notify, its FIN) after shutting down its sending side, never past
// the exchange's deadline: closing over unread bytes would make the kernel
// answer them with a reset.
inline constexpr std::chrono::milliseconds kCloseDrainWait{500};

// How long the addresses a name's look-up gave are used again before the
// name is looked up anew, and how many names are kept. A look-up of the
// endpoint's name cost more than a tenth of what the rest of a validation
// costs the client (bench/README.md, "The name looked up once"); a name whose
// addresses all failed to connect is looked up again at the next connection.
inline constexpr std::chrono::seconds kLookUpKeptFor{5};
inline constexpr std::size_t kLookUpsKept = 64;

// Bounds on the waits and sizes of one exchange (a form post, a forward, a
// replay): the only knob of each wait. Tests shorten them.
struct TClientLimits {
  // TCP connect plus TLS handshake; past it: "Socket Error # 10060\r\nConnection timed out.".
  std::chrono::milliseconds ConnectTimeout{15'000};
  // One wait for the socket after connecting; past it: "Read timed out."
  // while reading the reply, "Socket Error # 10060\r\nConnection timed out."
  // while sending the request (what Windows Sockets reports for a send time-out).
  std::chrono::milliseconds ReadWait{30'000};
  // The whole exchange from its start; past it: "Read timed out." while
  // reading the reply, the connect time-out text while connecting or
  // sending.
  std::chrono::milliseconds ExchangeDeadline{60'000};
  std::size_t MaxReply = kMaxReplyBody;
  std::size_t MaxHeaderBytes = kMaxReplyHeaderBytes;
};

}  // namespace merrowin::net
