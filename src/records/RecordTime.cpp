/*
 * Converts between a time point and the fixed-width text of a record. The writer splits the time
 * into whole seconds, for gmtime_r, and a rest in milliseconds. The reader checks every position
 * of the text, then the calendar, and only then counts milliseconds.
 */
#include "records/RecordTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/Text.h"

namespace merrowin::records {
namespace {

// Takes exactly `count` digits, so a sign or a blank fails. After a failure `value` may hold a
// part of the number.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!common::IsDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // floor rounds toward the past, so the rest stays within 0 to 999 before 1970 too: -1 ms is
  // second -1 and 999 ms.
  const auto secs = floor<seconds>(ms);
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buffer;
}

std::optional<std::int64_t> ParseRecordTime(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.mmm]Z
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!Digits(t, 0, 4, y) || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' || !Digits(t, 8, 2, d) ||
      t[10] != 'T' || !Digits(t, 11, 2, h) || t[13] != ':' || !Digits(t, 14, 2, mi) || t[16] != ':' ||
      !Digits(t, 17, 2, s)) {
    return std::nullopt;
  }
  if (t.size() == 24 && (t[19] != '.' || !Digits(t, 20, 3, ms))) return std::nullopt;
  if (t.back() != 'Z') return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows the month lengths and leap years: 2026-02-29 fails, 2028-02-29 passes.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const sys_time<milliseconds> at = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  return at.time_since_epoch().count();
}

}  // namespace merrowin::records
