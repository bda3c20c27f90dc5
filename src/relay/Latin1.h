// The byte mapping of the record file: every byte of a body (or header) is
// written as the character of the same code, U+0000 to U+00FF, so the exact
// bytes come back by encoding the text as Latin-1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merrowin::relay {

// Bytes to the UTF-8 text of their characters (a byte below 0x80 stays as it
// is, one from 0x80 up becomes two bytes).
std::string BytesToLatin1Text(std::string_view bytes);

// The reverse: nullopt when the text is not valid UTF-8 or holds a character
// above U+00FF (no byte has that code).
std::optional<std::string> Latin1TextToBytes(std::string_view text);

}  // namespace merrowin::relay
