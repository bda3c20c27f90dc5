// Bytes as Unicode text. A record is JSON, whose strings are Unicode; the
// texts it keeps are bytes. Each byte becomes the character of the same code
// (U+0000 to U+00FF), so encoding the string as Latin-1 gives the bytes back.
#pragma once

#include <string>
#include <string_view>

namespace merrowin::records {

// The UTF-8 of the byte-for-byte Latin-1 reading of `bytes`.
std::string Latin1ToUtf8(std::string_view bytes);

// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t codePoint);

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace merrowin::records
