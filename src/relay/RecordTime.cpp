/*
 * Converts a fixed-width UTC timestamp to milliseconds since 1970. ParseRecordTime checks the
 * length, then the digits and separators, then the ranges; only after that does it do calendar
 * arithmetic, because the helpers do no checks of their own on month or day.
 */
#include "relay/RecordTime.h"

#include "common/Text.h"

namespace merrowin::relay {
namespace {

bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!common::IsDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table directly.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, so a leap day falls at the year's end. For 1970-01-01: y 1969,
  // era 4, yoe 369, doy 306, doe 135080, result 0.
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

}  // namespace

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
  // The month test comes before DaysInMonth, which relies on it.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const std::int64_t seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return seconds * 1000 + ms;
}

}  // namespace merrowin::relay
