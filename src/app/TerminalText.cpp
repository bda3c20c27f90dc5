/*
 * Rewrites text for a terminal in one pass. Log bytes are read as Latin-1 and come out as UTF-8;
 * JSON is UTF-8 already, so only the controls it may hold raw are replaced.
 */
#include "app/TerminalText.h"

#include "app/LogText.h"
#include "common/Utf8.h"

namespace merrowin::app {

std::string TerminalText(std::string_view bytes, bool crLfBreaks) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // A CR that is the last byte has no pair and falls through to its symbol.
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

std::string TerminalJsonText(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    unsigned code = 0x100;  // none
    if (byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && i + 1 < json.size()) {
      const auto next = static_cast<unsigned char>(json[i + 1]);
      if (next >= 0x80 && next < 0xA0) {
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out += json[i];
    } else {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    }
  }
  return out;
}

}  // namespace merrowin::app
