#include "records/ResendIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/Posix.h"
#include "records/RecordScan.h"

namespace merrowin::records {
namespace {

const std::string* First(std::span<const TParam> params, std::string_view name) {
  for (const TParam& p : params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

// A file's whole text; false with errno when it cannot be read.
bool ReadWhole(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> ResendKey(std::span<const TParam> params) {
  if (const std::string* track = First(params, "ipn_track_id"); track != nullptr && !track->empty()) {
    return "ipn_track_id\n" + *track;
  }
  std::string key = "txn\n";
  bool any = false;
  for (std::string_view name : {"txn_id", "payment_status", "txn_type"}) {
    const std::string* v = First(params, name);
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

std::size_t TResendIndex::Seed(std::string_view text) {
  std::size_t records = 0;
  std::unordered_map<std::string, std::string> seen;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    const auto record = ScanRecordLine(line, {"ipn_track_id", "txn_id", "payment_status", "txn_type"});
    if (!record) continue;
    ++records;
    if (auto key = ResendKey(record->Params)) seen.try_emplace(std::move(*key), record->Received);
  }
  const std::lock_guard lock(mutex_);
  for (auto& [key, received] : seen) first_.try_emplace(key, std::move(received));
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
  std::string text;
  const bool ok = ReadWhole(fd, text);
  const int err = errno;
  ::close(fd);
  if (!ok) {
    if (why != nullptr) *why = common::ErrnoText(err);
    return false;
  }
  const std::size_t n = Seed(text);
  if (records != nullptr) *records = n;
  return true;
}

std::size_t TResendIndex::Size() const {
  const std::lock_guard lock(mutex_);
  return first_.size();
}

}  // namespace merrowin::records
