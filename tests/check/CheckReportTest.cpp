// The check's judgement of each send, one row per rule, and the texts it
// writes: the PASS and FAIL lines, the JSON Lines objects, the ready line
// and the summary.
#include "check/CheckReport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "RuleName.h"
#include "check/Limits.h"
#include "net/Texts.h"
#include "postback/Differences.h"

namespace merrowin::check {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// This body and its re-encoded form differ only in the four "+" signs of payment_date. The name
// with its "=" takes 13 bytes and "10%3A15%3A02" another 12, so the first "+" stands at offset 25,
// counted from zero. The expected texts and the JSON test below carry that number, so a change in
// front of it moves all of them.
const std::string kBody = "payment_date=10%3A15%3A02+Dec+24%2C+2026+PST&txn_id=7M1&payment_status=Completed";
// The prefix "cmd=_notify-validate&" is 21 bytes long and is not counted in a reported offset: the
// first "%20" is at byte 46 of this string, yet the difference is expected at byte 25, its place
// in the notification.
const std::string kReencoded =
    "cmd=_notify-validate&payment_date=10%3A15%3A02%20Dec%2024%2C%202026%20PST&txn_id=7M1&payment_status=Completed";

// A reply that arrived has a status line and no error. The default of 12 ms is the time most
// expected texts print.
relay::TExchangeOutcome Answered(const char* statusLine, std::chrono::milliseconds ms = 12ms) {
  relay::TExchangeOutcome o;
  o.StatusLine = statusLine;
  o.Elapsed = ms;
  return o;
}

// The status line stays empty, so the error text is what tells a timeout, a graceful close and any
// other failure apart. The 10000 ms equals the Wait set in the rule test, so "no reply within
// 10000 ms" does not show which of the two is printed.
relay::TExchangeOutcome Failed(std::string_view error) {
  relay::TExchangeOutcome o;
  o.Error = std::string(error);
  o.Elapsed = 10000ms;
  return o;
}

// The fields go by position: matched to a notification, byte for byte, the differences, answered
// VERIFIED, and the time it took. An exact postback answered INVALID is a regular case, the one
// the INVALID path probe produces.
TPostbackSeen Exact(bool verified = true) { return TPostbackSeen{true, true, {}, verified, 8ms}; }

// The differences come from the real comparison, so the rows also hold its wording in place. Four
// replaced signs of one parameter are folded into one difference with a count, hence "1
// difference" and "4 times" in the same text.
TPostbackSeen Reencoded() {
  const postback::TComparison c = postback::FindDifferences(kBody, kReencoded);
  EXPECT_FALSE(c.Exact);
  return TPostbackSeen{true, false, c.Differences, false, 9ms};
}

TPostbackSeen Unmatched() { return TPostbackSeen{false, false, {}, false, 5ms}; }

struct TJudgeRow {
  const char* rule;
  // A failing row is named by its rule instead of being dumped as raw bytes.
  friend void PrintTo(const TJudgeRow& r, std::ostream* os) { *os << r.rule; }
  TCheckKind kind;
  relay::TExchangeOutcome reply;
  std::optional<TPostbackSeen> postback;
  bool pass;
  std::string happened;  // the whole text
  std::string why;       // the whole text; empty for a PASS
};

// Expected where a missing postback counts against the listener. The Order and UnknownType rows
// also come without one and still pass.
const std::string kNoPostback =
    "never posted back: the service would never be asked, so the listener would act on a forged notification as well";
// Taken from the shared constant, so the rows follow a change of its wording. The CheckLine test
// spells the sentence out and has to be edited along with it.
const std::string kDays = std::string(kResendsForDays);

class JudgeRules : public testing::TestWithParam<TJudgeRow> {};

// Both texts are compared whole, so a changed blank or separator fails a row. The type and the id
// are left unset, since the judgement has to work without them.
TEST_P(JudgeRules, PassOrFailWithWhatHappenedAndWhatTheServiceWouldDo) {
  const TJudgeRow& row = GetParam();
  TCheckResult r;
  r.Kind = row.kind;
  r.Reply = row.reply;
  r.Postback = row.postback;
  // The limit printed in "no postback within 10000 ms". The line test uses 2000 and expects that
  // number instead, which shows that it is read from the result.
  r.Wait = 10000ms;
  const TJudgement j = Judge(r);
  EXPECT_EQ(j.Pass, row.pass);
  EXPECT_EQ(j.Happened, row.happened);
  EXPECT_EQ(j.Why, row.why);
}

// Happened joins the reply and the postback with "; ", and Why joins the reasons in the same
// order: ClosedWithoutAReply fails on both and names the reply first. Status 200 and 204 pass, 302
// and 500 do not. An INVALID answer is no failure by itself, as Any2xxWillDo shows.
// OrderFailsOn500 has a re-encoded postback too, but its Why names only the status, because that
// kind is judged by its reply alone.
INSTANTIATE_TEST_SUITE_P(
    Rules, JudgeRules,
    testing::Values(
        TJudgeRow{"NotificationAnswered2xxAndPostedBackExactly", TCheckKind::Notification, Answered("HTTP/1.1 200 OK"),
                  Exact(), true, "answered 200 in 12 ms; postback exact, answered VERIFIED after 8 ms", ""},
        TJudgeRow{"Any2xxWillDo", TCheckKind::Notification, Answered("HTTP/1.0 204 No Content"), Exact(false), true,
                  "answered 204 in 12 ms; postback exact, answered INVALID after 8 ms", ""},
        TJudgeRow{"A500IsResentForDays", TCheckKind::Resend, Answered("HTTP/1.1 500 Internal Server Error", 3ms),
                  Exact(), false, "answered 500 in 3 ms; postback exact, answered VERIFIED after 8 ms",
                  "answered 500: " + kDays},
        TJudgeRow{"ARedirectIsNoAnswer", TCheckKind::Notification, Answered("HTTP/1.1 302 Found"), Exact(), false,
                  "answered 302 in 12 ms; postback exact, answered VERIFIED after 8 ms", "answered 302: " + kDays},
        TJudgeRow{"NoReplyInTime", TCheckKind::Notification, Failed(net::texts::kReadTimedOut), Exact(), false,
                  "no reply within 10000 ms; postback exact, answered VERIFIED after 8 ms",
                  "no reply in time: " + kDays},
        TJudgeRow{"ClosedWithoutAReply", TCheckKind::Notification, Failed(net::texts::kConnectionClosedGracefully),
                  std::nullopt, false, "closed the connection without a reply; no postback within 10000 ms",
                  "no reply: " + kDays + "; " + kNoPostback},
        TJudgeRow{"RefusedIsNoReply", TCheckKind::Notification, Failed("Socket Error # 10061\r\nConnection refused."),
                  std::nullopt, false,
                  "no reply: Socket Error # 10061 Connection refused.; no postback within 10000 ms",
                  "no reply: " + kDays + "; " + kNoPostback},
        TJudgeRow{"NeverPostedBack", TCheckKind::Notification, Answered("HTTP/1.1 200 OK"), std::nullopt, false,
                  "answered 200 in 12 ms; no postback within 10000 ms", kNoPostback},
        TJudgeRow{"PostbackReencodedIsInvalid", TCheckKind::Notification, Answered("HTTP/1.1 200 OK"), Reencoded(),
                  false,
                  "answered 200 in 12 ms; postback with 1 difference, answered INVALID after 9 ms (payment_date: "
                  "\"+\" came back as \"%20\" at byte 25 (a \"+\" decoded to a blank and re-encoded), 4 times)",
                  "postback not byte for byte: the service would answer INVALID"},
        TJudgeRow{"PostbackOfNothingIsInvalid", TCheckKind::Resend, Answered("HTTP/1.1 200 OK"), Unmatched(), false,
                  "answered 200 in 12 ms; postback matching no notification, answered INVALID after 5 ms",
                  "postback not of this notification: the service would answer INVALID"},
        TJudgeRow{"OrderNeedsOnly2xx", TCheckKind::Order, Answered("HTTP/1.1 200 OK"), std::nullopt, true,
                  "answered 200 in 12 ms; no postback within 10000 ms", ""},
        TJudgeRow{"OrderFailsOn500", TCheckKind::Order, Answered("HTTP/1.1 500 Duplicate"), Reencoded(), false,
                  "answered 500 in 12 ms; postback with 1 difference, answered INVALID after 9 ms (payment_date: "
                  "\"+\" came back as \"%20\" at byte 25 (a \"+\" decoded to a blank and re-encoded), 4 times)",
                  "answered 500: " + kDays},
        TJudgeRow{"UnknownTypeNeedsOnly2xx", TCheckKind::UnknownType, Answered("HTTP/1.1 200 OK"), std::nullopt, true,
                  "answered 200 in 12 ms; no postback within 10000 ms", ""},
        TJudgeRow{"UnknownTypeFailsOn500", TCheckKind::UnknownType, Answered("HTTP/1.1 500 Internal Server Error"),
                  Exact(), false, "answered 500 in 12 ms; postback exact, answered VERIFIED after 8 ms",
                  "answered 500: " + kDays},
        TJudgeRow{"InvalidPathAnswered2xx", TCheckKind::InvalidPath, Answered("HTTP/1.1 200 OK"), Exact(false), true,
                  "answered 200 in 12 ms; postback exact, answered INVALID after 8 ms", ""},
        TJudgeRow{"InvalidPathFailsOn500", TCheckKind::InvalidPath, Answered("HTTP/1.1 500 Internal Server Error"),
                  Exact(false), false, "answered 500 in 12 ms; postback exact, answered INVALID after 8 ms",
                  "answered 500: " + kDays},
        TJudgeRow{"InvalidPathNeedsItsPostback", TCheckKind::InvalidPath, Answered("HTTP/1.1 200 OK"), std::nullopt,
                  false, "answered 200 in 12 ms; no postback within 10000 ms", kNoPostback}),
    RuleName());

// Wait is 2000 ms here, unlike the 10000 ms of the rule test, and the type and id are fixed so
// that the lines and objects below can be written out in full.
TCheckResult Result(TCheckKind kind, relay::TExchangeOutcome reply, std::optional<TPostbackSeen> pb) {
  TCheckResult r;
  r.Kind = kind;
  r.TxnType = "web_accept";
  r.TxnId = "7M1";
  r.Reply = std::move(reply);
  r.Postback = std::move(pb);
  r.Wait = 2000ms;
  return r;
}

// The verdict, the check's name, the type and the id come before the colon, then what happened.
// The " -- " and the reason follow only on a FAIL.
TEST(CheckLine, PassAndFailLines) {
  const TCheckResult pass = Result(TCheckKind::Notification, Answered("HTTP/1.1 200 OK"), Exact());
  EXPECT_EQ(CheckLine(pass, Judge(pass)),
            "PASS notification web_accept 7M1: answered 200 in 12 ms; postback exact, answered VERIFIED after 8 ms");
  const TCheckResult fail = Result(TCheckKind::Resend, Answered("HTTP/1.1 500 Internal Server Error", 3ms), Exact());
  EXPECT_EQ(CheckLine(fail, Judge(fail)),
            "FAIL resend web_accept 7M1: answered 500 in 3 ms; postback exact, answered VERIFIED after 8 ms -- "
            "answered 500: the service would resend this for about four days");
  TCheckResult bare = Result(TCheckKind::UnknownType, Answered("HTTP/1.1 200 OK"), std::nullopt);
  // The missing type prints as "-", so the id keeps its place in the line. Within the id the CR LF
  // pair becomes one blank and the tab another, which gives "a b c".
  bare.TxnType.reset();
  bare.TxnId = "a\r\nb\tc";  // one line whatever the id holds
  EXPECT_EQ(CheckLine(bare, Judge(bare)),
            "PASS unknown-type - a b c: answered 200 in 12 ms; no postback within 2000 ms");
}

// The first object is compared as raw text, which fixes the key order and the lack of blanks. An
// exact postback has an empty array of differences, not null, and a pass has a null reason.
TEST(CheckJson, OneObjectPerCheckInItsKeyOrder) {
  const TCheckResult pass = Result(TCheckKind::Order, Answered("HTTP/1.1 200 OK"), Exact());
  EXPECT_EQ(CheckJson(pass, Judge(pass)),
            R"({"check":"order","txn_type":"web_accept","txn_id":"7M1","pass":true,"reply":{"status":200,"ms":12},)"
            R"("postback":{"exact":true,"differences":[],"ms":8},"why":null})");

  const TCheckResult fail = Result(TCheckKind::Notification, Failed(net::texts::kReadTimedOut), Reencoded());
  // The ordered type keeps the keys as they were read. The library's default object type sorts
  // them, and the key list below would then start with "got".
  const Json j = Json::parse(CheckJson(fail, Judge(fail)));
  EXPECT_EQ(j["check"], "notification");
  EXPECT_EQ(j["pass"], false);
  // Without a reply there is no status, so the whole object is null and the elapsed time is not
  // reported either.
  EXPECT_TRUE(j["reply"].is_null());
  EXPECT_EQ(j["postback"]["exact"], false);
  ASSERT_EQ(j["postback"]["differences"].size(), 1u);
  const Json& d = j["postback"]["differences"][0];
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "parameter", "offset", "sent", "got", "text"}));
  EXPECT_EQ(d["kind"], "plus-reencoded");
  EXPECT_EQ(d["parameter"], "payment_date");
  EXPECT_EQ(d["offset"], 25);
  EXPECT_EQ(d["sent"], "+");
  EXPECT_EQ(d["got"], "%20");
  EXPECT_EQ(j["postback"]["ms"], 9);
  // Both failures are reported, the reply's before the postback's.
  EXPECT_EQ(j["why"], "no reply in time: " + kDays + "; postback not byte for byte: the service would answer INVALID");

  TCheckResult none = Result(TCheckKind::InvalidPath, Answered("HTTP/1.1 200 OK"), std::nullopt);
  none.TxnType.reset();
  none.TxnId.reset();
  // The keys stay in place with null values. As the object is const, operator[] cannot add a
  // missing key as null while it is being checked.
  const Json k = Json::parse(CheckJson(none, Judge(none)));
  EXPECT_TRUE(k["txn_type"].is_null());
  EXPECT_TRUE(k["txn_id"].is_null());
  EXPECT_TRUE(k["postback"].is_null());
  EXPECT_EQ(k["check"], "invalid-path");
}

