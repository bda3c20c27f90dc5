// The decoded parameters of a notification shown in the activity log, for
// the log's context menu: from the line alone, nothing kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/FormDecoder.h"

namespace merrowin::records {

struct TLogLineDecoding {
  std::vector<TParam> Params;  // UTF-8
  std::string CharsetUsed;     // UTF-8
  std::vector<std::string> Hints;
};

// Decodes the notification text of one log line (its bytes). With the
// validation endpoint's URL, the hints also say whether the notification's
// test_ipn fits it; with the endpoint's answer (the block's line after the
// validation text), they say what the record's hints say about it; there is
// no resend to hint about.
TLogLineDecoding DecodeLogLine(std::string_view lineBytes, std::string_view endpoint = {},
                               std::optional<std::string_view> answer = std::nullopt);

// The bytes of a line as the log shows it (UTF-16): the inverse of the log's
// mapping (U+2400-U+241F back to the control byte, U+2421 to DEL, U+0000-
// U+00FF to the byte of that code). Any other character, which no byte shows
// as, becomes "?".
std::string LogLineBytes(std::u16string_view shown);

}  // namespace merrowin::records
