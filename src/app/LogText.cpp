#include "app/LogText.h"

#include <cstddef>

namespace merrowin::app {

namespace {

constexpr std::string_view kLineBreak = "\r\n";

// A CR LF at the very end is always a pair: a CR is only ever taken as the
// first half of a pair, so nothing before it can claim it.
bool EndsWithLineBreak(std::string_view text) { return text.ends_with(kLineBreak); }

}  // namespace

std::string BuildAppendText(bool logEndsWithBreak, std::span<const std::string> lines, bool* endsWithBreakAfter) {
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size() + kLineBreak.size();
  std::string out;
  out.reserve(total);

  bool endsWithBreak = logEndsWithBreak;
  for (const auto& line : lines) {
    if (endsWithBreak) {
      // The log ends with a line break: the line, then a line break.
      out += line;
      out += kLineBreak;
    } else {
      // The log ends mid-line: a line break, then the line. The text ends
      // unterminated again unless the line is empty or itself ends with a
      // CR LF pair.
      out += kLineBreak;
      out += line;
      endsWithBreak = line.empty() || EndsWithLineBreak(line);
    }
  }
  if (endsWithBreakAfter) *endsWithBreakAfter = endsWithBreak;
  return out;
}

char16_t DisplayChar(unsigned char byte) {
  if (byte == '\t') return u'\t';
  if (byte < 0x20) return static_cast<char16_t>(0x2400 + byte);  // Control Pictures
  if (byte == 0x7F) return u'\u2421';
  return static_cast<char16_t>(byte);  // Latin-1
}

std::u16string DisplayText(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += u'\n';
      ++i;
    } else {
      out += DisplayChar(static_cast<unsigned char>(bytes[i]));
    }
  }
  return out;
}

void GroupRows(std::u16string& text, std::size_t rowsPerParagraph) {
  if (rowsPerParagraph < 2) return;
  std::size_t breaks = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'\n') continue;
    if (++breaks % rowsPerParagraph != 0) text[i] = u'\u2028';
  }
}

}  // namespace merrowin::app
