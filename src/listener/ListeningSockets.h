// The listening sockets of one start: IPv4 on every address, and IPv6 (IPv6
// only) on the same port number where the system has IPv6.
#pragma once

#include <cstdint>
#include <string>

namespace merrowin::listener {

// The start-failure texts, by errno. Bind: EACCES gives "Could not bind
// socket. Permission denied."; every other number "Could not bind socket.
// Address and port are already in use.".
std::string BindErrorText(int errnum);
// A socket that could not be created or set up: "Socket Error # <errnum>\r\n"
// followed by the C library's text.
std::string SocketCreateErrorText(int errnum);

class TListeningSockets {
 public:
  // Binds `port` (0: the system picks a number both families can take) and
  // listens with `backlog`. Throws EIdCouldNotBindSocket or
  // EIdSocketCreateError with the user-facing text; nothing stays open then.
  TListeningSockets(std::uint16_t port, int backlog);
  ~TListeningSockets();
  TListeningSockets(const TListeningSockets&) = delete;
  TListeningSockets& operator=(const TListeningSockets&) = delete;

  int IPv4() const { return ipv4_; }
  int IPv6() const { return ipv6_; }  // -1: no IPv6 here
  std::uint16_t Port() const { return port_; }

 private:
  void Close() noexcept;

  int ipv4_ = -1;
  int ipv6_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace merrowin::listener
