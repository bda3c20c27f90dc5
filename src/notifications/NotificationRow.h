// One row of the notifications window, taken from one record line (the
// record file's JSON Lines form), and what the window shows of it. Qt-free
// and pure, so the model, the window and the tests share one reading.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Result.h"

namespace merrowin::notifications {

// How the validation ended.
enum class TVerdict : std::uint8_t {
  Verified,     // the endpoint answered VERIFIED
  Invalid,      // the endpoint answered INVALID
  OtherAnswer,  // an answer that is neither
  Failed,       // no answer: the error box's text
};

// The forward's state: none without --forward-to.
enum class TForwardState : std::uint8_t { None, Answered2xx, AnsweredOther, Failed };

// The columns, in their order.
enum class TColumn : int {
  Received,
  Peer,
  TxnType,
  TxnId,
  PaymentStatus,
  Amount,
  Validation,
  Forward,
  Resend,
  Postback,
};
inline constexpr int kColumnCount = 10;

// One postback of a notification (--postback), as the window keeps it.
struct TRowPostback {
  std::string Received;  // the postback's own
  std::string Peer;
  bool Exact = false;
  std::string Answer;                    // VERIFIED or INVALID, as recorded
  std::vector<std::string> Differences;  // each difference's text, in order (UTF-8)
};

struct TNotificationRow {
  std::uint64_t Id = 0;  // given by the model, counted from 1 over the run
  // Column texts, UTF-8.
  std::string Received;  // "2026-12-24T09:15:02.123Z"
  std::string Peer;
  std::string TxnType;
  std::string TxnId;
  std::string PaymentStatus;
  std::string Amount;    // mc_gross, else payment_gross
  std::string Currency;  // mc_currency; empty without one
  TVerdict Verdict = TVerdict::Failed;
  std::string ValidationText;  // "VERIFIED", "INVALID", the answer, or the error
  TForwardState Forward = TForwardState::None;
  std::string ForwardText;  // "200 OK", "failed: <why>"; empty without a forward
  std::string ResendOf;     // the `received` it resends; empty when it is none
  // The last postback's verdict ("exact, VERIFIED", "2 differences,
  // INVALID"); empty until one is attached (AttachPostback).
  std::string Postback;
  TVerdict PostbackVerdict = TVerdict::Failed;  // the last postback's answer: Verified, Invalid or OtherAnswer
  std::uint32_t PostbackCount = 0;              // every postback attached
  std::vector<TRowPostback> Postbacks;          // the last kMaxPostbacksKept of them, oldest first
  // What the filter text is looked for in: the body (byte mapping, UTF-8),
  // a line feed, the decoded values joined by line feeds, in ASCII lower
  // case. Empty when the line was dropped.
  std::string Haystack;
  // The whole record line (without its line feed) when it is at most
  // kMaxKeptLineBytes long; else empty and LineDropped set.
  std::string Line;
  bool LineDropped = false;
  std::size_t LineBytes = 0;
  std::optional<std::uint64_t> FileOffset;  // where the line starts in the record file
};

// The row for one record line (a trailing LF or CR LF is taken off), read by
// the one record-line reader (records::ReadRecordLine). Fails with its
// reason for a line that is not a record line, and for a postback's line.
common::TResult<TNotificationRow> RowFromRecordLine(std::string_view line, std::optional<std::uint64_t> fileOffset);

// A postback's record line as the window reads it: the notification it
// answers and what its row keeps of it.
struct TPostbackLine {
  // The `received` of the notification it answers, and that one's txn_id;
  // no Of: it matched no notification (`of` null), so it is no row's.
  std::optional<std::string> OfReceived;
  std::optional<std::string> OfTxnId;
  TRowPostback Postback;
};

// A record line is a notification's row or a postback's line.
struct TWindowLine {
  std::optional<TNotificationRow> Row;
  std::optional<TPostbackLine> Postback;
};

// Reads one record line once, whichever it is (RowFromRecordLine's reading
// for a notification's). Fails with the reader's reason.
common::TResult<TWindowLine> ReadWindowLine(std::string_view line, std::optional<std::uint64_t> fileOffset);

// Whether the postback answers the notification of that row: the same
// `received`, and the same txn_id when both have one (two notifications
// received in the same millisecond).
bool Answers(const TPostbackLine& postback, const TNotificationRow& row);

// Attaches a postback to its row: its verdict becomes the row's, the count
// grows, and the row keeps the last kMaxPostbacksKept postbacks' details.
void AttachPostback(TNotificationRow& row, TRowPostback postback);

// "exact, VERIFIED", "1 difference, INVALID", "2 differences, INVALID" (a
// postback not exact with no difference named: "not exact, ...").
std::string PostbackVerdictText(const TRowPostback& postback);

// The Postback column: the last postback's verdict, and when there were
// several, how many ("2 differences, INVALID (last of 3)"); empty for none.
std::string PostbackMark(const TNotificationRow& row);

// The rows seeded from a record file, and the postbacks in it that matched
// no notification.
struct TSeededRows {
  std::deque<TNotificationRow> Rows;
  std::size_t UnmatchedPostbacks = 0;
};

// The rows of the last `maxRows` records of a record file that start before
// byte `end`, oldest first, each with its offset in the file and the
// postbacks the file holds for it attached, read by the one record-file
// reader (a line that is not a record is passed over, and so is a postback
// whose notification is not among the rows). Fails with the system's reason
// when the file cannot be opened or read. Pure but for the reading: a
// worker can run it.
common::TResult<TSeededRows> RowsFromRecordFile(const std::filesystem::path& file, std::size_t maxRows,
                                                std::uint64_t end = UINT64_MAX);

// "VERIFIED", "INVALID", "Failed: <error>" (without the prefix every
// failure's text has, records::kValidationErrorPrefix), or the answer as it
// came.
std::string VerdictWord(TVerdict verdict, std::string_view text);

// "↻ <received>" for a resend; empty for none.
std::string ResendMark(const TNotificationRow& row);

// The record line starting at `offset` in `file`, without its line feed.
// Fails when the file cannot be read there or holds no whole line.
common::TResult<std::string> ReadLineAt(const std::filesystem::path& file, std::uint64_t offset);

// ASCII lower case, the filter's folding (decoded values may be any
// Unicode; letters outside ASCII compare as they are).
std::string FoldCase(std::string_view text);

// Everything the detail pane shows of a record, read from its line.
struct TRecordDetail {
  std::string RequestHead;  // request line and headers, bytes, CR LF ends
  std::string Body;         // bytes
  std::string Charset;      // the one used: the declared one, or windows-1252
  bool CharsetDeclared = false;
  std::vector<std::pair<std::string, std::string>> Params;  // UTF-8
  std::vector<std::string> Hints;                           // UTF-8
  std::string ValidationSent;                               // bytes
  std::optional<std::string> Answer;                        // bytes
  std::optional<std::string> Error;                         // bytes
  std::int64_t ValidationMs = 0;
  std::string ForwardText;  // the forward object's fields, one a line; empty without a forward
  std::string ContentType;  // the first Content-Type header's value, bytes; empty without one
  std::string Method;
  std::string Target;
};

common::TResult<TRecordDetail> DetailFromRecordLine(std::string_view line);

// A hex view of bytes: 16 to a line, the offset, the bytes in hex, and the
// printable ASCII ones ("." for the others).
std::string HexView(std::string_view bytes);

}  // namespace merrowin::notifications
