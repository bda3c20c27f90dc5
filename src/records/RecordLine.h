// Reading one record line back: the one reader of the record format, used
// when the resend index is seeded at start, by replay and by anything else
// that reads records. It walks the line once, in bounded depth
// (kMaxRecordLineDepth) and in time linear in its length, and builds only
// the fields asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "records/FormDecoder.h"
#include "records/Record.h"

namespace merrowin::records {

struct TRecordValidation {
  std::string Sent;
  std::optional<std::string> Answer;
  std::optional<std::string> Error;
  std::int64_t Ms = 0;
};

// The notification a postback's line names (its `of`).
struct TRecordPostbackOf {
  std::string Received;
  std::optional<std::string> IpnTrackId;
  std::optional<std::string> TxnId;
};

// One difference a postback's line names.
struct TRecordPostbackDifference {
  std::string Kind;
  std::string Parameter;
  std::optional<std::int64_t> Offset;
  std::string Sent;
  std::string Got;
  std::string Text;
};

// A postback's line's own fields (PostbackRecord.h), as the record holds
// them, like a notification's below.
struct TRecordPostback {
  // With TRecordLineWants::Request.
  std::optional<std::string> Peer;
  std::optional<std::string> Target;
  std::optional<std::string> Body;
  // With TRecordLineWants::Outcome. Of: none when `of` is null (no
  // notification matched) or is not an object with a string `received`.
  std::optional<TRecordPostbackOf> Of;
  bool Exact = false;                                  // false unless `exact` is true
  std::vector<TRecordPostbackDifference> Differences;  // the items that are objects, in order
  std::optional<std::string> Answer;
};

// A record line's fields as the record holds them (UTF-8 text; the byte
// texts still in the record's byte mapping, see common::Utf8ToLatin1). A
// field that is missing, of another type or not asked for is absent (or
// empty).
struct TRecordLine {
  // A postback's line ({"postback": {...}}, PostbackRecord.h) rather than a
  // notification's: then Received is the postback's own, its other fields
  // are in PostbackFields and none of the notification's below is read.
  bool Postback = false;
  TRecordPostback PostbackFields;
  std::string Received;  // as written, not checked as a time (ParseRecordTime)
  std::optional<std::string> Peer;
  std::optional<std::string> Method;
  std::optional<std::string> Target;
  std::optional<std::string> Version;
  std::vector<TParam> Headers;  // [name, value] pairs, in order
  std::optional<std::string> Body;
  std::optional<std::string> Charset;
  std::vector<TParam> Params;  // [name, value] pairs, in order (only the names asked for)
  // `params` held an item that is not a [string, string] pair (left out of
  // Params).
  bool OddParams = false;
  std::optional<TRecordValidation> Validation;
  std::optional<TForwardFields> Forward;
  std::optional<std::string> ResendOf;
  std::vector<std::string> Hints;
};

// Which fields to build; the others are read over (and must still be JSON).
struct TRecordLineWants {
  bool Request = true;  // peer, method, target, version, headers, body (a postback's: peer, target, body)
  bool Params = true;
  // With Params: only the parameters of these names; nullopt: every one.
  std::optional<std::span<const std::string_view>> ParamNames;
  // charset, validation, forward, resend_of, hints (a postback's: of,
  // exact, differences, answer)
  bool Outcome = true;
  // A file reader hands out postback lines too (TRecordLine::Postback);
  // otherwise it passes over them, neither numbered nor bad.
  bool Postbacks = false;
};

// The first value of each of these parameters is what the resend index
// keys on (ResendKey).
inline constexpr std::string_view kResendParamNames[] = {"ipn_track_id", "txn_id", "payment_status", "txn_type"};

// Reads one line (without its line feed; blanks around the object are
// allowed). A record line is one JSON object (RFC 8259: strings in UTF-8,
// no surrogate escape alone) nested at most kMaxRecordLineDepth deep, with
// a string `received`; a member given twice counts with its last value.
// Fails, saying why, for anything else: a torn or foreign line, "nested
// deeper than 64 levels", "no received time". A line whose object has a
// member "postback" holding an object is a postback's line (Postback set),
// its `received` the one inside that object.
common::TResult<TRecordLine> ReadRecordLine(std::string_view line, const TRecordLineWants& wants = {});

}  // namespace merrowin::records
