/*
 * Turns a parsed record line into a resend. ReplayRecordOf undoes the byte mapping and rejects
 * lines that cannot be sent, Selects applies the options to the result, and BuildReplayRequest
 * writes the bytes. The builder does not check method or target again, so its records should come
 * from ReplayRecordOf.
 */
#include "relay/ReplayRecords.h"

#include <algorithm>
#include <charconv>

#include "common/Text.h"
#include "common/Utf8.h"
#include "net/RequestHead.h"
#include "records/RecordTime.h"
#include "relay/RelayUrl.h"

namespace merrowin::relay {
namespace {

using net::AppendHeader;
using net::OneLine;

// True for an empty string too, and bytes from 0x80 up pass.
bool IsToken(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The bytes of a text field, or nullopt when it is missing or not in the
// byte mapping.
std::optional<std::string> BytesOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return common::Utf8ToLatin1(*text);
}

constexpr std::string_view kTxnIdOnly[] = {"txn_id"};

}  // namespace

records::TRecordLineWants ReplayWants() {
  records::TRecordLineWants wants;
  wants.Outcome = false;
  wants.ParamNames = kTxnIdOnly;
  return wants;
}

std::optional<TReplayRecord> ReplayRecordOf(const records::TNumberedRecord& line) {
  const records::TRecordLine& x = line.Record;
  auto received = common::Utf8ToLatin1(x.Received);
  auto method = BytesOf(x.Method);
  auto target = BytesOf(x.Target);
  auto body = BytesOf(x.Body);
  if (!received || !method || !target || !body) return std::nullopt;
  const auto ms = records::ParseRecordTime(*received);
  // An empty method is tested apart because IsToken accepts it; an empty target is let through and
  // becomes "/" below. A blank or line break in either would break up the request line.
  if (!ms || method->empty() || !IsToken(*method) || !IsToken(*target)) return std::nullopt;
  TReplayRecord r;
  r.Number = line.Number;
  r.Received = std::move(*received);
  r.ReceivedMs = *ms;
  r.Method = std::move(*method);
  r.Target = target->empty() ? "/" : std::move(*target);
  r.Body = std::move(*body);
  const auto ct = std::find_if(x.Headers.begin(), x.Headers.end(),
                               [](const records::TParam& h) { return common::EqualsNoCase(h.first, "Content-Type"); });
  if (ct != x.Headers.end()) {
    auto bytes = common::Utf8ToLatin1(ct->second);
    // A Content-Type outside the mapping drops the whole record, rather than resending the body
    // without its type.
    if (!bytes) return std::nullopt;
    r.ContentType = std::move(*bytes);
  }
  // Parameters are decoded text (UTF-8), not mapped bytes: kept as they are.
  if (const std::string* txn = records::FirstValue(x.Params, "txn_id")) r.TxnId = *txn;
  return r;
}

common::TResult<std::vector<std::size_t>> ParsePickList(std::string_view text) {
  std::vector<std::size_t> picks;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The digit test must come first: from_chars stops at the first other character and would read
    // "3x" as 3. A trailing comma, as in "1,", leaves an empty item and fails here.
    if (item.empty() || !std::all_of(item.begin(), item.end(), common::IsDigit))
      return common::Fail("not a list of record numbers: " + std::string(item.empty() ? "(empty)" : item));
    std::size_t n = 0;
    // With digits alone left, the remaining failure is a value out of range.
    if (std::from_chars(item.data(), item.data() + item.size(), n).ec != std::errc())
      return common::Fail("record number too large: " + std::string(item));
    if (n == 0) return common::Fail("records are counted from 1");
    picks.push_back(n);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return picks;
}

bool Selects(const TSelection& selection, const TReplayRecord& r) {
  if (!selection.Picks.empty() &&
      std::find(selection.Picks.begin(), selection.Picks.end(), r.Number) == selection.Picks.end()) {
    return false;
  }
  if (selection.SinceMs && r.ReceivedMs < *selection.SinceMs) return false;
  // A record without a txn_id never equals a given one, so it is left out.
  if (selection.TxnId && r.TxnId != selection.TxnId) return false;
  return true;
}

std::optional<std::size_t> LastSelectable(const TSelection& selection) {
  if (selection.Picks.empty()) return std::nullopt;
  // Picks of 7,2,7 give 7; the order typed does not matter.
  return *std::max_element(selection.Picks.begin(), selection.Picks.end());
}

std::string BuildReplayRequest(const TReplayRecord& record, const TRelayUrl& to) {
  std::string out;
  out.reserve(record.Body.size() + 256);
  net::AppendRequestLine(out, record.Method, to.HasOwnTarget ? to.Target : record.Target, "HTTP/1.1");
  AppendHeader(out, "Host", to.HostHeader);
  // Unlike method and target, this value was not checked for line breaks, so they are flattened
  // here.
  if (!record.ContentType.empty()) AppendHeader(out, "Content-Type", OneLine(record.ContentType));
  if (net::SendsContentLength(record.Method, record.Body.size())) {
    // Counts the bytes after the mapping was undone, which is what goes on the wire, not the
    // length of the recorded text.
    AppendHeader(out, "Content-Length", std::to_string(record.Body.size()));
  }
  AppendHeader(out, "Connection", "close");
  net::EndHead(out);
  out += record.Body;
  return out;
}

}  // namespace merrowin::relay
