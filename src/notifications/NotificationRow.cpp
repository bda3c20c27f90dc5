#include "notifications/NotificationRow.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/Posix.h"
#include "common/Text.h"
#include "common/Utf8.h"
#include "notifications/Limits.h"
#include "records/Charset.h"

namespace merrowin::notifications {
namespace {

using nlohmann::json;

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A string member as it is (UTF-8), or empty.
std::string StringOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Text in the record's byte mapping, as the bytes; the text as it is should
// it not be in the mapping.
std::string MappedBytes(std::string text) {
  if (auto bytes = common::Utf8ToLatin1(text)) return std::move(*bytes);
  return text;
}

// A string member that holds bytes in the record's mapping, as the bytes.
std::string BytesOf(const json& object, const char* key) { return MappedBytes(StringOf(object, key)); }

std::optional<std::string> OptionalBytesOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return BytesOf(object, key);
}

// The first decoded parameter of that name.
std::string FirstParam(const json& params, std::string_view name) {
  if (!params.is_array()) return {};
  for (const auto& pair : params) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    if (pair[0].get_ref<const std::string&>() == name) return pair[1].get<std::string>();
  }
  return {};
}

void Verdict(const json& record, TNotificationRow& row) {
  const auto it = record.find("validation");
  if (it == record.end() || !it->is_object()) {
    row.Verdict = TVerdict::Failed;
    row.ValidationText = "no validation recorded";
    return;
  }
  const json& v = *it;
  if (const auto a = v.find("answer"); a != v.end() && a->is_string()) {
    row.ValidationText = common::TrimBlanks(a->get_ref<const std::string&>());
    if (row.ValidationText == "VERIFIED") {
      row.Verdict = TVerdict::Verified;
    } else if (row.ValidationText == "INVALID") {
      row.Verdict = TVerdict::Invalid;
    } else {
      row.Verdict = TVerdict::OtherAnswer;
    }
    return;
  }
  row.Verdict = TVerdict::Failed;
  row.ValidationText = StringOf(v, "error");
}

void Forward(const json& record, TNotificationRow& row) {
  const auto it = record.find("forward");
  if (it == record.end() || !it->is_object()) return;
  const json& f = *it;
  if (const auto s = f.find("status"); s != f.end() && s->is_number_integer()) {
    const auto code = s->get<std::int64_t>();
    row.Forward = code >= 200 && code < 300 ? TForwardState::Answered2xx : TForwardState::AnsweredOther;
    row.ForwardText = std::to_string(code);
    const std::string reason = StringOf(f, "reason");
    if (!reason.empty()) row.ForwardText += " " + reason;
    return;
  }
  row.Forward = TForwardState::Failed;
  row.ForwardText = "failed: " + StringOf(f, "error");
}

void AppendJsonValue(std::string& out, const char* name, const json& value) {
  out += name;
  out += ": ";
  if (value.is_string()) {
    out += MappedBytes(value.get<std::string>());
  } else {
    out += value.dump();
  }
  out += '\n';
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

common::TResult<TNotificationRow> RowFromRecordLine(std::string_view line, std::optional<std::uint64_t> fileOffset) {
  line = WithoutLineEnd(line);
  const json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return common::Fail("the line is not a JSON object");
  const auto received = record.find("received");
  if (received == record.end() || !received->is_string()) return common::Fail("the line has no time received");
  TNotificationRow row;
  row.Received = received->get<std::string>();
  row.Peer = StringOf(record, "peer");
  const auto params = record.find("params");
  const json& p = params != record.end() ? *params : json();
  row.TxnType = FirstParam(p, "txn_type");
  row.TxnId = FirstParam(p, "txn_id");
  row.PaymentStatus = FirstParam(p, "payment_status");
  row.Amount = FirstParam(p, "mc_gross");
  if (row.Amount.empty()) row.Amount = FirstParam(p, "payment_gross");
  row.Currency = FirstParam(p, "mc_currency");
  Verdict(record, row);
  Forward(record, row);
  if (const auto r = record.find("resend_of"); r != record.end() && r->is_string()) row.ResendOf = r->get<std::string>();
  row.LineBytes = line.size();
  row.FileOffset = fileOffset;
  if (line.size() > kMaxKeptLineBytes) {
    row.LineDropped = true;
    return row;
  }
  row.Line = std::string(line);
  // The body's JSON string is already the byte mapping in UTF-8.
  row.Haystack = FoldCase(StringOf(record, "body"));
  if (p.is_array()) {
    for (const auto& pair : p) {
      if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) continue;
      row.Haystack += '\n';
      row.Haystack += FoldCase(pair[1].get_ref<const std::string&>());
    }
  }
  return row;
}

