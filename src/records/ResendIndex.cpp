/*
 * Ties a repeated notification to the `received` time of the first one with its key. ResendKey
 * makes the key from parameters, DigestOf shortens it, and NoteLocked looks it up or stores it.
 * Note and SeedFromFile both take the mutex before they reach NoteLocked. The ring holds the
 * entries and the order of eviction, the map finds a digest's slot, and the two must change
 * together.
 */
#include "records/ResendIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "common/Posix.h"
#include "records/RecordFile.h"
#include "records/RecordLine.h"

namespace merrowin::records {

std::optional<std::string> ResendKey(std::span<const TParam> params) {
  if (const std::string* track = FirstValue(params, "ipn_track_id"); track != nullptr && !track->empty()) {
    return "ipn_track_id\n" + *track;
  }
  std::string key = "txn\n";
  bool any = false;
  // For txn_id "AB1", no payment_status and an empty txn_type the lines after "txn" are "3:AB1",
  // "-" and "0:".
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
  // A repeat does not move its entry, so eviction goes by first arrival, not by last use.
  if (const auto it = slots_.find(digest); it != slots_.end()) {
    const TEntry& e = ring_[it->second];
    return std::string(e.Received.data(), e.ReceivedSize);
  }
  // This bound keeps the memcpy below inside the entry's array.
  if (received.size() > kMaxReceivedBytes) return std::nullopt;
  TEntry entry;
  entry.Digest = digest;
  entry.ReceivedSize = static_cast<std::uint8_t>(received.size());
  std::memcpy(entry.Received.data(), received.data(), received.size());
  std::size_t slot = ring_.size();
  if (ring_.size() < capacity_) {
    ring_.push_back(entry);
  } else {
    // With capacity 3 the slots are refilled in the order 0, 1, 2, 0. The old digest must leave
    // the map before its slot is overwritten, or it would lead to the new entry's time.
    slot = next_;
    slots_.erase(ring_[slot].Digest);
    ring_[slot] = entry;
    next_ = (next_ + 1) % capacity_;
  }
  slots_.emplace(digest, static_cast<std::uint32_t>(slot));
  return std::nullopt;
}

common::TResult<std::size_t> TResendIndex::SeedFromFile(const std::string& path) {
  TRecordLineWants wants;
  wants.Request = false;
  wants.Outcome = false;
  wants.ParamNames = std::span<const std::string_view>(kResendParamNames);
  auto reader = TRecordFileReader::Open(path, wants);
  if (!reader) {
    // A file not there yet is an empty one.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::size_t{0};
    return common::Fail(reader.Error());
  }
  // The reader looks at each byte once, so one huge line costs its length,
  // not its square.
  std::size_t n = 0;
  // Held for the whole file, so a Note from another thread waits until the seeding ends.
  const std::lock_guard lock(mutex_);
  while (auto line = reader->Next()) {
    if (line->Record.OddParams) continue;
    // Counts records, not keys: one without a key or with a repeated key counts too.
    ++n;
    if (const auto key = ResendKey(line->Record.Params)) NoteLocked(DigestOf(*key), line->Record.Received);
  }
  if (!reader->ReadError().empty()) return common::Fail(reader->ReadError());
  return n;
}

std::size_t TResendIndex::Size() const {
  const std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace merrowin::records
