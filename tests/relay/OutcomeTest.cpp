// The forward's outcome: the status line taken apart, the log line, the
// record's forward object; the replay's output line.
#include "relay/Outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RuleName.h"
#include "common/Utf8.h"
#include "relay/RelayLimits.h"

namespace merrowin::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// One row of the split table. A negative Code says the line must yield no status at all, and
// Reason is then not compared.
struct TStatusRow {
  const char* rule;
  // GoogleTest finds this by argument-dependent lookup and names a failing row by its rule;
  // without it the row would be printed as raw bytes.
  friend void PrintTo(const TStatusRow& r, std::ostream* os) { *os << r.rule; }
  const char* Line;
  int Code;  // -1: no status
  const char* Reason;
};

class StatusLine : public testing::TestWithParam<TStatusRow> {};

TEST_P(StatusLine, Splits) {
  const TStatusRow& row = GetParam();
  const auto s = SplitStatusLine(row.Line);
  // Rows without a status end here, since there is no result to take a code or reason from.
  if (row.Code < 0) {
    EXPECT_FALSE(s);
    return;
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Code, row.Code);
  EXPECT_EQ(s->Reason, row.Reason);
}

// One blank separates code and reason, and what follows it is kept byte for byte: "HTTP/1.1 404
// Not  Found " gives 404 and " Not  Found ", with the second leading blank and the trailing one. A
// missing reason is an empty string, not a failure. In "2OO" the last two characters are letters,
// so the line has no code.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusLine,
    testing::Values(TStatusRow{"code_and_reason", "HTTP/1.1 200 OK", 200, "OK"},
                    TStatusRow{"code_without_reason", "HTTP/1.1 200", 200, ""},
                    TStatusRow{"code_and_blank_without_reason", "HTTP/1.1 204 ", 204, ""},
                    TStatusRow{"reason_of_several_words", "HTTP/1.0 500 Internal Server Error", 500,
                               "Internal Server Error"},
                    TStatusRow{"reason_kept_as_received", "HTTP/1.1 404  Not  Found ", 404, " Not  Found "},
                    TStatusRow{"no_numeric_code", "HTTP/1.1 OK", -1, ""},
                    TStatusRow{"code_with_letters", "HTTP/1.1 2OO OK", -1, ""},
                    TStatusRow{"nothing_after_the_version", "HTTP/1.1", -1, ""}, TStatusRow{"empty_line", "", -1, ""}),
    RuleName{});

struct TOutcomeRow {
  const char* rule;
  friend void PrintTo(const TOutcomeRow& r, std::ostream* os) { *os << r.rule; }
  // The braces in the table fill this in order: the status line if one came, the error text, the
  // time taken, the reply body.
  TExchangeOutcome Outcome;
  std::string LogLine;
  std::string Record;  // the forward object's JSON text
  bool Success;
};

class ForwardOutcome : public testing::TestWithParam<TOutcomeRow> {};

// The three functions run on one outcome, so a row also pins that log line, record and success
// flag agree about it.
TEST_P(ForwardOutcome, LineAndRecord) {
  const TOutcomeRow& row = GetParam();
  EXPECT_EQ(ForwardLogLine(row.Outcome), row.LogLine);
  // The dumped text is compared rather than parsed values, which pins the key order and the
  // escapes as well.
  EXPECT_EQ(records::ForwardJson(ForwardFields("http://127.0.0.1:8080/ipn", row.Outcome)).dump(), row.Record);
  EXPECT_EQ(AnsweredWith2xx(row.Outcome), row.Success);
}

