// Every bound the listener enforces, in one place. The defaults are the
// shipped values; tests shorten them through TIdHTTPServer::Limits.
#pragma once

#include <chrono>
#include <cstddef>

namespace merrowin::listener {

// Fixed by the request format; not settable.
inline constexpr std::size_t kMaxLineBytes = 16384;   // one line before its LF, a CR included
inline constexpr std::size_t kMaxHeaderLines = 1025;  // header lines after the request line

// What the request reader lets one request hold.
struct TRequestLimits {
  std::size_t MaxBody = 1 << 20;         // declared or received
  std::size_t MaxHeaderBytes = 1 << 20;  // header lines after the request line, terminators included
};

// Bounds on each connection and on the listener as a whole.
struct TListenerLimits {
  TRequestLimits Request;
  std::chrono::milliseconds RequestDeadline{60'000};  // whole request, from accept
  std::chrono::milliseconds IdleWait{30'000};         // one wait for request bytes
  std::chrono::milliseconds WriteWait{30'000};        // one wait to send reply bytes
  std::size_t MaxConnections = 512;                   // served at once; one more is closed at once
  // Body bytes all connections hold at once, from before a body is read
  // until its handler has returned: a declared length is taken whole before
  // its first byte is read, a body read to the close a read at a time. A
  // body that would pass it waits for room within RequestDeadline, reading
  // nothing meanwhile (its bytes stay with the sender); one larger than the
  // whole bound is dropped at once.
  std::size_t MaxBodyBytesHeld = std::size_t{64} << 20;
  // Once the bodies held at once have come to this much and all have gone,
  // the memory the allocator keeps free is given back to the system.
  std::size_t GiveBackAfterBodyBytes = std::size_t{8} << 20;
  // Each connection thread's stack (four times this under a sanitizer). A
  // full validation, TLS handshake, certificate checks and the first loading
  // of the trusted roots included, uses less than half of it (the
  // ListenerStack test holds this; bench/README.md, "Connection thread
  // stacks", gives the figure).
  std::size_t ThreadStackSize = 256 * 1024;
};

}  // namespace merrowin::listener
