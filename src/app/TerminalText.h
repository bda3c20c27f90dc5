// Log lines as console mode writes them to a terminal: every byte that could
// end a row or drive the terminal (CR, LF, the other control bytes, DEL, the
// C1 controls) becomes a visible symbol, so a notification can neither forge
// a line of its own nor send escape sequences to the operator's screen. To
// a pipe or a file the bytes go out exactly as they are.
#pragma once

#include <string>
#include <string_view>

namespace merrowin::app {

// UTF-8 text of one log line for a terminal (no line end added):
//   CR LF (a pair)             with crLfBreaks a line end (LF), as in a box;
//                              else as its two bytes below
//   CR and LF (otherwise)      U+240D "␍", U+240A "␊"
//   tab                        a tab
//   other C0 (0x00-0x1F)       U+2400 + code, as the window shows them
//   DEL (0x7F)                 U+2421 "␡"
//   C1 controls (0x80-0x9F)    U+FFFD "�" (a terminal may act on them)
//   0x20-0x7E, 0xA0-0xFF       the Latin-1 character of that code
std::string TerminalText(std::string_view bytes, bool crLfBreaks = false);

// A line of JSON (UTF-8, as the records are written) for a terminal: the
// same JSON, with DEL and the C1 controls (U+0080-U+009F), which JSON lets
// stand as they are in a string, written as \u escapes instead. Everything
// else passes as it is: a JSON text holds no other control byte.
std::string TerminalJsonText(std::string_view json);

}  // namespace merrowin::app
