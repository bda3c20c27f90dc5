// One notification's record: a JSON object with its keys in a fixed order,
// written as one line of JSON Lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/HeaderField.h"
#include "records/FormDecoder.h"
#include "records/RecordTime.h"

namespace merrowin::records {

class TResendIndex;

// The record's `forward` object (with --forward-to), field for field. Texts
// are bytes when written (the record maps them to UTF-8) and UTF-8 as the
// record holds them when read back by ReadRecordLine. Without a status
// line, Status and Reason are null and Error says why; with one, Error is
// null and Body holds what was kept of the reply body.
struct TForwardFields {
  std::string Url;
  std::optional<std::int64_t> Status;
  std::optional<std::string> Reason;
  std::int64_t Ms = 0;
  std::optional<std::string> Error;
  std::optional<std::string> Body;
};

// What the handler knows once it has its answer or its error. Texts are
// bytes, as received or sent.
struct TRecordFields {
  std::chrono::system_clock::time_point Received;
  std::string Peer;  // FormatPeer()
  std::string Method;
  std::string Target;
  std::string Version;
  std::vector<common::THeaderField> Headers;
  std::string Body;                   // the notification text
  std::string ValidationText;         // what was posted to the endpoint
  std::optional<std::string> Answer;  // the endpoint's answer
  std::optional<std::string> Error;   // the message box's text
  std::chrono::milliseconds ValidationTime{0};
  std::string Endpoint;  // the validation endpoint's URL, for the hints
  // With --forward-to: the forward's outcome, put after `validation`.
  std::optional<TForwardFields> Forward;
};

// What the text of every failed validation starts with (the message box's
// text and the record's validation error).
inline constexpr std::string_view kValidationErrorPrefix = "Error encountered during POST: ";

// "127.0.0.1:53422", or "[::1]:53422" for an address with a colon in it.
std::string FormatPeer(std::string_view address, std::uint16_t port);

// The record's forward object, in this order: url, status, reason, ms,
// error, body; each absent text is null.
nlohmann::ordered_json ForwardJson(const TForwardFields& forward);

// The check reads nlohmann's invariant assertions in the implicit members
// as a possible throw.
struct TRecord {  // NOLINT(bugprone-exception-escape)
  nlohmann::ordered_json Json;
  std::string Line;
};

// Everything at once: decodes the body, asks the index (when given) whether
// it is a resend, which also remembers it, gathers the hints and builds the
// record and its line (its compact dump and a line feed). Every byte text
// goes in through common::Latin1ToUtf8, so building and dumping it never
// throws on a body.
TRecord MakeRecord(const TRecordFields& x, TResendIndex* index);

}  // namespace merrowin::records
