#include "records/ResendIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

std::optional<std::string> TResendIndex::Note(const std::string& key, std::string_view received) {
  const std::lock_guard lock(mutex_);
  const auto [it, inserted] = first_.try_emplace(key, received);
  if (inserted) return std::nullopt;
  return it->second;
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
    if (auto key = ResendKey(record->Params)) first_.try_emplace(std::move(*key), std::move(record->Received));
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
  return first_.size();
}

}  // namespace merrowin::records
