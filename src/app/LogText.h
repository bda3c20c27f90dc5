// The activity log's append rule and the display of 8-bit text, Qt-free.
//
// Texts are 8-bit, one byte one character. On screen (the activity log and
// every message box) each byte is shown by one mapping:
//   CR LF (a pair)        a line break (a new row)
//   lone CR (0x0D)        U+240D "␍"
//   lone LF (0x0A)        U+240A "␊"
//   tab (0x09)            a tab (kept)
//   other C0 (0x00-0x1F)  U+2400 + code ("␀" for NUL, "␛" for ESC ...)
//   DEL (0x7F)            U+2421 "␡"
//   0x20-0x7E, 0x80-0xFF  the Latin-1 character of that code (U+0020-U+007E,
//                         U+0080-U+00FF); the C1 controls 0x80-0x9F thus
//                         keep their code (most fonts draw nothing for them)
// CR LF pairs are found from the left: in CR CR LF the first CR is lone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace merrowin::app {

// The 8-bit text that the append rule inserts at the end of the log for a
// run of lines, applied line by line: while the log is empty or ends with a
// line break, line + CR LF; otherwise CR LF + line. logEndsWithBreak tells
// the log's state before the run (true also for an empty log);
// *endsWithBreakAfter, when given, receives the state after it. Applying the
// result once gives the same log as applying the rule to each line in turn.
std::string BuildAppendText(bool logEndsWithBreak, std::span<const std::string> lines,
                            bool* endsWithBreakAfter = nullptr);

// The on-screen text of 8-bit text, by the mapping above; a line break is
// U+000A.
std::u16string DisplayText(std::string_view bytes);

// Rows of the log per paragraph of its document. Within a paragraph rows are
// ended by a line separator (U+2028), which shows, moves the cursor, copies
// and reads back (toPlainText) as the same line break as a paragraph's end.
// A document with a paragraph per row keeps two search trees with a node per
// row, and each appended row then costs more the longer the log is; with 16
// rows to a paragraph the cost of a row stops growing with the log
// (bench/README.md, "The window").
inline constexpr std::size_t kRowsPerParagraph = 16;

// Turns the line breaks (U+000A) of a run's on-screen text into line
// separators, except every rowsPerParagraph-th one and one that ends the
// text, which stay paragraph ends: a run that ends with a line break leaves
// the log ending in an empty paragraph, as rows appended one by one do.
void GroupRows(std::u16string& text, std::size_t rowsPerParagraph = kRowsPerParagraph);

// The character one byte shows as when it is not part of a CR LF pair.
char16_t DisplayChar(unsigned char byte);

}  // namespace merrowin::app
