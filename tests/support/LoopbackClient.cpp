/*
 * Wraps one TCP descriptor, with -1 meaning none, and classifies how the peer ended the
 * connection. Exchange strings the steps together for a single request: connect, send, perhaps
 * half-close, then read until an end or the deadline. Failures come back as return values rather
 * than exceptions, so a test can assert on them.
 */
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace merrowin::listener::test {

using Clock = std::chrono::steady_clock;

TLoopbackClient::~TLoopbackClient() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
TLoopbackClient::TLoopbackClient(TLoopbackClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

void TLoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// An earlier connection is closed first, so one object can be reused for several.
bool TLoopbackClient::Connect(uint16_t port, int family) {
  Close();
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    Close();
    return false;
  }
  return true;
}

// Success means the kernel took the bytes, not that the peer read them.
bool TLoopbackClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TLoopbackClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

TReceived TLoopbackClient::ReadToEnd(std::chrono::milliseconds timeout) {
  TReceived got;
  const auto start = Clock::now();
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it. With a
  // timeout of 5000 ms and data arriving after 1200 ms, the next poll gets about 3800 ms.
  const auto until = start + timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The cast drops fractions, so less than one millisecond left counts as a time-out. Bytes
    // received before it stay in the result.
    if (left.count() <= 0) {
      got.End = TEnd::Timeout;
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      got.End = TEnd::Timeout;
      break;
    }
    if (r < 0) {
      got.End = TEnd::Error;
      break;
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.Bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      got.End = TEnd::Eof;
      break;
    }
    if (errno == EINTR) continue;
    // A reset is kept apart from other errors because Closed() accepts it as an end made by the
    // peer.
    got.End = errno == ECONNRESET ? TEnd::Reset : TEnd::Error;
    break;
  }
  got.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return got;
}

TReceived Exchange(uint16_t port, std::string_view request, bool shutdownWrite, int family,
                   std::chrono::milliseconds timeout) {
  TLoopbackClient client;
  // A failed connect gives the default result: no bytes, TEnd::Error and zero elapsed time.
  if (!client.Connect(port, family)) return {};
  // The result is ignored on purpose of the read that follows: a server may answer or reset before
  // it has taken the whole request, and ReadToEnd reports which.
  client.Send(request);
  if (shutdownWrite) client.ShutdownWrite();
  return client.ReadToEnd(timeout);
}

TReceived Exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  return Exchange(static_cast<uint16_t>(port), request, false, AF_INET, timeout);
}

// The probe is a real connection, closed on return, so a server under test sees a client that
// sends nothing.
bool CanConnect(uint16_t port, int family) {
  TLoopbackClient client;
  return client.Connect(port, family);
}

bool HaveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is left at 0, so the system picks a free one and a port in use cannot make the answer
  // false.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace merrowin::listener::test
