#include "relay/ReplayRecords.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/Posix.h"
#include "common/Text.h"
#include "common/Utf8.h"
#include "relay/RecordTime.h"
#include "relay/RelayUrl.h"
#include "net/RequestHead.h"

namespace merrowin::relay {
namespace {

using nlohmann::json;
using net::AppendHeader;
using net::OneLine;

bool IsToken(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The bytes of a string member, or nullopt when it is missing, not a string
// or not in the byte mapping.
std::optional<std::string> BytesOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return common::Utf8ToLatin1(it->get_ref<const std::string&>());
}

// The first [name, value] pair of that name (compared as given, or in any
// case), as bytes. Pairs of another shape are passed over.
std::optional<std::string> FirstPair(const json& object, const char* key, std::string_view name, bool anyCase) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    const auto& n = pair[0].get_ref<const std::string&>();
    if (anyCase ? common::EqualsNoCase(n, name) : n == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

std::optional<TReplayRecord> ParseLine(std::string_view line) {
  const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  TReplayRecord r;
  auto received = BytesOf(j, "received");
  auto method = BytesOf(j, "method");
  auto target = BytesOf(j, "target");
  auto body = BytesOf(j, "body");
  if (!received || !method || !target || !body) return std::nullopt;
  const auto ms = ParseRecordTime(*received);
  if (!ms || method->empty() || !IsToken(*method) || !IsToken(*target)) return std::nullopt;
  r.Received = std::move(*received);
  r.ReceivedMs = *ms;
  r.Method = std::move(*method);
  r.Target = target->empty() ? "/" : std::move(*target);
  r.Body = std::move(*body);
  if (auto ct = FirstPair(j, "headers", "Content-Type", true)) {
    auto bytes = common::Utf8ToLatin1(*ct);
    if (!bytes) return std::nullopt;
    r.ContentType = std::move(*bytes);
  }
  // Parameters are decoded text (UTF-8), not mapped bytes: kept as they are.
  r.TxnId = FirstPair(j, "params", "txn_id", false);
  return r;
}

}  // namespace

TRecordFile ParseRecordLines(std::string_view text) {
  TRecordFile file;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::TrimBlanks(line).empty()) continue;
    ++number;
    if (auto r = ParseLine(line)) {
      r->Number = number;
      file.Records.push_back(std::move(*r));
    } else {
      ++file.SkippedLines;
    }
  }
  return file;
}

std::string SkippedLinesNote(std::string_view file, std::size_t skipped) {
  if (skipped == 0) return {};
  return std::string(file) + ": " + std::to_string(skipped) + (skipped == 1 ? " line is not a record and was skipped"
                                                                            : " lines are not records and were skipped");
}

std::optional<TRecordFile> ReadRecordFile(const std::filesystem::path& file, std::string* why) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    if (why != nullptr) *why = common::ErrnoText(EISDIR);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (why != nullptr) *why = common::ErrnoText(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (why != nullptr) *why = common::ErrnoText(errno);
    return std::nullopt;
  }
  return ParseRecordLines(text.str());
}

std::optional<std::vector<std::size_t>> ParsePickList(std::string_view text, std::string* why) {
  std::vector<std::size_t> picks;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty() || !std::all_of(item.begin(), item.end(), common::IsDigit)) {
      if (why != nullptr) *why = "not a list of record numbers: " + std::string(item.empty() ? "(empty)" : item);
      return std::nullopt;
    }
    std::size_t n = 0;
    if (std::from_chars(item.data(), item.data() + item.size(), n).ec != std::errc()) {
      if (why != nullptr) *why = "record number too large: " + std::string(item);
      return std::nullopt;
    }
    if (n == 0) {
      if (why != nullptr) *why = "records are counted from 1";
      return std::nullopt;
    }
    picks.push_back(n);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return picks;
}

std::vector<const TReplayRecord*> Select(const TRecordFile& file, const TSelection& selection) {
  std::vector<const TReplayRecord*> kept;
  for (const auto& r : file.Records) {
    if (!selection.Picks.empty() &&
        std::find(selection.Picks.begin(), selection.Picks.end(), r.Number) == selection.Picks.end()) {
      continue;
    }
    if (selection.SinceMs && r.ReceivedMs < *selection.SinceMs) continue;
    if (selection.TxnId && r.TxnId != selection.TxnId) continue;
    kept.push_back(&r);
  }
  return kept;
}

std::string BuildReplayRequest(const TReplayRecord& record, const TRelayUrl& to) {
  std::string out;
  out.reserve(record.Body.size() + 256);
  net::AppendRequestLine(out, record.Method, to.HasOwnTarget ? to.Target : record.Target, "HTTP/1.1");
  AppendHeader(out, "Host", to.HostHeader);
  if (!record.ContentType.empty()) AppendHeader(out, "Content-Type", OneLine(record.ContentType));
  if (net::SendsContentLength(record.Method, record.Body.size())) {
    AppendHeader(out, "Content-Length", std::to_string(record.Body.size()));
  }
  AppendHeader(out, "Connection", "close");
  net::EndHead(out);
  out += record.Body;
  return out;
}

}  // namespace merrowin::relay
