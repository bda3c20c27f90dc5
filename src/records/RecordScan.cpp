/*
 * Narrows ReadRecordLine to the `received` time and the parameters the caller names, and turns a
 * postback's line or an odd parameter into a failure.
 */
#include "records/RecordScan.h"

#include <span>

#include "records/RecordLine.h"

namespace merrowin::records {

common::TResult<TScannedRecord> ScanRecordLine(std::string_view line, std::initializer_list<std::string_view> names) {
  TRecordLineWants wants;
  wants.Request = false;
  wants.Outcome = false;
  // The span points into the caller's list, which lives only as long as the call.
  wants.ParamNames = std::span<const std::string_view>(names.begin(), names.size());
  auto read = ReadRecordLine(line, wants);
  if (!read) return common::Fail(read.Error());
  if (read->Postback) return common::Fail("a postback's line, not a notification's");
  if (read->OddParams) return common::Fail("a parameter is not a [name, value] pair");
  return TScannedRecord{std::move(read->Received), std::move(read->Params)};
}

}  // namespace merrowin::records
