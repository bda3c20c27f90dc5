#include "notifications/NotificationRow.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <span>

#include "common/Posix.h"
#include "common/Text.h"
#include "common/Utf8.h"
#include "notifications/Limits.h"
#include "records/Charset.h"
#include "records/Record.h"
#include "records/RecordFile.h"
#include "records/RecordLine.h"

namespace merrowin::notifications {
namespace {

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Text in the record's byte mapping, as the bytes; the text as it is should
// it not be in the mapping.
std::string MappedBytes(std::string text) {
  if (auto bytes = common::Utf8ToLatin1(text)) return std::move(*bytes);
  return text;
}

std::string MappedBytes(const std::optional<std::string>& text) { return text ? MappedBytes(*text) : std::string(); }

std::optional<std::string> MappedBytesIf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return MappedBytes(*text);
}

// The first decoded parameter of that name.
std::string FirstParam(std::span<const records::TParam> params, std::string_view name) {
  const std::string* value = records::FirstValue(params, name);
  return value != nullptr ? *value : std::string();
}

void Verdict(const records::TRecordLine& record, TNotificationRow& row) {
  if (!record.Validation) {
    row.Verdict = TVerdict::Failed;
    row.ValidationText = "no validation recorded";
    return;
  }
  const records::TRecordValidation& v = *record.Validation;
  if (v.Answer) {
    row.ValidationText = common::TrimBlanks(*v.Answer);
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
  row.ValidationText = v.Error.value_or(std::string());
}

void Forward(const records::TRecordLine& record, TNotificationRow& row) {
  if (!record.Forward) return;
  const records::TForwardFields& f = *record.Forward;
  if (f.Status) {
    const std::int64_t code = *f.Status;
    row.Forward = code >= 200 && code < 300 ? TForwardState::Answered2xx : TForwardState::AnsweredOther;
    row.ForwardText = std::to_string(code);
    if (f.Reason && !f.Reason->empty()) row.ForwardText += " " + *f.Reason;
    return;
  }
  row.Forward = TForwardState::Failed;
  row.ForwardText = "failed: " + f.Error.value_or(std::string());
}

void AppendField(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

// The forward object's fields as the record has them, one a line, the
// texts as bytes; a null text is "null".
std::string ForwardText(const records::TForwardFields& f) {
  std::string out;
  const auto text = [](const std::optional<std::string>& t) { return t ? MappedBytes(*t) : std::string("null"); };
  AppendField(out, "url", MappedBytes(f.Url));
  AppendField(out, "status", f.Status ? std::to_string(*f.Status) : std::string("null"));
  AppendField(out, "reason", text(f.Reason));
  AppendField(out, "ms", std::to_string(f.Ms));
  AppendField(out, "error", text(f.Error));
  AppendField(out, "body", text(f.Body));
  return out;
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
  common::TResult<records::TRecordLine> read = records::ReadRecordLine(line);
  if (!read) return common::Fail(read.Error());
  const records::TRecordLine& record = *read;
  // A postback's line is no notification of its own.
  if (record.Postback) return common::Fail("a postback's line, not a notification's");
  TNotificationRow row;
  row.Received = record.Received;
  row.Peer = record.Peer.value_or(std::string());
  row.TxnType = FirstParam(record.Params, "txn_type");
  row.TxnId = FirstParam(record.Params, "txn_id");
  row.PaymentStatus = FirstParam(record.Params, "payment_status");
  row.Amount = FirstParam(record.Params, "mc_gross");
  if (row.Amount.empty()) row.Amount = FirstParam(record.Params, "payment_gross");
  row.Currency = FirstParam(record.Params, "mc_currency");
  Verdict(record, row);
  Forward(record, row);
  row.ResendOf = record.ResendOf.value_or(std::string());
  row.LineBytes = line.size();
  row.FileOffset = fileOffset;
  if (line.size() > kMaxKeptLineBytes) {
    row.LineDropped = true;
    return row;
  }
  row.Line = std::string(line);
  // The body's JSON string is already the byte mapping in UTF-8.
  row.Haystack = FoldCase(record.Body.value_or(std::string()));
  for (const auto& [name, value] : record.Params) {
    row.Haystack += '\n';
    row.Haystack += FoldCase(value);
  }
  return row;
}

common::TResult<std::deque<TNotificationRow>> RowsFromRecordFile(const std::filesystem::path& file,
                                                                 std::size_t maxRows, std::uint64_t end) {
  // Each line is only checked by the reader; its row reads it whole.
  auto reader = records::TRecordFileReader::Open(file, records::TRecordLineWants{false, false, std::nullopt, false});
  if (!reader) return common::Fail(reader.Error());
  std::deque<TNotificationRow> rows;
  while (reader->Next()) {
    if (reader->LineOffset() >= end) break;
    if (maxRows == 0) continue;
    auto row = RowFromRecordLine(reader->Line(), reader->LineOffset());
    if (!row) continue;
    if (rows.size() == maxRows) rows.pop_front();
    rows.push_back(std::move(*row));
  }
  if (!reader->ReadError().empty()) return common::Fail(reader->ReadError());
  return rows;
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
  // The prefix every failure's text has says nothing in a column of failures.
  if (text.starts_with(records::kValidationErrorPrefix)) text.remove_prefix(records::kValidationErrorPrefix.size());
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
  common::TResult<records::TRecordLine> read = records::ReadRecordLine(WithoutLineEnd(line));
  if (!read) return common::Fail(read.Error());
  records::TRecordLine& record = *read;
  TRecordDetail d;
  d.Method = MappedBytes(record.Method);
  d.Target = MappedBytes(record.Target);
  d.RequestHead = d.Method + " " + d.Target + " " + MappedBytes(record.Version) + "\r\n";
  for (const auto& [rawName, rawValue] : record.Headers) {
    const std::string name = MappedBytes(rawName);
    const std::string value = MappedBytes(rawValue);
    if (d.ContentType.empty() && common::EqualsNoCase(name, "Content-Type")) d.ContentType = value;
    d.RequestHead += name + ": " + value + "\r\n";
  }
  d.Body = MappedBytes(record.Body);
  if (auto cs = MappedBytesIf(record.Charset); cs && records::TCharsetConverter::Open(*cs)) {
    d.Charset = std::move(*cs);
    d.CharsetDeclared = true;
  } else {
    d.Charset = std::string(records::kDefaultCharset);
  }
  d.Params = std::move(record.Params);
  d.Hints = std::move(record.Hints);
  if (record.Validation) {
    d.ValidationSent = MappedBytes(record.Validation->Sent);
    d.Answer = MappedBytesIf(record.Validation->Answer);
    d.Error = MappedBytesIf(record.Validation->Error);
    d.ValidationMs = record.Validation->Ms;
  }
  if (record.Forward) d.ForwardText = ForwardText(*record.Forward);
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
