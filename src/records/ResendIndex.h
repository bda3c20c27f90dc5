// Resend detection: the service resends a notification until it gets its
// 200, and its resends carry the same `ipn_track_id`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Result.h"
#include "records/FormDecoder.h"
#include "records/Limits.h"

namespace merrowin::records {

// What makes two notifications one: the first non-empty `ipn_track_id`;
// without one, the first values of `txn_id`, `payment_status` and
// `txn_type` (a missing one differs from an empty one) when at least one of
// them is there; with none of these, nothing (never a resend).
std::optional<std::string> ResendKey(std::span<const TParam> params);

// Key -> the `received` time of the first notification seen with it, shared
// by the handlers, which run at once. A key is kept as its digest (the first
// 128 bits of its SHA-256), never whole: a sender chooses the keys, up to
// the body limit each. Two keys with one digest would only mark a
// notification as a resend of the other (the record's `resend_of` and a
// hint; nothing is lost or refused); by chance that takes about 2^64 keys,
// far beyond the bound, and on purpose a SHA-256 collision. At most
// `capacity` keys are kept (kMaxResendKeys unless told); a new one then
// pushes out the oldest, so a resend of a long-gone notification is simply
// not marked.
class TResendIndex {
 public:
  explicit TResendIndex(std::size_t capacity = kMaxResendKeys)
      : capacity_(std::clamp<std::size_t>(capacity, 1, UINT32_MAX)) {}

  // The `received` of the first notification with this key, or nothing when
  // this is the first (which is then remembered with `received`). A
  // `received` longer than kMaxReceivedBytes is not remembered.
  std::optional<std::string> Note(std::string_view key, std::string_view received);

  // Seeds from the record file at `path`, which may not exist yet, line by
  // line, within the same bound (a long file leaves its latest keys); a
  // torn or foreign line is skipped. The number of records read, or the
  // reason when the file exists and cannot be read.
  common::TResult<std::size_t> SeedFromFile(const std::string& path);

  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  using TDigest = std::array<unsigned char, 16>;
  struct TDigestHash {
    std::size_t operator()(const TDigest& d) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);  // already uniform
      return h;
    }
  };
  struct TEntry {
    TDigest Digest{};
    std::uint8_t ReceivedSize = 0;
    std::array<char, kMaxReceivedBytes> Received{};
  };
  static TDigest DigestOf(std::string_view key);

  // Note of a key's digest, the caller holding the lock.
  std::optional<std::string> NoteLocked(const TDigest& digest, std::string_view received);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // The entries in the order they came, as a ring once full: next_ is the
  // oldest then, the one a new key replaces.
  std::vector<TEntry> ring_;
  std::size_t next_ = 0;
  std::unordered_map<TDigest, std::uint32_t, TDigestHash> slots_;  // digest -> its place in ring_
};

}  // namespace merrowin::records
