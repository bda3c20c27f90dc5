// The check's plan: what each notification is read as, which sends the
// probes make of a set, and the bytes each notification goes out with, read
// back by the listener's own request reader (split at every byte).
#include "check/CheckPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RuleName.h"
#include "check/Limits.h"
#include "listener/RequestReader.h"
#include "records/RecordFile.h"
#include "relay/ReplayRecords.h"

namespace merrowin::check {
namespace {

const std::filesystem::path kSamples = std::filesystem::path(MERROWIN_SOURCE_DATA_DIR) / "samples.jsonl";

// The shipped samples as the check reads them.
std::vector<TCheckNotification> Samples() {
  auto reader = records::TRecordFileReader::Open(kSamples, relay::ReplayWants());
  EXPECT_TRUE(reader);
  std::vector<TCheckNotification> set;
  if (!reader) return set;
  while (const auto line = reader->Next()) {
    const auto record = relay::ReplayRecordOf(*line);
    EXPECT_TRUE(record);
    if (record) set.push_back(ReadNotification(record->Body, record->Target));
  }
  return set;
}

struct TReadRow {
  const char* rule;
  friend void PrintTo(const TReadRow& r, std::ostream* os) { *os << r.rule; }
  std::string body;
  std::optional<std::string> type, txn, status, charset;
};

class ReadNotificationRules : public testing::TestWithParam<TReadRow> {};

TEST_P(ReadNotificationRules, ReadsTheFirstOfEachFieldPerTheCharset) {
  const TReadRow& row = GetParam();
  const TCheckNotification n = ReadNotification(row.body);
  EXPECT_EQ(n.Body, row.body);
  EXPECT_EQ(n.Target, "/");
  EXPECT_EQ(n.TxnType, row.type);
  EXPECT_EQ(n.TxnId, row.txn);
  EXPECT_EQ(n.PaymentStatus, row.status);
  EXPECT_EQ(n.Charset, row.charset);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadNotificationRules,
    testing::Values(
        TReadRow{"AllFour", "txn_type=cart&txn_id=A1&payment_status=Completed&charset=UTF-8", "cart", "A1", "Completed",
                 "UTF-8"},
        TReadRow{"FirstOfEachWins", "txn_id=A&txn_id=B&charset=x-bad&CHARSET=UTF-8", std::nullopt, "A", std::nullopt,
                 "x-bad"},
        TReadRow{"CharsetNameAnyCase", "Charset=windows-1252&txn_id=%E9", std::nullopt, "\xC3\xA9", std::nullopt,
                 "windows-1252"},
        TReadRow{"NoCharsetReadsWindows1252", "txn_id=%80", std::nullopt, "\xE2\x82\xAC", std::nullopt, std::nullopt},
        TReadRow{"Utf8Declared", "charset=UTF-8&txn_id=%C3%A9", std::nullopt, "\xC3\xA9", std::nullopt, "UTF-8"},
        TReadRow{"PlusIsABlank", "payment_status=Pending+x", std::nullopt, std::nullopt, "Pending x", std::nullopt},
        TReadRow{"EmptyBody", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    RuleName());

struct TTypeRow {
  const char* rule;
  friend void PrintTo(const TTypeRow& r, std::ostream* os) { *os << r.rule; }
  std::string body, type, want;
};

class WithTxnTypeRules : public testing::TestWithParam<TTypeRow> {};

TEST_P(WithTxnTypeRules, ReplacesTheFirstValueOrPutsOneInFront) {
  EXPECT_EQ(WithTxnType(GetParam().body, GetParam().type), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WithTxnTypeRules,
    testing::Values(TTypeRow{"ReplacedInPlace", "a=1&txn_type=cart&b=2", "new_case", "a=1&txn_type=new_case&b=2"},
                    TTypeRow{"OnlyTheFirst", "txn_type=x&txn_type=y", "z", "txn_type=z&txn_type=y"},
                    TTypeRow{"AtTheEnd", "a=1&txn_type=cart", "z", "a=1&txn_type=z"},
                    TTypeRow{"EmptyValue", "txn_type=&a=1", "z", "txn_type=z&a=1"},
                    TTypeRow{"LongerNameIsNotIt", "txn_type_x=1&a=2", "z", "txn_type=z&txn_type_x=1&a=2"},
                    TTypeRow{"NoneInFront", "a=1", "z", "txn_type=z&a=1"},
                    TTypeRow{"EmptyBody", "", "z", "txn_type=z"}),
    RuleName());

std::vector<TCheckKind> Kinds(const TPlan& plan) {
  std::vector<TCheckKind> kinds;
  for (const TPlannedSend& s : plan.Sends) kinds.push_back(s.Kind);
  return kinds;
}

TEST(PlanChecks, EveryNotificationThenEachProbeOnTheShippedSamples) {
  const auto set = Samples();
  ASSERT_GE(set.size(), 22u);
  const TPlan plan = PlanChecks(set);
  EXPECT_TRUE(plan.Skipped.empty());
  ASSERT_EQ(plan.Sends.size(), set.size() + 5);
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(plan.Sends[i].Kind, TCheckKind::Notification);
    EXPECT_EQ(plan.Sends[i].N.Body, set[i].Body);
    EXPECT_FALSE(plan.Sends[i].ForceInvalid);
  }
  const auto* probe = &plan.Sends[set.size()];
  // resend: the first notification, byte for byte.
  EXPECT_EQ(probe[0].Kind, TCheckKind::Resend);
  EXPECT_EQ(probe[0].N.Body, set[0].Body);
  // order: Completed, then Pending of one txn_id.
  EXPECT_EQ(probe[1].Kind, TCheckKind::Order);
  EXPECT_EQ(probe[2].Kind, TCheckKind::Order);
  EXPECT_EQ(probe[1].N.PaymentStatus, "Completed");
  EXPECT_EQ(probe[2].N.PaymentStatus, "Pending");
  ASSERT_TRUE(probe[1].N.TxnId);
  EXPECT_EQ(probe[1].N.TxnId, probe[2].N.TxnId);
  // unknown type: one the samples do not hold (they hold new_case and adjustment).
  EXPECT_EQ(probe[3].Kind, TCheckKind::UnknownType);
  EXPECT_EQ(probe[3].N.TxnType, std::string(kUnknownTypes[0]));
  EXPECT_EQ(probe[3].N.Body, WithTxnType(set[0].Body, kUnknownTypes[0]));
  for (const auto& n : set) EXPECT_NE(n.TxnType, probe[3].N.TxnType);
  // INVALID path: the second notification, answered INVALID.
  EXPECT_EQ(probe[4].Kind, TCheckKind::InvalidPath);
  EXPECT_EQ(probe[4].N.Body, set[1].Body);
  EXPECT_TRUE(probe[4].ForceInvalid);
}

TEST(PlanChecks, ProbesFollowWhatTheSetHolds) {
  EXPECT_TRUE(PlanChecks({}).Sends.empty());

  // One untyped notification: no order pair (said), a txn_type put in front.
  const TPlan one = PlanChecks({ReadNotification("txn_id=A&payment_status=Refunded")});
  EXPECT_EQ(Kinds(one), (std::vector<TCheckKind>{TCheckKind::Notification, TCheckKind::Resend, TCheckKind::UnknownType,
                                                 TCheckKind::InvalidPath}));
  ASSERT_EQ(one.Skipped.size(), 1u);
  EXPECT_NE(one.Skipped[0].find("order"), std::string::npos);
  EXPECT_EQ(one.Sends[2].N.Body,
            std::string("txn_type=") + std::string(kUnknownTypes[0]) + "&txn_id=A&payment_status=Refunded");
  EXPECT_EQ(one.Sends[3].N.Body, "txn_id=A&payment_status=Refunded");  // the first, there being no second

  // The set already holds the first unknown types: the next one is taken.
  const TPlan typed = PlanChecks(
      {ReadNotification("txn_type=" + std::string(kUnknownTypes[0])), ReadNotification("txn_type=new_case&txn_id=B")});
  EXPECT_EQ(typed.Sends[3].N.TxnType, "adjustment");

  // A Pending with no Completed of its txn_id, and a Completed of another: no pair.
  const TPlan unpaired = PlanChecks(
      {ReadNotification("txn_id=A&payment_status=Pending"), ReadNotification("txn_id=B&payment_status=Completed")});
  EXPECT_EQ(unpaired.Skipped.size(), 1u);

  // A pair in either order in the set is sent Completed first.
  const TPlan pair = PlanChecks(
      {ReadNotification("txn_id=A&payment_status=Completed"), ReadNotification("txn_id=A&payment_status=Pending")});
  EXPECT_TRUE(pair.Skipped.empty());
  EXPECT_EQ(pair.Sends[3].N.Body, "txn_id=A&payment_status=Completed");
  EXPECT_EQ(pair.Sends[4].N.Body, "txn_id=A&payment_status=Pending");
}

TEST(ContentTypeOf, TheFormTypeWithTheDeclaredCharset) {
  EXPECT_EQ(ContentTypeOf(ReadNotification("charset=UTF-8")), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(ContentTypeOf(ReadNotification("a=1")), "application/x-www-form-urlencoded");
  // A charset that would split the header stays on one line.
  EXPECT_EQ(ContentTypeOf(ReadNotification("charset=a%0D%0AX-Evil:+1")),
            "application/x-www-form-urlencoded; charset=a X-Evil: 1");
}

// Every byte of the request, read back by the listener.
listener::TIdHTTPRequestInfo ReadBack(std::string_view a, std::string_view b) {
  listener::TRequestReader reader;
  auto r = reader.Feed(a);
  if (r.Status == listener::TReadStatus::NeedMore && !b.empty()) r = reader.Feed(b);
  EXPECT_EQ(r.Status, listener::TReadStatus::Complete);
  return reader.Request();
}

TEST(NotificationRequest, EachSampleGoesOutAsTheServiceSendsIt) {
  const auto to = relay::ParseRelayUrl("http://127.0.0.1:8080/ipn");
  const auto bare = relay::ParseRelayUrl("http://[::1]:81");
  ASSERT_TRUE(to && bare);
  for (const TCheckNotification& n : Samples()) {
    SCOPED_TRACE(n.TxnId.value_or("-"));
    const std::string bytes = NotificationRequest(n, *to);
    const auto whole = ReadBack(bytes, {});
    EXPECT_EQ(whole.Command, "POST");
    EXPECT_EQ(whole.Target, "/ipn");
    EXPECT_EQ(whole.Version, "HTTP/1.1");
    EXPECT_EQ(whole.NotificationText, n.Body);  // the exact body
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : whole.RawHeaders) headers.emplace_back(h.Name, h.Value);
    const std::string type =
        n.Charset ? "application/x-www-form-urlencoded; charset=" + *n.Charset : "application/x-www-form-urlencoded";
    EXPECT_EQ(headers,
              (std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:8080"},
                                                                {"Content-Type", type},
                                                                {"Content-Length", std::to_string(n.Body.size())},
                                                                {"Connection", "close"}}));
    // Split at every byte, the listener reads the same.
    for (std::size_t k = 1; k < bytes.size(); ++k) {
      const auto split = ReadBack(std::string_view(bytes).substr(0, k), std::string_view(bytes).substr(k));
      if (split.NotificationText != whole.NotificationText || split.RawHeaders.size() != whole.RawHeaders.size()) {
        ADD_FAILURE() << "split at " << k << " reads otherwise";
        break;
      }
    }
    // Without a path of the URL's own, the recorded target.
    EXPECT_EQ(ReadBack(NotificationRequest(n, *bare), {}).Target, "/");
    EXPECT_EQ(*ReadBack(NotificationRequest(n, *bare), {}).Header("Host"), "[::1]:81");
  }
}

}  // namespace
}  // namespace merrowin::check
