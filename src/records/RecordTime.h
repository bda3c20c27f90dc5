// The records' `received` time, RFC 3339 in UTC, both ways:
// "2026-12-24T09:15:02.123Z", or without the milliseconds when read:
// "2026-12-24T09:15:02Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merrowin::records {

// UTC with milliseconds, as every record is written: "2026-12-24T09:15:02.123Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

// Milliseconds since 1970-01-01T00:00:00Z. Nullopt for any other form: an
// offset other than "Z", lower-case "t" or "z", a fraction of other than
// three digits, a field out of its range (month 13, February 30, hour 24,
// second 60).
std::optional<std::int64_t> ParseRecordTime(std::string_view text);

}  // namespace merrowin::records
