// The difference finder: compares a postback (what a merchant's listener
// posted back for validation) with the notification it answers, on the raw
// bytes, and names each way in which it is not the notification's body with
// "cmd=_notify-validate" before or after it. Pure: no sockets, no clocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace merrowin::postback {

enum class TDifferenceKind {
  PlusReencoded,       // "+" (a blank) came back as "%20"
  PlusDecoded,         // "%2B" came back as "+"
  HexCase,             // "%3a" for "%3A", or the reverse
  EncodedDifferently,  // the same byte written another way ("@" as "%40")
  CharsetReencoded,    // the characters re-encoded from the declared charset
  LineBreaks,          // CR LF as LF, or the reverse
  ValueChanged,        // any other change
  Missing,             // a parameter not posted back
  Added,               // a parameter the notification does not have
  Reordered,           // posted back out of order
  CmdMissing,          // no cmd=_notify-validate
};

// The word the log and the records use for a kind ("plus-reencoded"...).
std::string_view KindWord(TDifferenceKind kind);

struct TDifference {
  TDifferenceKind Kind = TDifferenceKind::ValueChanged;
  std::string Parameter;  // the parameter's name, decoded (bytes)
  // Where the difference starts in the notification's body. An added
  // parameter's is where it would stand; cmd-missing's is 0.
  std::size_t Offset = 0;
  // The bytes sent (always the notification's bytes at Offset) and the ones
  // that came back in their place: the first differing piece of a value (of
  // Count pieces of the same kind in it), a whole field for a missing,
  // added or reordered one, nothing for cmd-missing.
  std::string Sent;
  std::string Got;
  std::size_t Count = 1;
  std::string Text;  // one line a merchant understands
};

struct TComparison {
  bool Exact = false;
  // In the notification's order (by Offset); never empty when not Exact.
  std::vector<TDifference> Differences;
};

// The postback's validation parameter and the two forms the service accepts.
inline constexpr std::string_view kCmdField = "cmd=_notify-validate";

// True when `postback` is `notification` with "cmd=_notify-validate&" before
// it or "&cmd=_notify-validate" after it.
bool IsExactPostback(std::string_view notification, std::string_view postback);

// The notification's body as it was received (and forwarded), and the
// postback's body. Values are compared per the charset each declares (its
// first "charset" field, any case; windows-1252 when none or unknown; the
// postback's falls back to the notification's).
TComparison FindDifferences(std::string_view notification, std::string_view postback);

}  // namespace merrowin::postback
