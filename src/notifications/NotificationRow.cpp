/*
 * Turns record lines into what the notifications window shows. A line is parsed once by
 * ReadWindowLine and becomes either a row or a postback; a postback is then matched to its row by
 * Answers and folded into it by AttachPostback. RowsFromRecordFile runs that path over a whole
 * file with a bounded queue of rows, while the text helpers word verdicts and marks for the cells.
 * For a single selected row, ReadLineAt fetches a line back by its offset and DetailFromRecordLine
 * parses it again in full. No state is held between calls.
 */
#include "notifications/NotificationRow.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <span>
#include <unordered_map>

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

// Takes off at most one "\n" and then one "\r", in that order, so "x\r\n" and "x\n" both give "x".
// The result views the caller's characters.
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

// Keeps null apart from empty, which the plain MappedBytes overload merges.
std::optional<std::string> MappedBytesIf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return MappedBytes(*text);
}

// The first decoded parameter of that name.
std::string FirstParam(std::span<const records::TParam> params, std::string_view name) {
  const std::string* value = records::FirstValue(params, name);
  return value != nullptr ? *value : std::string();
}

// An answer takes precedence over an error. It is compared whole and case-sensitively after
// trimming, so "verified" is OtherAnswer. Failed covers both a missing validation and one without
// an answer.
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

// A status means the other end answered, so it is looked at before the error: 204 is Answered2xx,
// while 302 with reason "Found" is AnsweredOther with the text "302 Found". Without a forward
// object the row's forward fields keep their defaults.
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

// Changes ASCII capitals only, so UTF-8 sequences and the length stay as they are. Text searched
// for in a row's Haystack has to be folded the same way, or a capital in it could not match.
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

namespace {

TNotificationRow RowOf(const records::TRecordLine& record, std::string_view line,
                       std::optional<std::uint64_t> fileOffset) {
  TNotificationRow row;
  row.Received = record.Received;
  row.Peer = record.Peer.value_or(std::string());
  row.TxnType = FirstParam(record.Params, "txn_type");
  row.TxnId = FirstParam(record.Params, "txn_id");
  row.PaymentStatus = FirstParam(record.Params, "payment_status");
  row.Amount = FirstParam(record.Params, "mc_gross");
  // The second name is a fallback for a first one that is absent or empty.
  if (row.Amount.empty()) row.Amount = FirstParam(record.Params, "payment_gross");
  row.Currency = FirstParam(record.Params, "mc_currency");
  Verdict(record, row);
  Forward(record, row);
  row.ResendOf = record.ResendOf.value_or(std::string());
  // Size and offset are set before the early return below, since a row whose line is dropped needs
  // the offset for reading it back. The size leaves out the line end, which ReadWindowLine has
  // already removed.
  row.LineBytes = line.size();
  row.FileOffset = fileOffset;
  // A line of exactly kMaxKeptLineBytes is still kept. A longer one leaves both Line and Haystack
  // empty, so the row's memory doesn't grow with the line or its body.
  if (line.size() > kMaxKeptLineBytes) {
    row.LineDropped = true;
    return row;
  }
  row.Line = std::string(line);
  // The body's JSON string is already the byte mapping in UTF-8.
  row.Haystack = FoldCase(record.Body.value_or(std::string()));
  for (const auto& [name, value] : record.Params) {
    // The separator keeps a search from matching across the end of one value and the start of the
    // next: "ab" and "cd" don't contain "bc".
    row.Haystack += '\n';
    row.Haystack += FoldCase(value);
  }
  return row;
}

// Moves texts out of the record, which must not be read for them afterwards. A null `of` leaves
// OfReceived unset, the sign that the postback matched no notification.
TPostbackLine PostbackOf(records::TRecordLine& record) {
  records::TRecordPostback& p = record.PostbackFields;
  TPostbackLine out;
  if (p.Of) {
    out.OfReceived = std::move(p.Of->Received);
    out.OfTxnId = std::move(p.Of->TxnId);
  }
  out.Postback.Received = record.Received;
  out.Postback.Peer = p.Peer.value_or(std::string());
  out.Postback.Exact = p.Exact;
  out.Postback.Answer = common::TrimBlanks(p.Answer.value_or(std::string()));
  out.Postback.Differences.reserve(p.Differences.size());
  for (records::TRecordPostbackDifference& d : p.Differences) out.Postback.Differences.push_back(std::move(d.Text));
  return out;
}

}  // namespace

// On success exactly one of Row and Postback is set, and callers branch on that.
common::TResult<TWindowLine> ReadWindowLine(std::string_view line, std::optional<std::uint64_t> fileOffset) {
  line = WithoutLineEnd(line);
  common::TResult<records::TRecordLine> read = records::ReadRecordLine(line);
  if (!read) return common::Fail(read.Error());
  TWindowLine out;
  if (read->Postback) {
    out.Postback = PostbackOf(*read);
  } else {
    out.Row = RowOf(*read, line, fileOffset);
  }
  return out;
}

common::TResult<TNotificationRow> RowFromRecordLine(std::string_view line, std::optional<std::uint64_t> fileOffset) {
  common::TResult<TWindowLine> read = ReadWindowLine(line, fileOffset);
  if (!read) return common::Fail(read.Error());
  // A postback's line is no notification of its own.
  if (!read->Row) return common::Fail("a postback's line, not a notification's");
  return std::move(*read->Row);
}

// The received text must be equal. The transaction ids decide only when both sides have one: a
// postback without an id, or a row with an empty one, matches on the received text alone.
bool Answers(const TPostbackLine& postback, const TNotificationRow& row) {
  if (!postback.OfReceived || *postback.OfReceived != row.Received) return false;
  return !postback.OfTxnId || row.TxnId.empty() || *postback.OfTxnId == row.TxnId;
}

