// A quick read of one record line for what resend detection needs: its
// `received` time and a few of its parameters. It walks the JSON without
// building it, so a file of many records loads at the speed of reading it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/FormDecoder.h"

namespace merrowin::records {

struct TScannedRecord {
  std::string Received;
  // The parameters whose names are among those asked for, in order.
  std::vector<TParam> Params;
};

// Reads one line (without its line feed). Nothing when it is not a whole
// JSON object with a string `received` (a torn or foreign line); `params`,
// when present, must be an array of [string, string] pairs.
std::optional<TScannedRecord> ScanRecordLine(std::string_view line, std::initializer_list<std::string_view> names);

}  // namespace merrowin::records
