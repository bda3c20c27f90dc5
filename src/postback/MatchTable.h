// The notifications a postback may answer: those Merrowin forwarded, kept
// for a bounded time, number and size (Limits.h), and the matching of a
// postback with one of them. Thread-safe: handlers note and match at once.
// Pure of sockets; the caller gives the clock's readings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "postback/Differences.h"
#include "postback/Limits.h"

namespace merrowin::postback {

using TClock = std::chrono::steady_clock;

struct TNotedNotification {
  std::string Body;      // as received and forwarded
  std::string Received;  // its record's `received`
  // Read from the body per its charset (UTF-8); nothing when absent.
  std::optional<std::string> IpnTrackId;
  std::optional<std::string> TxnId;
  std::optional<std::string> PaymentStatus;
  // What the service answered Merrowin's own validation of it; nothing when
  // that validation failed.
  std::optional<std::string> Answer;
  TClock::time_point NotedAt;  // when it was forwarded
};

enum class TMatchedBy { None, ExactBytes, IpnTrackId, TxnIdAndStatus };

struct TPostbackVerdict {
  TMatchedBy MatchedBy = TMatchedBy::None;
  std::shared_ptr<const TNotedNotification> Of;  // null when none matched
  // Exact only when matched by its bytes; the differences when matched
  // otherwise; empty when none matched.
  TComparison Comparison;
  // The postback's own txn_id, read per its charset.
  std::optional<std::string> PostbackTxnId;
  bool Verified = false;  // the answer: VERIFIED, else INVALID
};

struct TMatchLimits {
  TClock::duration For = kMatchableFor;
  std::size_t Count = kMatchableCount;
  std::size_t BodyBytes = kMatchableBodyBytes;
};

class TMatchTable {
 public:
  explicit TMatchTable(TMatchLimits limits = {});

  // Keeps a forwarded notification matchable (reading its ids from the
  // body), then drops the oldest beyond any bound; a body larger than the
  // byte bound alone is never kept.
  void Note(std::string body, std::string received, std::optional<std::string> answer, TClock::time_point now);

  // Matches a postback: by exact bytes, then by ipn_track_id, then by txn_id
  // with payment_status (the newest notification of each key wins). An
  // exact postback gets the service's answer to its notification (VERIFIED
  // only when that was VERIFIED); any other, INVALID.
  TPostbackVerdict Match(std::string_view postback, TClock::time_point now);

  std::size_t Size() const;
  std::size_t BodyBytes() const;

 private:
  struct TEntry {
    std::shared_ptr<const TNotedNotification> N;
    std::uint64_t Seq = 0;
  };

  void PruneLocked(TClock::time_point now);
  template <typename TKey>
  std::shared_ptr<const TNotedNotification> FindLocked(const std::unordered_map<TKey, std::uint64_t>& index,
                                                       const TKey& key) const;

  const TMatchLimits limits_;
  mutable std::mutex mutex_;
  std::deque<TEntry> entries_;  // oldest first
  std::uint64_t nextSeq_ = 0;
  std::size_t bodyBytes_ = 0;
  // Each key to the newest entry that has it.
  // The body's key views the entry's own body (never a second copy of it).
  std::unordered_map<std::string_view, std::uint64_t> byBody_;
  std::unordered_map<std::string, std::uint64_t> byTrack_;
  std::unordered_map<std::string, std::uint64_t> byTxn_;  // txn_id, NUL, payment_status
};

}  // namespace merrowin::postback
