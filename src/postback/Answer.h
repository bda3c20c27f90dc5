// What the postback endpoint says: the reply's bytes, as the service
// answers a validation, and the log line for each postback.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "postback/MatchTable.h"

namespace merrowin::postback {

inline constexpr std::string_view kVerified = "VERIFIED";
inline constexpr std::string_view kInvalid = "INVALID";

inline std::string_view AnswerWord(bool verified) { return verified ? kVerified : kInvalid; }

// The whole reply: status 200, "text/html; charset=UTF-8", the answer with
// no line end, and the connection closed after it.
std::string PostbackReplyBytes(bool verified);

// One line, without a line end: "Postback for txn_id X: exact, answered
// VERIFIED (14 ms after the forward)", "...: 2 differences, answered
// INVALID: text; text", or the no-match wording. `sinceForward` is the time
// from the matched notification's forward to the postback.
std::string PostbackLogLine(const TPostbackVerdict& verdict, std::chrono::milliseconds sinceForward);

}  // namespace merrowin::postback
