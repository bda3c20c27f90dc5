// What `replay` takes of a record (records::ReadRecordLine reads the line):
// the parts a resend needs, the selection, and the resend's bytes. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "records/RecordFile.h"
#include "relay/RelayUrl.h"

namespace merrowin::relay {

struct TReplayRecord {
  std::size_t Number = 0;  // counted from 1 over the file's non-empty lines
  std::string Received;    // as recorded: "2026-12-24T09:15:02.123Z"
  std::int64_t ReceivedMs = 0;
  std::string Method;
  std::string Target;
  std::string ContentType;           // the first Content-Type header's value; empty without one
  std::string Body;                  // the exact bytes
  std::optional<std::string> TxnId;  // the first txn_id parameter
};

// The replay's record of a record line, or nullopt when it cannot be
// replayed: `received` must read as a time (records::ParseRecordTime),
// `method` and `target` must be strings without a byte from 0x00 to 0x20 or
// 0x7F (an empty target is "/"), `method` not empty, `body` a string, each
// of them and the first Content-Type header's value in the byte mapping.
// The txn_id is the first txn_id parameter.
std::optional<TReplayRecord> ReplayRecordOf(const records::TNumberedRecord& line);

// The parts of a record line replay reads (records::TRecordLineWants).
records::TRecordLineWants ReplayWants();

struct TSelection {
  std::vector<std::size_t> Picks;       // --pick; empty: every number
  std::optional<std::int64_t> SinceMs;  // --since
  std::optional<std::string> TxnId;     // --txn
};

// "--pick N[,N...]": numbers from 1, separated by commas, nothing else.
// Fails for an empty item, 0, a sign, a blank or a number beyond the size
// type.
common::TResult<std::vector<std::size_t>> ParsePickList(std::string_view text);

// Whether every given option keeps this record (they intersect); a record
// is kept once whatever the order or repeats of the picks.
bool Selects(const TSelection& selection, const TReplayRecord& record);

// The last record number the selection can keep (the highest pick), or
// nullopt when any number can be kept: past it, reading on cannot add to the
// selection.
std::optional<std::size_t> LastSelectable(const TSelection& selection);

// The resend: "<method> <target> HTTP/1.1" CR LF, Host, Content-Type (left
// out when none was recorded), Content-Length (see SendsContentLength),
// "Connection: close", CR LF, the body unchanged. The target is the URL's
// own when it has one, else the recorded one.
std::string BuildReplayRequest(const TReplayRecord& record, const TRelayUrl& to);

}  // namespace merrowin::relay
