#include "app/TerminalText.h"

#include "app/LogText.h"
#include "common/Utf8.h"

namespace merrowin::app {

std::string TerminalText(std::string_view bytes, bool crLfBreaks) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (crLfBreaks && byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else if (byte >= 0x80 && byte < 0xA0) {
      common::AppendUtf8(out, U'\uFFFD');
    } else {
      common::AppendUtf8(out, DisplayChar(byte));
    }
  }
  return out;
}

}  // namespace merrowin::app
