// Reading a record file for `replay`: one JSON object per line, each taken
// down to what a resend needs. Pure over the file's text; ReadRecordFile
// reads the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/RelayUrl.h"

namespace merrowin::relay {

struct TReplayRecord {
  std::size_t Number = 0;    // counted from 1 over the file's non-empty lines
  std::string Received;      // as recorded: "2026-12-24T09:15:02.123Z"
  std::int64_t ReceivedMs = 0;
  std::string Method;
  std::string Target;
  std::string ContentType;   // the first Content-Type header's value; empty without one
  std::string Body;          // the exact bytes
  std::optional<std::string> TxnId;  // the first txn_id parameter
};

struct TRecordFile {
  std::vector<TReplayRecord> Records;
  // Non-empty lines that are not a usable record (torn, not JSON, a field
  // missing or of the wrong type, a time or body that does not read back);
  // they keep their numbers, so the others' numbers never shift.
  std::size_t SkippedLines = 0;
};

// Lines end with LF (a CR before it is dropped); lines of nothing but
// blanks are not records and take no number. A usable line is an object
// with `received` (ParseRecordTime), `method` and `target` (no byte from
// 0x00 to 0x20 or 0x7F; an empty target is "/"), `body` (the byte mapping),
// and optionally `headers` ([name, value] pairs) and `params` ([name,
// value] pairs).
TRecordFile ParseRecordLines(std::string_view text);

// The note for standard error when lines were skipped ("records.jsonl: 2
// lines are not records and were skipped"); empty when none were.
std::string SkippedLinesNote(std::string_view file, std::size_t skipped);

// Reads and parses FILE; nullopt (the reason in *why) when it cannot be read.
std::optional<TRecordFile> ReadRecordFile(const std::filesystem::path& file, std::string* why = nullptr);

struct TSelection {
  std::vector<std::size_t> Picks;      // --pick; empty: every number
  std::optional<std::int64_t> SinceMs;  // --since
  std::optional<std::string> TxnId;     // --txn
};

// "--pick N[,N...]": numbers from 1, separated by commas, nothing else.
// Nullopt (the reason in *why) for an empty item, 0, a sign, a blank or a
// number beyond the size type.
std::optional<std::vector<std::size_t>> ParsePickList(std::string_view text, std::string* why = nullptr);

// The records every given option keeps (they intersect), in file order,
// each once whatever the order or repeats of the picks.
std::vector<const TReplayRecord*> Select(const TRecordFile& file, const TSelection& selection);

// The resend: "<method> <target> HTTP/1.1" CR LF, Host, Content-Type (left
// out when none was recorded), Content-Length (see SendsContentLength),
// "Connection: close", CR LF, the body unchanged. The target is the URL's
// own when it has one, else the recorded one.
std::string BuildReplayRequest(const TReplayRecord& record, const TRelayUrl& to);

}  // namespace merrowin::relay
