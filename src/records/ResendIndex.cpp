#include "records/ResendIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>

#include "common/Posix.h"
#include "records/RecordScan.h"

namespace merrowin::records {

std::optional<std::string> ResendKey(std::span<const TParam> params) {
  if (const std::string* track = FirstValue(params, "ipn_track_id"); track != nullptr && !track->empty()) {
    return "ipn_track_id\n" + *track;
  }
  std::string key = "txn\n";
  bool any = false;
  for (std::string_view name : {"txn_id", "payment_status", "txn_type"}) {
    const std::string* v = FirstValue(params, name);
    any = any || v != nullptr;
    // Lengths keep the parts apart whatever they hold; "-" is a missing one.
    key += v == nullptr ? std::string("-") : std::to_string(v->size()) + ":" + *v;
    key += '\n';
  }
  if (!any) return std::nullopt;
  return key;
}

TResendIndex::TDigest TResendIndex::DigestOf(std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> full{};
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), full.data(), &size, EVP_sha256(), nullptr) != 1 || size < 16)
    throw std::runtime_error("cannot compute a SHA-256 digest");
  TDigest d;
  std::memcpy(d.data(), full.data(), d.size());
  return d;
}

std::optional<std::string> TResendIndex::Note(std::string_view key, std::string_view received) {
  const TDigest digest = DigestOf(key);  // outside the lock: a key may be a megabyte
  const std::lock_guard lock(mutex_);
  return NoteLocked(digest, received);
}

std::optional<std::string> TResendIndex::NoteLocked(const TDigest& digest, std::string_view received) {
  if (const auto it = slots_.find(digest); it != slots_.end()) {
    const TEntry& e = ring_[it->second];
    return std::string(e.Received.data(), e.ReceivedSize);
  }
  if (received.size() > kMaxReceivedBytes) return std::nullopt;
  TEntry entry;
  entry.Digest = digest;
  entry.ReceivedSize = static_cast<std::uint8_t>(received.size());
  std::memcpy(entry.Received.data(), received.data(), received.size());
  std::size_t slot = ring_.size();
  if (ring_.size() < capacity_) {
    ring_.push_back(entry);
  } else {
    slot = next_;
    slots_.erase(ring_[slot].Digest);
    ring_[slot] = entry;
    next_ = (next_ + 1) % capacity_;
  }
  slots_.emplace(digest, static_cast<std::uint32_t>(slot));
  return std::nullopt;
}

std::size_t TResendIndex::SeedLocked(std::string_view text) {
  std::size_t records = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    auto record = ScanRecordLine(line, {"ipn_track_id", "txn_id", "payment_status", "txn_type"});
    if (!record) continue;
    ++records;
    if (const auto key = ResendKey(record->Params)) NoteLocked(DigestOf(*key), record->Received);
  }
  return records;
}

bool TResendIndex::SeedFromFile(const std::string& path, std::size_t* records, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      if (records != nullptr) *records = 0;
      return true;
    }
    if (why != nullptr) *why = common::ErrnoText(errno);
    return false;
  }
  // Read in pieces that stay in the cache, each up to its last whole line;
  // reading it whole would cost more in copying than the scan takes.
  constexpr std::size_t kPiece = 1 << 20;
  std::string buffer;
  std::size_t n = 0;
  int err = 0;
  const std::lock_guard lock(mutex_);
  for (;;) {
    const std::size_t kept = buffer.size();
    buffer.resize(kept + kPiece);
    const ssize_t got = ::read(fd, buffer.data() + kept, kPiece);
    if (got < 0 && errno == EINTR) {
      buffer.resize(kept);
      continue;
    }
    if (got <= 0) {
      err = got < 0 ? errno : 0;
      buffer.resize(kept);
      break;
    }
    buffer.resize(kept + static_cast<std::size_t>(got));
    const std::size_t lastLf = buffer.rfind('\n');
    if (lastLf == std::string::npos) continue;
    n += SeedLocked(std::string_view(buffer).substr(0, lastLf + 1));
    buffer.erase(0, lastLf + 1);
  }
  ::close(fd);
  if (err != 0) {
    if (why != nullptr) *why = common::ErrnoText(err);
    return false;
  }
  n += SeedLocked(buffer);
  if (records != nullptr) *records = n;
  return true;
}

std::size_t TResendIndex::Size() const {
  const std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace merrowin::records