std::string VerdictWord(TVerdict verdict, std::string_view text) {
  switch (verdict) {
    case TVerdict::Verified:
      return "VERIFIED";
    case TVerdict::Invalid:
      return "INVALID";
    case TVerdict::OtherAnswer:
      return std::string(text);
    case TVerdict::Failed:
      break;
  }
  return "Failed: " + std::string(text);
}

std::string ResendMark(const TNotificationRow& row) {
  if (row.ResendOf.empty()) return {};
  return "\u21BB " + row.ResendOf;
}

common::TResult<std::string> ReadLineAt(const std::filesystem::path& file, std::uint64_t offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::Fail(file.string() + ": " + common::ErrnoText(errno));
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  if (!in || !std::getline(in, line) || in.eof()) {
    return common::Fail(file.string() + ": no whole record line at byte " + std::to_string(offset));
  }
  return std::string(WithoutLineEnd(line));
}

common::TResult<TRecordDetail> DetailFromRecordLine(std::string_view line) {
  line = WithoutLineEnd(line);
  const json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return common::Fail("the line is not a JSON object");
  TRecordDetail d;
  d.Method = BytesOf(record, "method");
  d.Target = BytesOf(record, "target");
  d.RequestHead = d.Method + " " + d.Target + " " + BytesOf(record, "version") + "\r\n";
  if (const auto h = record.find("headers"); h != record.end() && h->is_array()) {
    for (const auto& pair : *h) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
      const std::string name = MappedBytes(pair[0].get<std::string>());
      const std::string value = MappedBytes(pair[1].get<std::string>());
      if (d.ContentType.empty() && common::EqualsNoCase(name, "Content-Type")) d.ContentType = value;
      d.RequestHead += name + ": " + value + "\r\n";
    }
  }
  d.Body = BytesOf(record, "body");
  if (auto cs = OptionalBytesOf(record, "charset"); cs && records::TCharsetConverter::Open(*cs)) {
    d.Charset = std::move(*cs);
    d.CharsetDeclared = true;
  } else {
    d.Charset = std::string(records::kDefaultCharset);
  }
  if (const auto p = record.find("params"); p != record.end() && p->is_array()) {
    for (const auto& pair : *p) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
      d.Params.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (const auto h = record.find("hints"); h != record.end() && h->is_array()) {
    for (const auto& hint : *h)
      if (hint.is_string()) d.Hints.push_back(hint.get<std::string>());
  }
  if (const auto v = record.find("validation"); v != record.end() && v->is_object()) {
    d.ValidationSent = BytesOf(*v, "sent");
    d.Answer = OptionalBytesOf(*v, "answer");
    d.Error = OptionalBytesOf(*v, "error");
    if (const auto ms = v->find("ms"); ms != v->end() && ms->is_number_integer()) d.ValidationMs = ms->get<std::int64_t>();
  }
  if (const auto f = record.find("forward"); f != record.end() && f->is_object()) {
    for (const char* key : {"url", "status", "reason", "ms", "error", "body"}) {
      if (const auto it = f->find(key); it != f->end()) AppendJsonValue(d.ForwardText, key, *it);
    }
  }
  return d;
}

std::string HexView(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() / 16 + 1) * 78);
  char cell[32];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::snprintf(cell, sizeof cell, "%08zx ", at);
    out += cell;
    const std::string_view chunk = bytes.substr(at, 16);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (i < chunk.size()) {
        std::snprintf(cell, sizeof cell, " %02x", static_cast<unsigned>(static_cast<unsigned char>(chunk[i])));
        out += cell;
      } else {
        out += "   ";
      }
    }
    out += "  |";
    for (char ch : chunk) out += ch >= 0x20 && ch < 0x7F ? ch : '.';
    out += "|\n";
  }
  return out;
}

}  // namespace merrowin::notifications