// The text form leaves out the whole parenthesis when there is no authority to trust, while the
// JSON form keeps the ca_file key and sets it to null.
TEST(ReadyAndSummary, TheFirstAndTheLastLine) {
  EXPECT_EQ(ReadyLine("http://127.0.0.1:4000/cgi-bin/webscr", ""), "Post back to http://127.0.0.1:4000/cgi-bin/webscr");
  EXPECT_EQ(ReadyLine("https://127.0.0.1:4000/cgi-bin/webscr", "/run/user/1000/merrowin-postback-ca-4000.pem"),
            "Post back to https://127.0.0.1:4000/cgi-bin/webscr (trust the authority in "
            "/run/user/1000/merrowin-postback-ca-4000.pem)");
  EXPECT_EQ(ReadyJson("http://127.0.0.1:4000/x", ""),
            R"({"ready":{"postback":"http://127.0.0.1:4000/x","ca_file":null}})");
  EXPECT_EQ(ReadyJson("https://h:1/x", "/tmp/ca.pem"),
            R"({"ready":{"postback":"https://h:1/x","ca_file":"/tmp/ca.pem"}})");
  EXPECT_EQ(SummaryLine(27, 0), "27 passed, 0 failed");
  EXPECT_EQ(SummaryLine(1, 2), "1 passed, 2 failed");
  EXPECT_EQ(SummaryJson(3, 1), R"({"summary":{"passed":3,"failed":1}})");
}

}  // namespace
}  // namespace merrowin::check
