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

namespace merrowin::records {

class TResendIndex;

// What the handler knows once it has its answer or its error. Texts are
// bytes, as received or sent.
struct TRecordFields {
  std::chrono::system_clock::time_point Received;
  std::string Peer;  // FormatPeer()
  std::string Method;
  std::string Target;
  std::string Version;
  std::vector<common::THeaderField> Headers;
  std::string Body;            // the notification text
  std::string ValidationText;  // what was posted to the endpoint
  std::optional<std::string> Answer;  // the endpoint's answer
  std::optional<std::string> Error;   // the message box's text
  std::chrono::milliseconds ValidationTime{0};
  std::string Endpoint;  // the validation endpoint's URL, for the hints
  // With --forward-to: relay::ForwardRecord's object, put after `validation`.
  std::optional<nlohmann::ordered_json> Forward;
};

// UTC with milliseconds, RFC 3339: "2026-12-24T09:15:02.123Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

// "127.0.0.1:53422", or "[::1]:53422" for an address with a colon in it.
std::string FormatPeer(std::string_view address, std::uint16_t port);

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
