// What the look-up of a name gave, kept for a few seconds, so that a burst
// of connections to one endpoint looks its name up once. Only a look-up that
// gave addresses is kept, and a name is forgotten when none of its addresses
// connects, so a failure is never repeated from memory. No look-up here: the
// caller does it and hands the addresses in.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/Limits.h"
#include "net/SocketAddress.h"

namespace merrowin::net {

class TKeptLookUps {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  explicit TKeptLookUps(std::chrono::steady_clock::duration keptFor = kLookUpKeptFor,
                        std::size_t capacity = kLookUpsKept);

  // The addresses kept for `host` and `families`, each with `port` set, when
  // they were kept less than keptFor before `now`; nullopt otherwise.
  std::optional<std::vector<TAddress>> Find(const std::string& host, TFamilies families, int port, TTime now);
  // Keeps `addresses` (not empty) as the look-up of `host` and `families` at
  // `now`. When `capacity` names are kept, the expired ones go first, then
  // the oldest.
  void Keep(const std::string& host, TFamilies families, std::vector<TAddress> addresses, TTime now);
  void Forget(const std::string& host, TFamilies families);

 private:
  struct TEntry {
    std::vector<TAddress> Addresses;
    TTime KeptAt;
  };
  using TKey = std::pair<std::string, TFamilies>;

  const std::chrono::steady_clock::duration keptFor_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::map<TKey, TEntry> entries_;
};

// The process's own, shared by every connection.
TKeptLookUps& KeptLookUps();

}  // namespace merrowin::net
