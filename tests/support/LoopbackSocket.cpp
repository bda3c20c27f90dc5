/*
 * Creates the sockets that test servers and tests start from, and hands each back as a raw
 * descriptor the caller must close. The listening helpers share one sequence: create, bind to port
 * 0, listen, then ask the system which port it gave. When a step they check fails, they close the
 * descriptor before throwing, so the caller has nothing to clean up.
 */
#include "support/LoopbackSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace merrowin::testsupport {

namespace {
// Address and port go in network byte order, hence htonl and htons.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}
}  // namespace

// Connections complete in the kernel's queue once listen succeeds, so a client can connect before
// the caller first accepts.
int ListenOnLoopback(int backlog, std::uint16_t* port, const char* who) {
  const std::string name(who);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(name + ": socket");
  // Set before bind, because the option affects whether bind accepts an address with old
  // connections still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(name + ": bind/listen");
  }
  // Port 0 was only a request; getsockname overwrites sin with the bound address, and the real
  // port is read from there.
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

int ListenOnLoopback6(int backlog, std::uint16_t* port, const char* who) {
  const std::string name(who);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(name + ": socket");
  // Used for two options, both set before bind. IPV6_V6ONLY keeps the socket to IPv6 and cannot be
  // changed once it is bound.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sin{};
  sin.sin6_family = AF_INET6;
  sin.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(name + ": bind/listen on ::1");
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin6_port);
  return fd;
}

// Nothing here accepts; the socket exists to occupy the port, which stays taken until the caller
// closes the descriptor.
int HoldAnyAddressPort(std::uint16_t* port, const char* who) {
  const std::string name(who);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(name + ": socket");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    throw std::runtime_error(name + ": bind/listen on every address");
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

int ConnectNonBlocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("ConnectNonBlocking: socket");
  const sockaddr_in sin = Loopback(port);
  // EINPROGRESS is the normal answer of a non-blocking connect that has begun. The outcome comes
  // later, when the descriptor turns writable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    throw std::runtime_error("ConnectNonBlocking: connect");
  }
  return fd;
}

void ResetOnClose(int fd) {
  // Lingering on with a time of zero makes close drop unsent data and send RST instead of the
  // usual FIN. Set this just before the close, since a reply still queued would be lost.
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace merrowin::testsupport
