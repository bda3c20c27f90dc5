// `merrowin replay`: resends the notifications of a record file (or the
// shipped samples) to a URL, one line on standard output each.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>

#include "relay/Exchange.h"
#include "relay/RelayUrl.h"
#include "relay/ReplayRecords.h"

namespace merrowin::relay {

struct TReplayJob {
  std::filesystem::path File;  // ignored with Samples
  bool Samples = false;        // the shipped samples.jsonl (FindSamples)
  TRelayUrl To;
  TSelection Selection;
  std::chrono::milliseconds Delay{0};  // between two records
  TExchangeSettings Exchange;
};

// Streams the file (unreadable or no samples found: a line on `err`, 2),
// sends each selected record in file order and writes its ReplayLine to
// `out`, flushed, before reading on; stops reading past the last record the
// selection can keep. Then notes skipped lines on `err`, and says "no
// records matched" there when nothing was sent. Returns ReplayExitStatus.
int RunReplay(const TReplayJob& job, std::ostream& out, std::ostream& err, std::string_view program);

}  // namespace merrowin::relay
