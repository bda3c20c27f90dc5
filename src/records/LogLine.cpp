/*
 * Decodes a logged notification from its bytes alone, and turns displayed characters back into
 * those bytes.
 */
#include "records/LogLine.h"

#include "common/Utf8.h"
#include "records/Hints.h"

namespace merrowin::records {

TLogLineDecoding DecodeLogLine(std::string_view lineBytes, std::string_view endpoint,
                               std::optional<std::string_view> answer) {
  TDecodedForm form = DecodeForm(lineBytes);
  TLogLineDecoding out;
  out.Hints = Hints({lineBytes, &form, answer, std::nullopt, endpoint, std::nullopt});
  out.CharsetUsed = common::Latin1ToUtf8(form.CharsetUsed);
  // Moved out only after Hints has read the parameters through the pointer to form.
  out.Params = std::move(form.Params);
  return out;
}

std::string LogLineBytes(std::u16string_view shown) {
  std::string out;
  out.reserve(shown.size());
  for (char16_t c : shown) {
    // For example U+240A minus 0x2400 gives 0x0A, a line feed.
    if (c >= 0x2400 && c < 0x2420)
      out += static_cast<char>(c - 0x2400);
    else if (c == 0x2421)
      out += '\x7F';
    else if (c <= 0xFF)
      out += static_cast<char>(c);
    else
      out += '?';
  }
  return out;
}

}  // namespace merrowin::records
