// The record time read back: RFC 3339 in UTC, milliseconds optional.
#include "records/RecordTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "RuleName.h"

namespace merrowin::records {
namespace {

// PrintTo is found through the argument's type, so a failing row is reported by its rule name
// instead of a dump of its bytes.
struct TTimeRow {
  const char* rule;
  friend void PrintTo(const TTimeRow& r, std::ostream* os) { *os << r.rule; }
  const char* Text;
  // Milliseconds since 1970, negative before it; nullopt marks a text that must be refused.
  std::optional<std::int64_t> Ms;
};

class RecordTime : public testing::TestWithParam<TTimeRow> {};

TEST_P(RecordTime, Parses) {
  const TTimeRow& row = GetParam();
  // Both sides are optionals, so accepting a bad text fails just as a wrong number does.
  EXPECT_EQ(ParseRecordTime(row.Text), row.Ms);
}

// The fraction is either absent or exactly three digits: with .123 the value ends in 702123,
// without it in 702000. One second before 1970 is -1000. The refused rows are near misses, such as
// a day the month lacks, second 60, or an offset that means UTC but is not written as Z.
INSTANTIATE_TEST_SUITE_P(Table, RecordTime,
                         testing::Values(TTimeRow{"epoch", "1970-01-01T00:00:00.000Z", 0},
                                         TTimeRow{"with_milliseconds", "2026-12-24T09:15:02.123Z", 1798103702123},
                                         TTimeRow{"without_milliseconds", "2026-12-24T09:15:02Z", 1798103702000},
                                         TTimeRow{"leap_day", "2024-02-29T23:59:59.999Z", 1709251199999},
                                         TTimeRow{"before_1970", "1969-12-31T23:59:59.000Z", -1000},
                                         TTimeRow{"february_30", "2026-02-30T00:00:00Z", std::nullopt},
                                         TTimeRow{"february_29_of_a_common_year", "2026-02-29T00:00:00Z", std::nullopt},
                                         TTimeRow{"month_13", "2026-13-01T00:00:00Z", std::nullopt},
                                         TTimeRow{"hour_24", "2026-12-24T24:00:00Z", std::nullopt},
                                         TTimeRow{"second_60", "2026-12-24T23:59:60Z", std::nullopt},
                                         TTimeRow{"offset_instead_of_z", "2026-12-24T09:15:02.123+00:00", std::nullopt},
                                         TTimeRow{"lower_case_t_and_z", "2026-12-24t09:15:02.123z", std::nullopt},
                                         TTimeRow{"two_fraction_digits", "2026-12-24T09:15:02.12Z", std::nullopt},
                                         TTimeRow{"six_fraction_digits", "2026-12-24T09:15:02.123456Z", std::nullopt},
                                         TTimeRow{"date_only", "2026-12-24", std::nullopt},
                                         TTimeRow{"blank_instead_of_t", "2026-12-24 09:15:02Z", std::nullopt}),
                         RuleName{});

// Ties the parser to the writer, so a change to the written form that the parser does not follow
// shows up here.
TEST(RecordTime, ReadsBackWhatIsWritten) {
  // Whole milliseconds only, because Rfc3339Utc drops finer digits and such a value could not come
  // back equal.
  for (const std::int64_t ms : {std::int64_t{0}, std::int64_t{1798103702123}, std::int64_t{1709251199999}}) {
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds{ms}};
    EXPECT_EQ(ParseRecordTime(Rfc3339Utc(at)), ms) << Rfc3339Utc(at);
  }
}

}  // namespace
}  // namespace merrowin::records
