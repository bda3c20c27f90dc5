// What resend detection needs of one record line: its `received` time and
// a few of its parameters, read by the one record-line reader
// (ReadRecordLine) with only those fields built.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "records/FormDecoder.h"

namespace merrowin::records {

struct TScannedRecord {
  std::string Received;
  // The parameters whose names are among those asked for, in order.
  std::vector<TParam> Params;
};

// Reads one line (without its line feed). Fails (ReadRecordLine's reason)
// when it is not a record line (a torn or foreign line), and when its
// `params` array holds an item that is not a [string, string] pair, and for
// a postback's line.
common::TResult<TScannedRecord> ScanRecordLine(std::string_view line, std::initializer_list<std::string_view> names);

}  // namespace merrowin::records