// A status line with a code fills status, reason and body and leaves error null. Without a line,
// or with one lacking a code, those three are null and error holds the text: "HTTP/1.1 OK" becomes
// the error itself and its body "ignored" is dropped. A line break in the error turns into a blank
// in the log line but stays in the record. In the last row byte E8 is written to the record as
// U+00E8, in UTF-8 C3 A8, while the log line keeps the single byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardOutcome,
    testing::Values(
        TOutcomeRow{"ok",
                    {"HTTP/1.1 200 OK", "", 12ms, "thanks"},
                    "Forwarded: 200 OK (12 ms)",
                    R"({"url":"http://127.0.0.1:8080/ipn","status":200,"reason":"OK","ms":12,"error":null,)"
                    R"("body":"thanks"})",
                    true},
        TOutcomeRow{"server_error_is_an_answer",
                    {"HTTP/1.1 500 Internal Server Error", "", 3ms, "boom\r\n"},
                    "Forwarded: 500 Internal Server Error (3 ms)",
                    R"({"url":"http://127.0.0.1:8080/ipn","status":500,"reason":"Internal Server Error","ms":3,)"
                    R"("error":null,"body":"boom\r\n"})",
                    false},
        TOutcomeRow{"code_without_reason",
                    {"HTTP/1.1 204", "", 0ms, ""},
                    "Forwarded: 204 (0 ms)",
                    R"({"url":"http://127.0.0.1:8080/ipn","status":204,"reason":"","ms":0,"error":null,"body":""})",
                    true},
        TOutcomeRow{"no_status_line_refused",
                    {std::nullopt, "Socket Error # 10061\r\nConnection refused.", 1ms, ""},
                    "Forwarded: failed: Socket Error # 10061 Connection refused.",
                    R"({"url":"http://127.0.0.1:8080/ipn","status":null,"reason":null,"ms":1,)"
                    R"("error":"Socket Error # 10061\r\nConnection refused.","body":null})",
                    false},
        TOutcomeRow{"no_status_line_timed_out",
                    {std::nullopt, "Read timed out.", 5000ms, ""},
                    "Forwarded: failed: Read timed out.",
                    R"({"url":"http://127.0.0.1:8080/ipn","status":null,"reason":null,"ms":5000,)"
                    R"("error":"Read timed out.","body":null})",
                    false},
        TOutcomeRow{"line_without_a_code_fails_with_the_line",
                    {"HTTP/1.1 OK", "", 2ms, "ignored"},
                    "Forwarded: failed: HTTP/1.1 OK",
                    R"({"url":"http://127.0.0.1:8080/ipn","status":null,"reason":null,"ms":2,)"
                    R"("error":"HTTP/1.1 OK","body":null})",
                    false},
        TOutcomeRow{"reply_bytes_above_0x7f_in_the_byte_mapping",
                    {"HTTP/1.1 200 Tr\xE8s bien", "", 4ms, "\xE9\xFF\x01"},
                    "Forwarded: 200 Tr\xE8s bien (4 ms)",
                    "{\"url\":\"http://127.0.0.1:8080/ipn\",\"status\":200,\"reason\":\"Tr\xC3\xA8s bien\",\"ms\":4,"
                    "\"error\":null,\"body\":\"\xC3\xA9\xC3\xBF\\u0001\"}",
                    true}),
    RuleName{});

// Sizes just below, at, just above and far above the limit, so a cut that is off by one shows up.
TEST(ForwardOutcome, ReplyBodyKeptUpToTheLimit) {
  for (const std::size_t size :
       {kMaxForwardReplyBody - 1, kMaxForwardReplyBody, kMaxForwardReplyBody + 1, 3 * kMaxForwardReplyBody}) {
    SCOPED_TRACE(size);
    std::string body(size, 'x');
    // This byte takes two bytes as UTF-8, so a body exactly at the limit becomes one byte longer
    // in the record. A limit applied to the UTF-8 text would then lose the last 'x'; the limit
    // counts reply bytes.
    body[0] = '\xE9';
    const auto j = records::ForwardJson(ForwardFields("u", {"HTTP/1.1 200 OK", "", 1ms, body}));
    const auto bytes = common::Utf8ToLatin1(j["body"].get<std::string>());
    ASSERT_TRUE(bytes);
    // substr stops at the end of the string, so a body within the limit is expected back whole.
    EXPECT_EQ(*bytes, body.substr(0, kMaxForwardReplyBody));
  }
}

struct TReplayLineRow {
  const char* rule;
  friend void PrintTo(const TReplayLineRow& r, std::ostream* os) { *os << r.rule; }
  // No id and an empty id are separate inputs here, though both must print as a dash.
  std::optional<std::string> TxnId;
  TExchangeOutcome Outcome;
  std::string Line;
};

