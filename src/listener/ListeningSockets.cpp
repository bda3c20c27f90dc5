/*
 * Opens the sockets for one listener start: IPv4 first, then IPv6 on the number IPv4 really got,
 * so both families share one port. OpenListening hands a failure back as a value instead of
 * throwing, which lets the constructor close what it holds and then choose between IPv4 alone,
 * another pair, or an exception. A descriptor of -1 means there is no socket, and Close depends on
 * that.
 */
#include "listener/ListeningSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Posix.h"
#include "listener/IdHTTPServer.h"

namespace merrowin::listener {

namespace {

// With port 0, how many pairs are tried when the number the system gave
// IPv4 is already taken on IPv6 alone.
constexpr int kPortZeroAttempts = 8;

// Carries errno out of OpenListening, copied before close() can overwrite it; AtBind selects the
// exception type and text.
struct TSocketFailure {
  int Errno = 0;
  bool AtBind = false;  // bind or listen failed (else the socket or its options)
};

[[noreturn]] void Throw(const TSocketFailure& failure) {
  if (failure.AtBind) throw EIdCouldNotBindSocket(BindErrorText(failure.Errno));
  throw EIdSocketCreateError(SocketCreateErrorText(failure.Errno));
}

// A socket of `family` bound to `port` on every address and listening, or -1
// with *failure set.
int OpenListening(int family, std::uint16_t port, int backlog, TSocketFailure* failure) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = {errno, false};
    return -1;
  }
  const int one = 1;
  // IPV6_V6ONLY keeps the IPv6 wildcard socket off the IPv4 side of the port, which this
  // listener's own IPv4 socket already holds; without it the second bind could fail with
  // EADDRINUSE.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)) {
    *failure = {errno, false};
    ::close(fd);
    return -1;
  }
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, backlog) != 0) {
    *failure = {errno, true};
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string BindErrorText(int errnum) {
  if (errnum == EACCES) return "Could not bind socket. Permission denied.";
  return "Could not bind socket. Address and port are already in use.";
}

std::string SocketCreateErrorText(int errnum) {
  return "Socket Error # " + std::to_string(errnum) + "\r\n" + common::ErrnoText(errnum);
}

TListeningSockets::TListeningSockets(std::uint16_t port, int backlog) {
  for (int attempt = 1;; ++attempt) {
    TSocketFailure failure;
    ipv4_ = OpenListening(AF_INET, port, backlog, &failure);
    if (ipv4_ < 0) Throw(failure);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(ipv4_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      failure = {errno, false};
      // The destructor does not run when a constructor throws, so the socket has to be closed
      // here.
      Close();
      Throw(failure);
    }
    // For port 0 this is the number the system picked, and the IPv6 socket must ask for exactly
    // that one.
    port_ = ntohs(bound.sin_port);

    ipv6_ = OpenListening(AF_INET6, port_, backlog, &failure);
    if (ipv6_ >= 0) return;
    if (!failure.AtBind && failure.Errno == EAFNOSUPPORT) return;  // no IPv6 here: IPv4 only
    // Gives up the IPv4 socket as well: a retry needs a fresh number, and a throw must leave
    // nothing open.
    Close();
    const bool takenOnIPv6Only = failure.AtBind && failure.Errno == EADDRINUSE;
    // Only port 0 is retried, as a fixed port would meet the same conflict again; the eighth
    // failed pair throws.
    if (port != 0 || !takenOnIPv6Only || attempt == kPortZeroAttempts) Throw(failure);
  }
}

TListeningSockets::~TListeningSockets() { Close(); }

void TListeningSockets::Close() noexcept {
  if (ipv4_ >= 0) ::close(ipv4_);
  if (ipv6_ >= 0) ::close(ipv6_);
  ipv4_ = ipv6_ = -1;
  port_ = 0;
}

}  // namespace merrowin::listener
