/*
 * Checks the table that ties a postback to a notification noted earlier: Note stores a body with
 * its time of receipt, the service's answer and a time point, and Match looks a postback up and
 * returns a verdict. A match on the exact bytes carries the stored answer; a looser one, by
 * ipn_track_id or by txn_id with payment_status, finds the notification but is expected
 * unverified. Further tests push on age, count and body bytes, and the last one uses one table
 * from eight threads. Time is passed in, counted from kT0, so no test has to wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RuleName.h"
#include "postback/Limits.h"
#include "postback/MatchTable.h"

namespace merrowin::postback {
namespace {

using namespace std::chrono_literals;

const std::string kCmd = "cmd=_notify-validate";
const TClock::time_point kT0 = TClock::time_point{} + 1000h;

const std::string kFirst =
    "payment_date=20%3A12%3A59+Jan+13%2C+2009+PST&payment_status=Completed&txn_id=61E67681CH3238416"
    "&ipn_track_id=track1";
const std::string kSecond = "payment_status=Pending&txn_id=2AB&ipn_track_id=track2";
// windows-1252 by default: the txn_id holds an é.
const std::string kThird = "payment_status=Refunded&txn_id=3%E9";

struct TMatchRow {
  const char* rule;
  std::string postback;
  TMatchedBy by;
  // Points at one of the constants above; null means that no match is expected.
  const std::string* of;  // the body of the notification it matched
  bool exact;
  bool verified;
};

class Matching : public testing::TestWithParam<TMatchRow> {};

TEST_P(Matching, FindsTheNotificationAndGivesTheServicesAnswerOnlyWhenExact) {
  const TMatchRow& row = GetParam();
  TMatchTable table;
  table.Note(kFirst, "2026-12-26T01:00:00.000Z", "VERIFIED", kT0);
  table.Note(kSecond, "2026-12-26T01:00:01.000Z", "INVALID", kT0);
  table.Note(kThird, "2026-12-26T01:00:02.000Z", "VERIFIED", kT0);
  // kFirst was noted as VERIFIED, so the inexact rows that find it and still expect Verified to be
  // false show that the answer is not handed on.
  const TPostbackVerdict v = table.Match(row.postback, kT0 + 1s);
  EXPECT_EQ(v.MatchedBy, row.by);
  // Without a match there is nothing to compare: Differences is empty although Exact is false, so
  // an empty list alone does not mean an exact postback.
  if (row.of == nullptr) {
    EXPECT_EQ(v.Of, nullptr);
    EXPECT_TRUE(v.Comparison.Differences.empty());
  } else {
    ASSERT_NE(v.Of, nullptr);
    EXPECT_EQ(v.Of->Body, *row.of);
    // Not exact always names what differs.
    EXPECT_EQ(v.Comparison.Differences.empty(), row.exact);
  }
  EXPECT_EQ(v.Comparison.Exact, row.exact);
  EXPECT_EQ(v.Verified, row.verified);
}

// The track id row differs from kFirst only in writing blanks as %20 instead of "+": the same text
// once decoded, but other bytes, so the match falls back to the id. In the charset row 3%C3%A9
// under UTF-8 and 3%E9 under windows-1252 both give "3é", so ids are compared as decoded text.
INSTANTIATE_TEST_SUITE_P(
    Rows, Matching,
    testing::Values(
        TMatchRow{"exact_cmd_first_gets_verified", kCmd + "&" + kFirst, TMatchedBy::ExactBytes, &kFirst, true, true},
        TMatchRow{"exact_cmd_last_gets_verified", kFirst + "&" + kCmd, TMatchedBy::ExactBytes, &kFirst, true, true},
        TMatchRow{"exact_gets_the_services_invalid", kCmd + "&" + kSecond, TMatchedBy::ExactBytes, &kSecond, true,
                  false},
        TMatchRow{"by_ipn_track_id_when_not_exact",
                  kCmd + "&payment_date=20%3A12%3A59%20Jan%2013%2C%202009%20PST&payment_status=Completed"
                         "&txn_id=61E67681CH3238416&ipn_track_id=track1",
                  TMatchedBy::IpnTrackId, &kFirst, false, false},
        TMatchRow{"by_txn_id_and_payment_status", kCmd + "&txn_id=2AB&payment_status=Pending",
                  TMatchedBy::TxnIdAndStatus, &kSecond, false, false},
        TMatchRow{"txn_id_decoded_per_the_postbacks_charset",
                  kCmd + "&charset=UTF-8&payment_status=Refunded&txn_id=3%C3%A9", TMatchedBy::TxnIdAndStatus, &kThird,
                  false, false},
        TMatchRow{"txn_id_with_another_status_matches_nothing", kCmd + "&txn_id=2AB&payment_status=Completed",
                  TMatchedBy::None, nullptr, false, false},
        TMatchRow{"an_unknown_track_id_matches_nothing", kCmd + "&ipn_track_id=track9", TMatchedBy::None, nullptr,
                  false, false},
        TMatchRow{"one_field_more_is_not_exact", kCmd + "&" + kFirst + "&x=1", TMatchedBy::IpnTrackId, &kFirst, false,
                  false},
        TMatchRow{"an_empty_postback", "", TMatchedBy::None, nullptr, false, false}),
    RuleName());

TEST(MatchTable, AnExactPostbackOfAFailedValidationIsInvalid) {
  TMatchTable table;
  // nullopt is a validation that got no answer: the bytes match, but there is no VERIFIED to pass
  // on.
  table.Note(kFirst, "r", std::nullopt, kT0);
  const TPostbackVerdict v = table.Match(kCmd + "&" + kFirst, kT0);
  EXPECT_EQ(v.MatchedBy, TMatchedBy::ExactBytes);
  EXPECT_FALSE(v.Verified);
}

TEST(MatchTable, ReadsTheIdsAndKeepsWhatItWasGiven) {
  TMatchTable table;
  table.Note(kThird, "2026-12-26T01:00:02.000Z", "VERIFIED", kT0);
  const TPostbackVerdict v = table.Match(kThird + "&" + kCmd, kT0);
  ASSERT_NE(v.Of, nullptr);
  EXPECT_EQ(v.Of->Received, "2026-12-26T01:00:02.000Z");
  // Noted as the single byte E9, the é comes back as UTF-8 C3 A9: the ids are kept decoded, while
  // Body keeps the bytes as received.
  EXPECT_EQ(v.Of->TxnId, std::optional<std::string>("3\xC3\xA9"));
  EXPECT_EQ(v.Of->PaymentStatus, std::optional<std::string>("Refunded"));
  EXPECT_EQ(v.Of->IpnTrackId, std::nullopt);
  EXPECT_EQ(v.Of->NotedAt, kT0);
  EXPECT_EQ(v.PostbackTxnId, std::optional<std::string>("3\xC3\xA9"));
}

TEST(MatchTable, TheNewestNotificationOfAKeyWinsAndOutlivesTheOlder) {
  // At most two entries, so a third Note drops the oldest.
  TMatchTable table(TMatchLimits{10min, 2, 1 << 20});
  table.Note("ipn_track_id=t&txn_id=1", "old", "INVALID", kT0);
  table.Note("ipn_track_id=t&txn_id=2", "new", "VERIFIED", kT0);
  // Both entries carry the track id t; the later one answers for it.
  EXPECT_EQ(table.Match(kCmd + "&ipn_track_id=t", kT0).Of->Received, "new");
  // The same body twice: the older one dropped, the newer still matches
  // by its bytes and gives its own answer.
  table.Note("ipn_track_id=t&txn_id=2", "again", "INVALID", kT0);
  // The table holds "new" and "again" here. The two fillers push both out, after which neither the
  // bytes nor the track id may still lead to a dropped entry.
  table.Note("x=1", "filler", "VERIFIED", kT0);
  table.Note("x=2", "filler", "VERIFIED", kT0);
  EXPECT_EQ(table.Match(kCmd + "&ipn_track_id=t&txn_id=2", kT0).MatchedBy, TMatchedBy::None);
  table.Note("ipn_track_id=t&txn_id=2", "first", "VERIFIED", kT0);
  table.Note("ipn_track_id=t&txn_id=2", "second", "INVALID", kT0);
  // Drops "first" alone. Its removal must not take away the lookup by bytes that "second" now
  // holds, or the match below would fail.
  table.Note("y=1", "filler", "VERIFIED", kT0);
  const TPostbackVerdict v = table.Match(kCmd + "&ipn_track_id=t&txn_id=2", kT0);
  ASSERT_EQ(v.MatchedBy, TMatchedBy::ExactBytes);
  EXPECT_EQ(v.Of->Received, "second");
  EXPECT_FALSE(v.Verified);
}

TEST(MatchTableBounds, TheDefaultsAreTheLimits) {
  const TMatchLimits d;
  EXPECT_EQ(d.For, TClock::duration(kMatchableFor));
  EXPECT_EQ(d.Count, kMatchableCount);
  EXPECT_EQ(d.BodyBytes, kMatchableBodyBytes);
  // The literals pin the numbers themselves, so changing a constant fails here.
  EXPECT_EQ(kMatchableFor, 10min);
  EXPECT_EQ(kMatchableCount, 10'000u);
  EXPECT_EQ(kMatchableBodyBytes, 64u * 1024 * 1024);
}

TEST(MatchTableBounds, TenThousandNotificationsAndTheOldestGoes) {
  TMatchTable table;
  // The <= makes 10,001 notes, ids 0 to 10,000: id 0 is pushed out and id 1 is the oldest left.
  for (std::size_t i = 0; i <= kMatchableCount; ++i) {
    table.Note("txn_id=" + std::to_string(i) + "&payment_status=Completed", "r", "VERIFIED", kT0);
  }
  EXPECT_EQ(table.Size(), kMatchableCount);
  EXPECT_EQ(table.Match(kCmd + "&txn_id=0&payment_status=Completed", kT0).MatchedBy, TMatchedBy::None);
  EXPECT_EQ(table.Match(kCmd + "&txn_id=1&payment_status=Completed", kT0).MatchedBy, TMatchedBy::ExactBytes);
  // Without the cmd field the text is not the exact postback, so it matches by its ids only.
  EXPECT_EQ(table.Match("txn_id=1&payment_status=Completed", kT0).MatchedBy, TMatchedBy::TxnIdAndStatus);
}

TEST(MatchTableBounds, TenMinutesAndNotAMomentLonger) {
  TMatchTable table;
  table.Note(kFirst, "r", "VERIFIED", kT0);
  table.Note(kSecond, "r", "VERIFIED", kT0 + 1s);
  // The limit is inclusive: an entry exactly ten minutes old still matches, one nanosecond later
  // it does not.
  EXPECT_EQ(table.Match(kCmd + "&" + kFirst, kT0 + 10min).MatchedBy, TMatchedBy::ExactBytes);
  EXPECT_EQ(table.Match(kCmd + "&" + kFirst, kT0 + 10min + 1ns).MatchedBy, TMatchedBy::None);
  // Size takes no time, so it shows what the last Match left: that call removed kFirst, while
  // kSecond, noted 1 s later, stays.
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Match(kCmd + "&ipn_track_id=track1", kT0 + 10min + 1ns).MatchedBy, TMatchedBy::None);
  EXPECT_EQ(table.Match(kCmd + "&" + kSecond, kT0 + 10min + 1s).MatchedBy, TMatchedBy::ExactBytes);
  // An empty postback matches nothing but still clears out what has expired.
  EXPECT_EQ(table.Match("", kT0 + 20min).MatchedBy, TMatchedBy::None);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.BodyBytes(), 0u);
}

TEST(MatchTableBounds, SixtyFourMebibytesOfBodies) {
  TMatchTable table;
  // "n=0" is 3 bytes, so each body is exactly 16 MiB and four of them reach 64 MiB to the byte,
  // which is still allowed.
  const std::size_t quarter = kMatchableBodyBytes / 4;
  for (int i = 0; i < 4; ++i)
    table.Note("n=" + std::to_string(i) + std::string(quarter - 3, 'x'), "r", "VERIFIED", kT0);
  EXPECT_EQ(table.Size(), 4u);
  EXPECT_EQ(table.BodyBytes(), kMatchableBodyBytes);
  // Three bytes more go over the bound, so the oldest 16 MiB body is dropped and four entries
  // remain.
  table.Note("n=4", "r", "VERIFIED", kT0);
  EXPECT_EQ(table.Size(), 4u);
  EXPECT_EQ(table.BodyBytes(), kMatchableBodyBytes - quarter + 3);
  // A body over the bound alone is never kept, and takes the rest with it.
  table.Note(std::string(kMatchableBodyBytes + 1, 'y'), "r", "VERIFIED", kT0);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.BodyBytes(), 0u);
}

TEST(MatchTableThreads, NotesAndMatchesFromManyThreadsAtOnce) {
  TMatchTable table(TMatchLimits{10min, 100, 1 << 20});
  // The threads only count failures; the check is made once, after all have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&table, &wrong, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string body = "txn_id=" + std::to_string(t) + "-" + std::to_string(i) + "&payment_status=Completed";
        table.Note(body, "r", "VERIFIED", kT0);
        // v.Of is read after Match has returned, when other threads may already have pushed the
        // entry out, so what it points to must outlive its removal from the table.
        const TPostbackVerdict v = table.Match(kCmd + "&" + body, kT0);
        // Another thread may have pushed it out, never matched it wrongly.
        if (v.Of != nullptr && (v.Of->Body != body || !v.Verified)) ++wrong;
        if (table.Size() > 100) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 x 500 = 4,000 distinct bodies of at most 37 bytes: the count of 100 is the bound that works
  // here, not the 1 MiB.
  EXPECT_EQ(table.Size(), 100u);
}

}  // namespace
}  // namespace merrowin::postback
