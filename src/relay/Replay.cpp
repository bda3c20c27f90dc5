#include "relay/Replay.h"

#include <thread>
#include <vector>

#include "records/RecordFile.h"
#include "relay/Samples.h"

namespace merrowin::relay {

int RunReplay(const TReplayJob& job, std::ostream& out, std::ostream& err, std::string_view program) {
  std::filesystem::path file = job.File;
  if (job.Samples) {
    const auto found = FindSamples();
    if (!found) {
      err << program << ": cannot find samples.jsonl\n";
      return 2;
    }
    file = *found;
  }
  auto reader = records::TRecordFileReader::Open(file, ReplayWants());
  if (!reader) {
    err << program << ": cannot read '" << file.string() << "': " << reader.Error() << "\n";
    return 2;
  }
  // The file is streamed: each record is sent and its line written before
  // the next is read, and nothing of a reply is kept but whether it was a
  // 2xx. Past the last record the selection can keep, nothing more is read.
  const auto last = LastSelectable(job.Selection);
  std::size_t skipped = 0;
  TReplayTally tally;
  while (!last || reader->LinesNumbered() < *last) {
    const auto line = reader->Next();
    if (!line) break;
    const auto record = ReplayRecordOf(*line);
    if (!record) {
      ++skipped;
      continue;
    }
    if (!Selects(job.Selection, *record)) continue;
    if (tally.Sent > 0 && job.Delay.count() > 0) std::this_thread::sleep_for(job.Delay);
    const TExchangeOutcome outcome = Exchange(job.To, BuildReplayRequest(*record, job.To), job.Exchange);
    tally.Count(outcome);
    out << ReplayLine(record->Received, record->TxnId, outcome) << "\n" << std::flush;
  }
  if (!reader->ReadError().empty()) {
    err << program << ": cannot read '" << file.string() << "': " << reader->ReadError() << "\n";
    return 2;
  }
  if (const std::string note = records::SkippedLinesNote(file.string(), reader->BadLines() + skipped); !note.empty())
    err << note << "\n";
  if (tally.Sent == 0) err << program << ": no records matched\n";
  return ReplayExitStatus(tally);
}

}  // namespace merrowin::relay
