// A postback's record: a line of its own in the record file, beside the
// notifications' lines, with its keys in a fixed order:
// {"postback": {"received", "peer", "target", "body", "of", "exact",
// "differences", "answer"}}. Replay and the resend index read only
// notification lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/Record.h"

namespace merrowin::records {

// Texts are bytes, as received or found.
struct TPostbackDifferenceFields {
  std::string Kind;  // one of the finder's words ("plus-reencoded"...)
  std::string Parameter;
  std::size_t Offset = 0;  // in the notification's body
  std::string Sent;
  std::string Got;
  std::string Text;
};

// The notification a postback answers: its own `received` and ids (UTF-8,
// as its record's params hold them).
struct TPostbackOf {
  std::string Received;
  std::optional<std::string> IpnTrackId;
  std::optional<std::string> TxnId;
};

struct TPostbackFields {
  std::chrono::system_clock::time_point Received;
  std::string Peer;  // FormatPeer()
  std::string Target;
  std::string Body;
  std::optional<TPostbackOf> Of;  // none when no notification matched
  bool Exact = false;
  std::vector<TPostbackDifferenceFields> Differences;
  std::string Answer;  // VERIFIED or INVALID
};

// The record and its line. Byte texts go in through common::Latin1ToUtf8,
// so building and dumping never throws.
TRecord MakePostbackRecord(const TPostbackFields& x);

}  // namespace merrowin::records
