#include "postback/MatchTable.h"

#include <utility>

#include "common/Text.h"
#include "common/Utf8.h"
#include "records/Charset.h"
#include "records/FormDecoder.h"

namespace merrowin::postback {

namespace {

// The ids a postback is matched by, read per the body's charset as the
// record's params read them; only these values are converted, so noting a
// large body costs a split, not a conversion of all of it.
struct TIds {
  std::optional<std::string> Track;
  std::optional<std::string> Txn;
  std::optional<std::string> Status;
};

TIds ReadIds(std::string_view body) {
  const std::vector<records::TFormField> fields = records::SplitForm(body);
  const std::string* charset = nullptr;
  const std::string* track = nullptr;
  const std::string* txn = nullptr;
  const std::string* status = nullptr;
  for (const records::TFormField& f : fields) {
    if (charset == nullptr && common::EqualsNoCase(f.Name, "charset")) charset = &f.Value;
    if (track == nullptr && f.Name == "ipn_track_id") track = &f.Value;
    if (txn == nullptr && f.Name == "txn_id") txn = &f.Value;
    if (status == nullptr && f.Name == "payment_status") status = &f.Value;
  }
  TIds ids;
  if (track == nullptr && txn == nullptr && status == nullptr) return ids;
  std::optional<records::TCharsetConverter> converter;
  if (charset != nullptr) converter = records::TCharsetConverter::Open(*charset);
  if (!converter) converter = records::TCharsetConverter::Open(records::kDefaultCharset);
  const auto utf8 = [&converter](const std::string* value) -> std::optional<std::string> {
    if (value == nullptr) return std::nullopt;
    std::size_t replaced = 0;
    // Without the C library's charset modules, the nearest reading.
    return converter ? converter->ToUtf8(*value, &replaced) : common::Latin1ToUtf8(*value);
  };
  ids.Track = utf8(track);
  ids.Txn = utf8(txn);
  ids.Status = utf8(status);
  return ids;
}

std::optional<std::string> TxnKey(const std::optional<std::string>& txn, const std::optional<std::string>& status) {
  if (!txn || !status) return std::nullopt;
  std::string key = *txn;
  key.push_back('\0');
  key += *status;
  return key;
}

}  // namespace

TMatchTable::TMatchTable(TMatchLimits limits) : limits_(limits) {}

void TMatchTable::Note(std::string body, std::string received, std::optional<std::string> answer,
                       TClock::time_point now) {
  auto n = std::make_shared<TNotedNotification>();
  TIds ids = ReadIds(body);
  n->IpnTrackId = std::move(ids.Track);
  n->TxnId = std::move(ids.Txn);
  n->PaymentStatus = std::move(ids.Status);
  n->Body = std::move(body);
  n->Received = std::move(received);
  n->Answer = std::move(answer);
  n->NotedAt = now;

  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t seq = nextSeq_++;
  // Re-inserted, not assigned: the key must view the newest entry's body,
  // which outlives the older one's.
  byBody_.erase(std::string_view(n->Body));
  byBody_.emplace(std::string_view(n->Body), seq);
  if (n->IpnTrackId) byTrack_[*n->IpnTrackId] = seq;
  if (const auto key = TxnKey(n->TxnId, n->PaymentStatus)) byTxn_[*key] = seq;
  bodyBytes_ += n->Body.size();
  entries_.push_back({std::move(n), seq});
  PruneLocked(now);
}

void TMatchTable::PruneLocked(TClock::time_point now) {
  const auto eraseIfOwn = [](auto& index, const auto& key, std::uint64_t seq) {
    const auto it = index.find(key);
    if (it != index.end() && it->second == seq) index.erase(it);
  };
  while (!entries_.empty()) {
    const TEntry& oldest = entries_.front();
    const bool tooOld = now - oldest.N->NotedAt > limits_.For;
    if (!tooOld && entries_.size() <= limits_.Count && bodyBytes_ <= limits_.BodyBytes) break;
    eraseIfOwn(byBody_, std::string_view(oldest.N->Body), oldest.Seq);
    if (oldest.N->IpnTrackId) eraseIfOwn(byTrack_, *oldest.N->IpnTrackId, oldest.Seq);
    if (const auto key = TxnKey(oldest.N->TxnId, oldest.N->PaymentStatus)) eraseIfOwn(byTxn_, *key, oldest.Seq);
    bodyBytes_ -= oldest.N->Body.size();
    entries_.pop_front();
  }
}

template <typename TKey>
std::shared_ptr<const TNotedNotification> TMatchTable::FindLocked(const std::unordered_map<TKey, std::uint64_t>& index,
                                                                  const TKey& key) const {
  const auto it = index.find(key);
  if (it == index.end() || entries_.empty()) return nullptr;
  return entries_[static_cast<std::size_t>(it->second - entries_.front().Seq)].N;
}

TPostbackVerdict TMatchTable::Match(std::string_view postback, TClock::time_point now) {
  TPostbackVerdict v;
  // The two bodies the postback would be exact for.
  std::optional<std::string_view> withoutCmd[2];
  if (postback.size() > kCmdField.size()) {
    const std::size_t rest = postback.size() - kCmdField.size() - 1;
    if (postback.starts_with(kCmdField) && postback[kCmdField.size()] == '&') {
      withoutCmd[0] = postback.substr(kCmdField.size() + 1);
    }
    if (postback.ends_with(kCmdField) && postback[rest] == '&') withoutCmd[1] = postback.substr(0, rest);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    PruneLocked(now);
    for (const std::optional<std::string_view>& body : withoutCmd) {
      if (!body || v.Of) continue;
      if ((v.Of = FindLocked(byBody_, *body))) v.MatchedBy = TMatchedBy::ExactBytes;
    }
  }
  // The ids are read only when the bytes found nothing (decoding them per
  // the charset costs more than the exact lookup), outside the lock.
  if (!v.Of) {
    TIds ids = ReadIds(postback);
    const std::optional<std::string>& track = ids.Track;
    v.PostbackTxnId = ids.Txn;
    const std::optional<std::string> txnKey = TxnKey(ids.Txn, ids.Status);
    const std::lock_guard<std::mutex> lock(mutex_);
    PruneLocked(now);
    if (track && (v.Of = FindLocked(byTrack_, *track))) v.MatchedBy = TMatchedBy::IpnTrackId;
    if (!v.Of && txnKey && (v.Of = FindLocked(byTxn_, *txnKey))) v.MatchedBy = TMatchedBy::TxnIdAndStatus;
  } else {
    v.PostbackTxnId = v.Of->TxnId;  // the same bytes: the notification's own, already read
  }
  // The comparison runs outside the lock: the entry is shared and immutable.
  if (v.MatchedBy == TMatchedBy::ExactBytes) {
    v.Comparison.Exact = true;
    v.Verified = v.Of->Answer && *v.Of->Answer == "VERIFIED";
  } else if (v.Of) {
    v.Comparison = FindDifferences(v.Of->Body, postback);
  }
  return v;
}

std::size_t TMatchTable::Size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::size_t TMatchTable::BodyBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bodyBytes_;
}

}  // namespace merrowin::postback