class ReplayLine : public testing::TestWithParam<TReplayLineRow> {};

TEST_P(ReplayLine, Fields) {
  const TReplayLineRow& row = GetParam();
  // The qualifier is needed: inside this test the bare name ReplayLine means the fixture class,
  // not the function.
  EXPECT_EQ(relay::ReplayLine("2026-12-24T09:15:02.123Z", row.TxnId, row.Outcome), row.Line);
}

// The output line is three fields parted by tabs, so a tab or line break inside a field would add
// a column or a line. Both become blanks: id "a\tb" prints as "a b", and a CR LF pair gives one
// blank, not two.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayLine,
    testing::Values(TReplayLineRow{"status_line",
                                   "7M5BECBA7B234768D",
                                   {"HTTP/1.1 200 OK", "", 1ms, ""},
                                   "2026-12-24T09:15:02.123Z\t7M5BECBA7B234768D\tHTTP/1.1 200 OK"},
                    TReplayLineRow{"no_txn_id_is_a_dash",
                                   std::nullopt,
                                   {"HTTP/1.1 500 Oops", "", 1ms, ""},
                                   "2026-12-24T09:15:02.123Z\t-\tHTTP/1.1 500 Oops"},
                    TReplayLineRow{"empty_txn_id_is_a_dash",
                                   "",
                                   {"HTTP/1.1 200 OK", "", 1ms, ""},
                                   "2026-12-24T09:15:02.123Z\t-\tHTTP/1.1 200 OK"},
                    TReplayLineRow{"error_line_breaks_become_one_blank",
                                   "T1",
                                   {std::nullopt, "Socket Error # 10061\r\nConnection refused.", 1ms, ""},
                                   "2026-12-24T09:15:02.123Z\tT1\tSocket Error # 10061 Connection refused."},
                    TReplayLineRow{"tabs_inside_fields_become_blanks",
                                   "a\tb",
                                   {"HTTP/1.1 200 O\tK", "", 1ms, ""},
                                   "2026-12-24T09:15:02.123Z\ta b\tHTTP/1.1 200 O K"}),
    RuleName{});

// Runs outcomes through a fresh tally as a replay would count them, so counting and exit status
// are tested together.
int ExitStatusOf(const std::vector<TExchangeOutcome>& outcomes) {
  TReplayTally tally;
  for (const TExchangeOutcome& o : outcomes) tally.Count(o);
  return ReplayExitStatus(tally);
}

// 299 and 199 sit at the edges of the 2xx range: the first counts as success, the second does not.
// One failure is enough for status 1, whether it comes first or last, and an empty run also gives
// 1 although nothing failed.
TEST(ReplayExitStatus, ZeroOnlyWhenEveryOneGotA2xx) {
  const TExchangeOutcome ok{"HTTP/1.1 200 OK", "", 1ms, ""};
  const TExchangeOutcome accepted{"HTTP/1.1 299 Whatever", "", 1ms, ""};
  const TExchangeOutcome redirect{"HTTP/1.1 302 Found", "", 1ms, ""};
  const TExchangeOutcome early{"HTTP/1.1 199 Early", "", 1ms, ""};
  const TExchangeOutcome refused{std::nullopt, "Socket Error # 10061\r\nConnection refused.", 1ms, ""};
  const TExchangeOutcome noCode{"HTTP/1.1 OK", "", 1ms, ""};
  EXPECT_EQ(ExitStatusOf(std::vector{ok, accepted}), 0);
  EXPECT_EQ(ExitStatusOf(std::vector{ok, redirect}), 1);
  EXPECT_EQ(ExitStatusOf(std::vector{early, ok}), 1);
  EXPECT_EQ(ExitStatusOf(std::vector{ok, refused}), 1);
  EXPECT_EQ(ExitStatusOf(std::vector{noCode}), 1);
  EXPECT_EQ(ExitStatusOf({}), 1);  // nothing selected
}

}  // namespace
}  // namespace merrowin::relay
