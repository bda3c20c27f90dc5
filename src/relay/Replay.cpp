#include "relay/Replay.h"

#include <thread>
#include <vector>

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
  std::string why;
  const auto records = ReadRecordFile(file, &why);
  if (!records) {
    err << program << ": cannot read '" << file.string() << "': " << why << "\n";
    return 2;
  }
  if (const std::string note = SkippedLinesNote(file.string(), records->SkippedLines); !note.empty())
    err << note << "\n";

  std::vector<TExchangeOutcome> outcomes;
  for (const TReplayRecord* record : Select(*records, job.Selection)) {
    if (!outcomes.empty() && job.Delay.count() > 0) std::this_thread::sleep_for(job.Delay);
    outcomes.push_back(Exchange(job.To, BuildReplayRequest(*record, job.To), job.Exchange));
    out << ReplayLine(record->Received, record->TxnId, outcomes.back()) << "\n" << std::flush;
  }
  return ReplayExitStatus(outcomes);
}

}  // namespace merrowin::relay
