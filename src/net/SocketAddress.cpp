/*
 * Builds a sockaddr_in or sockaddr_in6 locally and copies it into the generic storage, with Length
 * set to the size of that structure rather than of the storage. AddressOfLiteral() parses text,
 * while AddressOf() copies a given address and replaces its port.
 */
#include "net/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace merrowin::net {

std::optional<TAddress> AddressOfLiteral(const std::string& host, int port, TFamilies families) {
  TAddress out;
  // The cast keeps the low 16 bits, so port has to be in 0..65535 on entry.
  const auto netPort = htons(static_cast<std::uint16_t>(port));
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = netPort;
    std::memcpy(&out.Storage, &v4, sizeof v4);
    out.Length = sizeof v4;
    return out;
  }
  if (families != TFamilies::Any) return std::nullopt;
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = netPort;
  std::memcpy(&out.Storage, &v6, sizeof v6);
  out.Length = sizeof v6;
  return out;
}

std::optional<TAddress> AddressOf(const sockaddr* addr, socklen_t length, int port) {
  const auto netPort = htons(static_cast<std::uint16_t>(port));
  TAddress out;
  // The length is checked before the copy, so memcpy does not read past the length the caller
  // gave.
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, addr, sizeof v4);
    v4.sin_port = netPort;
    std::memcpy(&out.Storage, &v4, sizeof v4);
    out.Length = sizeof v4;
    return out;
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    // Copying the whole structure keeps the scope id, which a link-local address needs.
    std::memcpy(&v6, addr, sizeof v6);
    v6.sin6_port = netPort;
    std::memcpy(&out.Storage, &v6, sizeof v6);
    out.Length = sizeof v6;
    return out;
  }
  return std::nullopt;
}

}  // namespace merrowin::net
