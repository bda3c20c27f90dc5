// A name's addresses kept for a while: given back with the port asked for,
// never past their time or for the other families, and a full store makes
// room by dropping what expired, then the oldest.
#include "net/KeptLookUps.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace merrowin::net {
namespace {

using namespace std::chrono_literals;
using TTime = TKeptLookUps::TTime;

const TTime kT0{std::chrono::hours(1)};

TAddress Literal(const std::string& ip) { return *AddressOfLiteral(ip, 0, TFamilies::Any); }

// "address port" of each, in order; "none" when nothing was found.
std::string Shown(const std::optional<std::vector<TAddress>>& found) {
  if (!found) return "none";
  std::string out;
  for (const TAddress& a : *found) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (a.Storage.ss_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, &a.Storage, sizeof v4);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else {
      sockaddr_in6 v6{};
      std::memcpy(&v6, &a.Storage, sizeof v6);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    out += (out.empty() ? "" : ", ") + std::string(text) + " " + std::to_string(port);
  }
  return out;
}

TEST(KeptLookUps, GivesBackWhatWasKeptWithThePortAskedForUntilItsTimeIsUp) {
  TKeptLookUps kept(5s, 8);
  kept.Keep("endpoint.test", TFamilies::Any, {Literal("::1"), Literal("127.0.0.1")}, kT0);
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::Any, 443, kT0)), "::1 443, 127.0.0.1 443");
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::Any, 8080, kT0 + 4999ms)), "::1 8080, 127.0.0.1 8080");
  // Another set of families is another look-up, and so is another name.
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::IPv4, 443, kT0)), "none");
  EXPECT_EQ(Shown(kept.Find("other.test", TFamilies::Any, 443, kT0)), "none");
  // Kept for five seconds, not one moment more; a clock that went back
  // does not make the entry last longer.
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::Any, 443, kT0 + 5s)), "none");
  kept.Keep("endpoint.test", TFamilies::Any, {Literal("127.0.0.2")}, kT0);
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::Any, 1, kT0 - 1ms)), "none");
}

TEST(KeptLookUps, AKeepReplacesAForgetRemovesAndNothingIsKeptOfAnEmptyLookUp) {
  TKeptLookUps kept(5s, 8);
  kept.Keep("endpoint.test", TFamilies::IPv4, {Literal("127.0.0.1")}, kT0);
  kept.Keep("endpoint.test", TFamilies::IPv4, {Literal("127.0.0.2")}, kT0 + 4s);
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::IPv4, 80, kT0 + 8s)), "127.0.0.2 80");
  kept.Forget("endpoint.test", TFamilies::IPv4);
  EXPECT_EQ(Shown(kept.Find("endpoint.test", TFamilies::IPv4, 80, kT0 + 4s)), "none");
  kept.Keep("empty.test", TFamilies::IPv4, {}, kT0);
  EXPECT_EQ(Shown(kept.Find("empty.test", TFamilies::IPv4, 80, kT0)), "none");
}

TEST(KeptLookUps, AFullStoreDropsTheExpiredFirstThenTheOldest) {
  TKeptLookUps kept(5s, 3);
  kept.Keep("a.test", TFamilies::IPv4, {Literal("127.0.0.1")}, kT0);  // expired by kT0 + 6s
  kept.Keep("b.test", TFamilies::IPv4, {Literal("127.0.0.2")}, kT0 + 2s);
  kept.Keep("c.test", TFamilies::IPv4, {Literal("127.0.0.3")}, kT0 + 3s);
  kept.Keep("d.test", TFamilies::IPv4, {Literal("127.0.0.4")}, kT0 + 6s);      // a.test makes room
  kept.Keep("e.test", TFamilies::IPv4, {Literal("127.0.0.5")}, kT0 + 6500ms);  // b.test, the oldest
  const TTime now = kT0 + 6500ms;
  EXPECT_EQ(Shown(kept.Find("b.test", TFamilies::IPv4, 1, now)), "none");
  EXPECT_EQ(Shown(kept.Find("c.test", TFamilies::IPv4, 1, now)), "127.0.0.3 1");
  EXPECT_EQ(Shown(kept.Find("d.test", TFamilies::IPv4, 1, now)), "127.0.0.4 1");
  EXPECT_EQ(Shown(kept.Find("e.test", TFamilies::IPv4, 1, now)), "127.0.0.5 1");
  // Keeping a name that is already there again makes no room.
  kept.Keep("c.test", TFamilies::IPv4, {Literal("127.0.0.6")}, now);
  EXPECT_EQ(Shown(kept.Find("d.test", TFamilies::IPv4, 1, now)), "127.0.0.4 1");
  EXPECT_EQ(Shown(kept.Find("c.test", TFamilies::IPv4, 1, now)), "127.0.0.6 1");
}

}  // namespace
}  // namespace merrowin::net
