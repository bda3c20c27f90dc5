/*
 * Remembers recent look-ups in a map keyed by host and address families, guarded by one mutex.
 * Resolve asks Find first and calls Keep after a fresh look-up; Connect calls Forget when
 * connecting fails. Callers pass the time in.
 */
#include "net/KeptLookUps.h"

#include <algorithm>

namespace merrowin::net {

// At least 1, so that a full map in Keep has an entry to evict: erasing end() would be undefined.
TKeptLookUps::TKeptLookUps(std::chrono::steady_clock::duration keptFor, std::size_t capacity)
    : keptFor_(keptFor), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<std::vector<TAddress>> TKeptLookUps::Find(const std::string& host, TFamilies families, int port,
                                                        TTime now) {
  std::vector<TAddress> out;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(TKey{host, families});
    if (it == entries_.end()) return std::nullopt;
    // With 5 s, an entry kept at 10 s is dropped from 15 s on.
    if (now - it->second.KeptAt >= keptFor_ || now < it->second.KeptAt) {
      entries_.erase(it);
      return std::nullopt;
    }
    out = it->second.Addresses;
  }
  // The key has no port, so the port is set on the copy, outside the lock.
  for (TAddress& a : out) {
    if (auto withPort = AddressOf(reinterpret_cast<const sockaddr*>(&a.Storage), a.Length, port)) a = *withPort;
  }
  return out;
}

void TKeptLookUps::Keep(const std::string& host, TFamilies families, std::vector<TAddress> addresses, TTime now) {
  if (addresses.empty()) return;
  std::lock_guard lock(mutex_);
  TKey key{host, families};
  // Replacing a name already kept evicts nothing.
  if (entries_.size() >= capacity_ && entries_.find(key) == entries_.end()) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.KeptAt >= keptFor_; });
    if (entries_.size() >= capacity_) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const auto& a, const auto& b) { return a.second.KeptAt < b.second.KeptAt; }));
    }
  }
  entries_[std::move(key)] = TEntry{std::move(addresses), now};
}

void TKeptLookUps::Forget(const std::string& host, TFamilies families) {
  std::lock_guard lock(mutex_);
  entries_.erase(TKey{host, families});
}

TKeptLookUps& KeptLookUps() {
  // Never destroyed: connection threads may still connect while the process
  // ends.
  static auto* kept = new TKeptLookUps;
  return *kept;
}

}  // namespace merrowin::net
