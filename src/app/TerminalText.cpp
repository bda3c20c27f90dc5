#include "app/TerminalText.h"

#include "app/LogText.h"

namespace merrowin::app {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string TerminalText(std::string_view bytes, bool crLfBreaks) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (crLfBreaks && byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else if (byte >= 0x80 && byte < 0xA0) {
      AppendUtf8(out, U'\uFFFD');
    } else {
      AppendUtf8(out, DisplayChar(byte));
    }
  }
  return out;
}

}  // namespace merrowin::app
