// Short English sentences that say what looks wrong about a notification
// and its validation; none when nothing does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/FormDecoder.h"

namespace merrowin::records {

struct THintFacts {
  std::string_view Body;               // the notification text as received
  const TDecodedForm* Form = nullptr;  // DecodeForm(Body)
  // The endpoint's answer; nothing when the validation failed or has not run.
  std::optional<std::string_view> Answer;
  // The validation's failure text ("Error encountered during POST: ..."); nothing when it did not fail.
  std::optional<std::string_view> Error;
  // The validation endpoint's URL; empty when not known.
  std::string_view Endpoint;
  // The `received` time of the first notification with the same key.
  std::optional<std::string> ResendOf;
};

// The hints, in a fixed order: a status 500 for the validation, the answer, the service checked against, the
// body's encoding, "+" in dates and e-mail fields, the charset, a resend.
std::vector<std::string> Hints(const THintFacts& facts);

// The host of a URL as the validation client's SplitUrl takes it apart
// ("ipnpb.sandbox.paypal.com"), without user, port or brackets; empty when
// SplitUrl refuses the URL.
std::string UrlHost(std::string_view url);

// Whether a validation's failure text is the client's for a reply with
// status 500: the status line ("HTTP/1.0 500 Internal Server Error"), after
// the failure's prefix.
bool IsStatus500(std::string_view error);

}  // namespace merrowin::records
