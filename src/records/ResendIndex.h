// Resend detection: the service resends a notification until it gets its
// 200, and its resends carry the same `ipn_track_id`.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/FormDecoder.h"

namespace merrowin::records {

// What makes two notifications one: the first non-empty `ipn_track_id`;
// without one, the first values of `txn_id`, `payment_status` and
// `txn_type` (a missing one differs from an empty one) when at least one of
// them is there; with none of these, nothing (never a resend).
std::optional<std::string> ResendKey(std::span<const TParam> params);

// Key -> the `received` time of the first notification seen with it, shared
// by the handlers, which run at once.
class TResendIndex {
 public:
  // The `received` of the first notification with this key, or nothing when
  // this is the first (which is then remembered with `received`).
  std::optional<std::string> Note(const std::string& key, std::string_view received);

  // Seeds from the record file at `path`, which may not exist yet, line by
  // line; a torn or foreign line is skipped. The number of records read goes
  // to *records when given. False with the reason in *why when it exists and cannot be
  // read.
  bool SeedFromFile(const std::string& path, std::size_t* records, std::string* why);

  std::size_t Size() const;

 private:
  // Seeds from the lines of a piece of the file's text; the caller holds
  // the lock.
  std::size_t SeedLocked(std::string_view fileText);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> first_;
};

}  // namespace merrowin::records
