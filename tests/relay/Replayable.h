// The records replay can resend, read the way RunReplay reads them
// (records::ReadRecordLine with ReplayWants, then ReplayRecordOf), for the
// tables that pin what replay takes of a file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "records/RecordFile.h"
#include "relay/ReplayRecords.h"

namespace merrowin::relay {

struct TReplayable {
  std::vector<TReplayRecord> Records;
  // Bad lines and lines replay cannot use, together, as replay notes them.
  std::size_t SkippedLines = 0;
};

inline TReplayable Replayable(const records::TRecordFile& file) {
  TReplayable out;
  out.SkippedLines = file.BadLines;
  for (const records::TNumberedRecord& line : file.Records) {
    if (auto r = ReplayRecordOf(line)) {
      out.Records.push_back(std::move(*r));
    } else {
      ++out.SkippedLines;
    }
  }
  return out;
}

inline TReplayable ParseRecordLines(std::string_view text) {
  return Replayable(records::ParseRecordLines(text, ReplayWants()));
}

inline common::TResult<TReplayable> ReadRecordFile(const std::filesystem::path& file) {
  auto parsed = records::ReadRecordFile(file, ReplayWants());
  if (!parsed) return common::Fail(parsed.Error());
  return Replayable(*parsed);
}

inline std::vector<const TReplayRecord*> Select(const TReplayable& file, const TSelection& selection) {
  std::vector<const TReplayRecord*> kept;
  for (const TReplayRecord& r : file.Records)
    if (Selects(selection, r)) kept.push_back(&r);
  return kept;
}

}  // namespace merrowin::relay
