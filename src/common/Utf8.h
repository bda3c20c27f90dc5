// Bytes as Unicode text, one way for every module: a record's JSON strings,
// a terminal's visible symbols. Each byte read as Latin-1 becomes the
// character of the same code (U+0000 to U+00FF), so encoding the text as
// Latin-1 gives the exact bytes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merrowin::common {

// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t codePoint);

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The UTF-8 of the byte-for-byte Latin-1 reading of `bytes`.
std::string Latin1ToUtf8(std::string_view bytes);

// The reverse: nullopt when the text is not valid UTF-8 or holds a character
// above U+00FF (no byte has that code).
std::optional<std::string> Utf8ToLatin1(std::string_view text);

}  // namespace merrowin::common