// Exact wins over any differences listed. Two differences answered INVALID give "2 differences,
// INVALID"; none, not exact and unanswered, give "not exact, no answer".
std::string PostbackVerdictText(const TRowPostback& postback) {
  std::string out;
  const std::size_t n = postback.Differences.size();
  if (postback.Exact) {
    out = "exact";
  } else if (n == 0) {
    out = "not exact";
  } else {
    out = std::to_string(n) + (n == 1 ? " difference" : " differences");
  }
  return out + ", " + (postback.Answer.empty() ? std::string("no answer") : postback.Answer);
}

// The row's text and verdict are those of the postback attached last, so postbacks must come in
// arrival order. The text is made first because the postback is moved away at the end.
void AttachPostback(TNotificationRow& row, TRowPostback postback) {
  row.Postback = PostbackVerdictText(postback);
  if (postback.Answer == "VERIFIED") {
    row.PostbackVerdict = TVerdict::Verified;
  } else if (postback.Answer == "INVALID") {
    row.PostbackVerdict = TVerdict::Invalid;
  } else {
    row.PostbackVerdict = TVerdict::OtherAnswer;
  }
  ++row.PostbackCount;
  // The oldest kept postback makes room for the new one. PostbackCount goes on counting, so it can
  // exceed the size of the list.
  if (row.Postbacks.size() == kMaxPostbacksKept) row.Postbacks.erase(row.Postbacks.begin());
  row.Postbacks.push_back(std::move(postback));
}

std::string PostbackMark(const TNotificationRow& row) {
  if (row.PostbackCount <= 1) return row.Postback;
  return row.Postback + " (last of " + std::to_string(row.PostbackCount) + ")";
}

// Reads the lines that start before `end`, keeping the newest maxRows rows. Places count up over
// the file and `first` is the place of the front row: with maxRows 3, after a fourth row `first`
// is 1 and place 3 is rows[2].
common::TResult<TSeededRows> RowsFromRecordFile(const std::filesystem::path& file, std::size_t maxRows,
                                                std::uint64_t end) {
  // Each line is only checked by the reader; its row reads it whole.
  records::TRecordLineWants wants{false, false, std::nullopt, false};
  wants.Postbacks = true;
  auto reader = records::TRecordFileReader::Open(file, wants);
  if (!reader) return common::Fail(reader.Error());
  TSeededRows seeded;
  std::deque<TNotificationRow>& rows = seeded.Rows;
  // The rows by `received`, for their postbacks: each row's place counted
  // over the whole file (its place in `rows` less the rows gone before it).
  std::unordered_multimap<std::string, std::uint64_t> byReceived;
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  while (reader->Next()) {
    if (reader->LineOffset() >= end) break;
    // With no rows wanted the lines are still walked, so a read error is reported, but postbacks
    // are not counted either.
    if (maxRows == 0) continue;
    auto line = ReadWindowLine(reader->Line(), reader->LineOffset());
    if (!line) continue;
    if (line->Postback) {
      TPostbackLine& p = *line->Postback;
      if (!p.OfReceived) {
        ++seeded.UnmatchedPostbacks;
        continue;
      }
      // The newest row it answers.
      std::optional<std::uint64_t> at;
      const auto [from, to] = byReceived.equal_range(*p.OfReceived);
      // Several rows can share a received text, and the map promises no arrival order among them,
      // so the highest place is picked by comparison.
      for (auto it = from; it != to; ++it) {
        if ((!at || it->second > *at) && Answers(p, rows[it->second - first])) at = it->second;
      }
      if (at) AttachPostback(rows[*at - first], std::move(p.Postback));
      continue;
    }
    // The front row's map entry has to go before the row does: its key is read from that row, and
    // a stale place below `first` would wrap around in the subtraction and index outside `rows`.
    if (rows.size() == maxRows) {
      const auto [from, to] = byReceived.equal_range(rows.front().Received);
      for (auto it = from; it != to; ++it) {
        if (it->second == first) {
          byReceived.erase(it);
          break;
        }
      }
      rows.pop_front();
      ++first;
    }
    byReceived.emplace(line->Row->Received, next++);
    rows.push_back(std::move(*line->Row));
  }
  // A read error discards the rows gathered so far; the caller gets all or nothing.
  if (!reader->ReadError().empty()) return common::Fail(reader->ReadError());
  return seeded;
}

// `text` counts only for OtherAnswer, shown as it is, and for Failed.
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

// The offset must be a line's start; one inside a line would give the rest of that line.
common::TResult<std::string> ReadLineAt(const std::filesystem::path& file, std::uint64_t offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::Fail(file.string() + ": " + common::ErrnoText(errno));
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  // getline reaches the end of the file only when no "\n" closes the line, so a last line not yet
  // fully written is refused rather than returned cut short.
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
    // The first header with a non-empty value is taken, whatever the case of its name.
    if (d.ContentType.empty() && common::EqualsNoCase(name, "Content-Type")) d.ContentType = value;
    d.RequestHead += name + ": " + value + "\r\n";
  }
  d.Body = MappedBytes(record.Body);
  // The converter is opened only to test the name. A missing or unknown charset falls back to the
  // default and leaves CharsetDeclared unset, so the two cases can be told apart from a usable
  // declared one.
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

// Sixteen bytes a row: offset, two groups of eight cells, then the characters. Eighteen bytes give
// rows 00000000 and 00000010, the second with two cells filled and fourteen blank so its
// characters line up. Empty input gives an empty text.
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
        // Going through unsigned char stops sign extension, which would print byte E9 as ffffffe9
        // where char is signed.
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
