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
  std::string_view Body;      // the notification text as received
  const TDecodedForm* Form = nullptr;  // DecodeForm(Body)
  // The endpoint's answer; nothing when the validation failed or has not run.
  std::optional<std::string_view> Answer;
  // The validation endpoint's URL; empty when not known.
  std::string_view Endpoint;
  // The `received` time of the first notification with the same key.
  std::optional<std::string> ResendOf;
};

// The hints, in a fixed order: the answer, the service checked against, the
// body's encoding, "+" in dates and e-mail fields, the charset, a resend.
std::vector<std::string> Hints(const THintFacts& facts);

// The host of a URL as the validation client's SplitUrl takes it apart
// ("ipnpb.sandbox.paypal.com"), without user, port or brackets; empty when
// SplitUrl refuses the URL.
std::string UrlHost(std::string_view url);

}  // namespace merrowin::records
