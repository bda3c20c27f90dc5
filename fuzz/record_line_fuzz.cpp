// The record-line reader against arbitrary bytes: it never crashes and
// never recurses (nesting is bounded), it reads exactly the lines a JSON
// parser reads as an object with a string `received` (unless nested past
// its bound), with the same `received`; the quick read for the resend index
// agrees with it; and a file of these bytes counts each non-blank line once,
// as a record or as a bad line.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "common/Text.h"
#include "records/RecordFile.h"
#include "records/RecordLine.h"
#include "records/RecordScan.h"

namespace {

using namespace merrowin::records;

std::size_t NonBlankLines(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!merrowin::common::TrimBlanks(line).empty()) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto line = ReadRecordLine(input);
  const auto parsed = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  // The JSON parser passes over a byte order mark at the start, and takes a
  // NUL byte for the end of its input; a record line has neither.
  const bool quirk = input.starts_with("\xEF\xBB\xBF") || input.find('\0') != std::string_view::npos;
  const bool record =
      !parsed.is_discarded() && parsed.is_object() && parsed.contains("received") && parsed["received"].is_string();
  if (line) {
    FUZZ_CHECK(!quirk && record);
    FUZZ_CHECK(line->Received == parsed["received"].get<std::string>());
  } else if (record && !quirk) {
    FUZZ_CHECK(line.Error() == "nested deeper than 64 levels");
  }

  const auto scanned = ScanRecordLine(input, {"ipn_track_id", "txn_id", "payment_status", "txn_type"});
  FUZZ_CHECK(scanned.Ok() == (line.Ok() && !line->OddParams));
  if (scanned) FUZZ_CHECK(scanned->Received == line->Received);

  const TRecordFile file = ParseRecordLines(input);
  FUZZ_CHECK(file.Records.size() + file.BadLines == NonBlankLines(input));
  std::size_t previous = 0;
  for (const TNumberedRecord& r : file.Records) {
    FUZZ_CHECK(r.Number > previous);
    previous = r.Number;
  }
  return 0;
}
