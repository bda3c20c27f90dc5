// Addresses from literals: only what inet_pton reads is a literal, IPv6
// only when the caller takes it; a name is left to the look-up.
#include "net/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace merrowin::net {
namespace {

// The address as text and its port, or "" for none.
std::string Shown(const std::optional<TAddress>& a) {
  if (!a) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (a->Storage.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &a->Storage, sizeof v4);
    EXPECT_EQ(a->Length, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(v4.sin_port));
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, &a->Storage, sizeof v6);
  EXPECT_EQ(a->Length, sizeof v6);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "] " + std::to_string(ntohs(v6.sin6_port));
}

TEST(SocketAddress, LiteralTable) {
  struct TRow {
    const char* Rule;
    const char* Host;
    TFamilies Families;
    const char* Expected;
  };
  const TRow rows[] = {
      {"ipv4_literal", "127.0.0.1", TFamilies::IPv4, "127.0.0.1 8443"},
      {"ipv4_literal_with_any", "10.1.2.3", TFamilies::Any, "10.1.2.3 8443"},
      {"ipv6_literal_with_any", "::1", TFamilies::Any, "[::1] 8443"},
      {"ipv6_literal_ipv4_only_goes_to_the_look_up", "::1", TFamilies::IPv4, ""},
      {"mapped_ipv6", "::ffff:127.0.0.1", TFamilies::Any, "[::ffff:127.0.0.1] 8443"},
      {"name", "localhost", TFamilies::Any, ""},
      {"brackets_are_not_part_of_a_literal", "[::1]", TFamilies::Any, ""},
      {"short_dotted_form_is_a_name", "127.1", TFamilies::IPv4, ""},
      {"empty", "", TFamilies::Any, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Rule);
    EXPECT_EQ(Shown(AddressOfLiteral(row.Host, 8443, row.Families)), row.Expected);
  }
}

TEST(SocketAddress, CopiesWhatTheLookUpGaveWithThePort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(Shown(AddressOf(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, 80)), "127.0.0.1 80");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(Shown(AddressOf(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, 443)), "[::1] 443");
  // A length too short for its family is no address.
  EXPECT_FALSE(AddressOf(reinterpret_cast<const sockaddr*>(&v6), sizeof v4, 443));
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(AddressOf(&other, sizeof other, 1));
}

}  // namespace
}  // namespace merrowin::net
