// A socket address to connect to, and the pure steps that make one from a
// literal or from what getaddrinfo() gave. No look-up here.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace merrowin::net {

// Which address families a connection may use.
enum class TFamilies {
  IPv4,  // AF_INET only (the validation request)
  Any,   // AF_INET and AF_INET6 (forwards and replays)
};

struct TAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
};

// The address of a literal IPv4 address (or, with TFamilies::Any, an IPv6
// one, without brackets) read by inet_pton; nullopt for anything else.
std::optional<TAddress> AddressOfLiteral(const std::string& host, int port, TFamilies families);

// A copy of `addr` (AF_INET or AF_INET6) with `port` set; nullopt for
// another family or a length that does not fit.
std::optional<TAddress> AddressOf(const sockaddr* addr, socklen_t length, int port);

}  // namespace merrowin::net
