// Reading record files for replay, selecting records, and the resend's bytes.
#include "relay/ReplayRecords.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ReadBack.h"
#include "Replayable.h"
#include "RuleName.h"
#include "common/Utf8.h"
#include "records/RecordTime.h"
#include "relay/RelayLimits.h"
#include "relay/RelayUrl.h"
#include "support/WireText.h"

namespace merrowin::relay {
namespace {

using nlohmann::ordered_json;

// A record line as the record file holds it: body and header values in the
// byte mapping, parameters as decoded text.
std::string Line(const std::string& received, const std::string& body,
                 std::vector<std::pair<std::string, std::string>> params = {},
                 std::string contentType = "application/x-www-form-urlencoded", std::string method = "POST",
                 std::string target = "/") {
  // ordered_json writes keys in the order they are added here, where a plain nlohmann::json object
  // would sort them.
  ordered_json j;
  j["received"] = received;
  j["peer"] = "127.0.0.1:53422";
  j["method"] = method;
  // JSON text must be UTF-8, and dump() throws on a stray byte such as E9. The mapping turns each
  // byte into the character of the same number first, here and for the content type and body
  // below.
  j["target"] = common::Latin1ToUtf8(target);
  j["version"] = "HTTP/1.1";
  // The arrays are spelled out because nlohmann reads a brace list of string-first pairs as an
  // object, which would turn the headers into {"Host": ...}.
  j["headers"] = ordered_json::array({ordered_json::array({"Host", "127.0.0.1:82"})});
  // An empty content type leaves the header out altogether, which is how the tests make a record
  // that has none.
  if (!contentType.empty())
    j["headers"].push_back(ordered_json::array({"content-type", common::Latin1ToUtf8(contentType)}));
  j["body"] = common::Latin1ToUtf8(body);
  j["charset"] = nullptr;
  j["params"] = ordered_json::array();
  // Parameters are written as an array of pairs, so a repeated name keeps both of its values and
  // their order.
  for (auto& [n, v] : params) j["params"].push_back(ordered_json::array({n, v}));
  j["validation"] = nullptr;
  j["resend_of"] = nullptr;
  j["hints"] = ordered_json::array();
  // dump() without an indent escapes line breaks inside strings, so the added line feed is the
  // only one and a record stays on one line even if its body holds CR LF.
  return j.dump() + "\n";
}

// Three lines that differ in what they leave out: the first has two txn_id parameters, the second
// no content type and no parameters, the third an empty body, target and txn_id.
TEST(RecordFile, ReadsWhatAResendNeeds) {
  // A body with every byte value must come back unchanged through the mapping to text and back.
  const std::string everyByte = testsupport::EveryByte();
  const std::string text = Line("2026-12-24T09:15:02.123Z", "a=1+2&b=%2B", {{"txn_id", "T1"}, {"txn_id", "T2"}}) +
                           Line("2026-12-24T09:15:03Z", everyByte, {}, "", "GET", "/ipn?x=1") +
                           Line("2026-12-24T09:15:04.000Z", "", {{"txn_id", ""}}, "text/plain", "HEAD", "");
  const auto f = ParseRecordLines(text);
  EXPECT_EQ(f.SkippedLines, 0u);
  // ASSERT, because the checks below index into the records.
  ASSERT_EQ(f.Records.size(), 3u);
  const auto& a = f.Records[0];
  EXPECT_EQ(a.Number, 1u);
  EXPECT_EQ(a.Received, "2026-12-24T09:15:02.123Z");
  // The same time in milliseconds since 1970 UTC: 20811 days are 1798070400 s, 09:15:02 adds 33302
  // s, and .123 supplies the last three digits.
  EXPECT_EQ(a.ReceivedMs, 1798103702123);
  EXPECT_EQ(a.Method, "POST");
  EXPECT_EQ(a.Target, "/");
  EXPECT_EQ(a.ContentType, "application/x-www-form-urlencoded");  // the header's name in any case
  EXPECT_EQ(a.Body, "a=1+2&b=%2B");
  EXPECT_EQ(a.TxnId, "T1");  // the first of two
  const auto& b = f.Records[1];
  EXPECT_EQ(b.Number, 2u);
  EXPECT_EQ(b.Method, "GET");
  EXPECT_EQ(b.Target, "/ipn?x=1");
  EXPECT_EQ(b.ContentType, "");
  EXPECT_EQ(b.Body, everyByte);
  // No txn_id parameter gives nullopt, while the third record's empty one stays an empty string;
  // the two must not be merged.
  EXPECT_EQ(b.TxnId, std::nullopt);
  const auto& c = f.Records[2];
  EXPECT_EQ(c.Target, "/");  // an empty recorded target
  EXPECT_EQ(c.ContentType, "text/plain");
  EXPECT_EQ(c.TxnId, "");
}

struct TBadLineRow {
  const char* rule;
  friend void PrintTo(const TBadLineRow& r, std::ostream* os) { *os << r.rule; }
  std::string Line;
};

class UnusableLine : public testing::TestWithParam<TBadLineRow> {};

// Each bad line sits between two good ones: it is skipped and counted, and
// keeps its number.
TEST_P(UnusableLine, IsSkippedAndCounted) {
  const TBadLineRow& row = GetParam();
  const std::string good = Line("2026-12-24T09:15:02.123Z", "a=1");
  // The good line brings its own line feed, so only the bad one needs one added. The three lines
  // are numbered 1, 2 and 3.
  const auto f = ParseRecordLines(good + row.Line + "\n" + good);
  EXPECT_EQ(f.SkippedLines, 1u);
  ASSERT_EQ(f.Records.size(), 2u);
  EXPECT_EQ(f.Records[0].Number, 1u);
  EXPECT_EQ(f.Records[1].Number, 3u);
}

// Each row breaks one thing. The torn row is the first 40 bytes of a good line. In the invalid
// UTF-8 row a raw E9 is followed by a quote, which cannot continue a character. U+20AC is valid
// JSON text but lies above U+00FF, so no byte maps to it. A blank in the method, or a line break
// in the target, would change the shape of the request line that the resend writes from them.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableLine,
    testing::Values(
        TBadLineRow{"not_json", "hello"}, TBadLineRow{"torn", Line("2026-12-24T09:15:02.123Z", "a=1").substr(0, 40)},
        TBadLineRow{"not_an_object", "[1,2,3]"},
        TBadLineRow{"invalid_utf8",
                    "{\"received\":\"2026-12-24T09:15:02Z\",\"method\":\"POST\",\"target\":\"/\","
                    "\"body\":\"\xE9\"}"},
        TBadLineRow{"missing_body", R"({"received":"2026-12-24T09:15:02Z","method":"POST","target":"/"})"},
        TBadLineRow{"body_not_a_string",
                    R"({"received":"2026-12-24T09:15:02Z","method":"POST","target":"/","body":12})"},
        TBadLineRow{"body_above_u00ff",
                    R"({"received":"2026-12-24T09:15:02Z","method":"POST","target":"/","body":"\u20ac"})"},
        TBadLineRow{"received_not_a_time", R"({"received":"yesterday","method":"POST","target":"/","body":""})"},
        TBadLineRow{"method_with_a_blank",
                    R"({"received":"2026-12-24T09:15:02Z","method":"PO ST","target":"/","body":""})"},
        TBadLineRow{"empty_method", R"({"received":"2026-12-24T09:15:02Z","method":"","target":"/","body":""})"},
        TBadLineRow{"target_with_crlf",
                    R"({"received":"2026-12-24T09:15:02Z","method":"POST","target":"/\r\nX: y","body":""})"},
        TBadLineRow{"content_type_above_u00ff",
                    R"({"received":"2026-12-24T09:15:02Z","method":"POST","target":"/","body":"",)"
                    R"("headers":[["Content-Type","\u20ac"]]})"}),
    RuleName{});

// A postback's line is passed over: not resent, not skipped as unusable,
// and the notifications keep their numbers.
TEST(RecordFile, PostbackLinesAreNeitherResentNorSkipped) {
  const std::string good = Line("2026-12-24T09:15:02.123Z", "a=1");
  // The whole entry sits under the one key "postback", so the line has none of a notification's
  // fields at its top level. It takes no number either: the good line after it is 2, where a bad
  // line in its place would make it 3.
  const std::string postback =
      R"({"postback":{"received":"2026-12-24T09:15:02.200Z","peer":"127.0.0.1:1","target":"/cgi-bin/webscr",)"
      R"("body":"cmd=_notify-validate&a=1","of":null,"exact":false,"differences":[],"answer":"INVALID"}})";
  const auto f = ParseRecordLines(good + postback + "\n" + good);
  EXPECT_EQ(f.SkippedLines, 0u);
  ASSERT_EQ(f.Records.size(), 2u);
  EXPECT_EQ(f.Records[0].Number, 1u);
  EXPECT_EQ(f.Records[1].Number, 2u);
}

TEST(RecordFile, BlankLinesAndCrLfLineEndsAreNotRecords) {
  const std::string good = Line("2026-12-24T09:15:02.123Z", "a=1");
  // Replaces the record's line feed with CR LF.
  const std::string crlf = good.substr(0, good.size() - 1) + "\r\n";
  // The text is an empty line, a record ended by CR LF, a line of three blanks, another empty
  // line, and a record with no line end. Lines of nothing but blanks take no number, so the
  // records are 1 and 2.
  const auto f = ParseRecordLines("\n" + crlf + "   \n\n" + good.substr(0, good.size() - 1));
  EXPECT_EQ(f.SkippedLines, 0u);
  ASSERT_EQ(f.Records.size(), 2u);
  EXPECT_EQ(f.Records[0].Number, 1u);
  EXPECT_EQ(f.Records[1].Number, 2u);  // the last line needs no line feed
}

// A file cut at every byte (a copy taken while a record is written): the
// whole lines before the cut read, the torn one is skipped, nothing else.
TEST(RecordFile, FileCutAtEveryByte) {
  const std::string one = Line("2026-12-24T09:15:02.123Z", "a=1&b=%E9", {{"txn_id", "T1"}});
  // The body's own CR LF is escaped in the JSON, so it does not split the record into two lines.
  const std::string two = Line("2026-12-24T09:15:03.000Z", "c=\xE9\r\n", {{"txn_id", "T2"}});
  const std::string text = one + two;
  // Runs from the empty text up to and including the uncut one.
  for (std::size_t k = 0; k <= text.size(); ++k) {
    const auto f = ParseRecordLines(std::string_view(text).substr(0, k));
    // Whole JSON objects read; a line cut inside its object is torn.
    const std::size_t whole = (k >= one.size() - 1 ? 1u : 0u) + (k >= text.size() - 1 ? 1u : 0u);
    // The last byte of each record is its line feed, so a cut just before it still leaves a whole
    // object. If the first record were 100 bytes long, cuts at 99 and 100 would both read one
    // record and skip none, and cut 101 would start a torn second line. An empty text has nothing
    // to skip.
    const bool torn = (k > 0 && k < one.size() - 1) || (k > one.size() && k < text.size() - 1);
    // ASSERT ends the loop at the first wrong cut instead of reporting every one after it.
    ASSERT_EQ(f.Records.size(), whole) << "cut at " << k;
    ASSERT_EQ(f.SkippedLines, torn ? 1u : 0u) << "cut at " << k;
    if (whole == 2) {
      EXPECT_EQ(f.Records[1].Body, "c=\xE9\r\n");
    }
  }
}

struct TPickRow {
  const char* rule;
  friend void PrintTo(const TPickRow& r, std::ostream* os) { *os << r.rule; }
  const char* Text;
  // nullopt says the text must be refused with an error message.
  std::optional<std::vector<std::size_t>> Picks;
};

class PickList : public testing::TestWithParam<TPickRow> {};

TEST_P(PickList, Parses) {
  const TPickRow& row = GetParam();
  const auto got = ParsePickList(row.Text);
  EXPECT_EQ(got.Ok(), row.Picks.has_value());
  if (got) {
    // The optional itself is compared, not its content, so a text that was wrongly accepted fails
    // here instead of reading an empty optional.
    EXPECT_EQ(*got, row.Picks);
  } else {
    EXPECT_FALSE(got.Error().empty());
  }
}

// Only digits parted by single commas are taken, with no sign, blank or range. Order and repeats
// are kept as typed; Select settles them later. Zero is refused because records are numbered from
// 1, and the long row because the number does not fit in 64 bits and must not wrap round to some
// other record.
INSTANTIATE_TEST_SUITE_P(
    Table, PickList,
    testing::Values(TPickRow{"one", "3", std::vector<std::size_t>{3}},
                    TPickRow{"several_in_any_order_with_repeats", "5,1,5,2", std::vector<std::size_t>{5, 1, 5, 2}},
                    TPickRow{"empty", "", std::nullopt}, TPickRow{"zero", "0", std::nullopt},
                    TPickRow{"leading_comma", ",1", std::nullopt}, TPickRow{"trailing_comma", "1,", std::nullopt},
                    TPickRow{"empty_item", "1,,2", std::nullopt}, TPickRow{"sign", "+1", std::nullopt},
                    TPickRow{"blank", "1, 2", std::nullopt}, TPickRow{"range_form", "1-3", std::nullopt},
                    TPickRow{"beyond_the_size_type", "99999999999999999999999", std::nullopt}),
    RuleName{});

struct TSelectRow {
  const char* rule;
  friend void PrintTo(const TSelectRow& r, std::ostream* os) { *os << r.rule; }
  // The braces in the table give the picked numbers, then the earliest time, then the txn_id; an
  // empty place sets no condition.
  TSelection Selection;
  std::vector<std::size_t> Numbers;
};

class Selection : public testing::TestWithParam<TSelectRow> {};

TEST_P(Selection, Keeps) {
  const TSelectRow& row = GetParam();
  const std::string text = Line("2026-12-24T09:00:00.000Z", "1", {{"txn_id", "A"}}) +
                           Line("2026-12-24T09:15:02.122Z", "2", {{"txn_id", "B"}}) + "torn\n" +
                           Line("2026-12-24T09:15:02.123Z", "4", {{"txn_id", "A"}}) +
                           Line("2026-12-24T10:00:00Z", "5") +
                           Line("2026-12-25T00:00:00.000Z", "6", {{"item", "x"}, {"txn_id", "A"}});
  const auto f = ParseRecordLines(text);
  std::vector<std::size_t> got;
  // Select returns pointers into f, so f has to outlive this loop.
  for (const auto* r : Select(f, row.Selection)) got.push_back(r->Number);
  EXPECT_EQ(got, row.Numbers);
}

const std::int64_t kSince = *records::ParseRecordTime("2026-12-24T09:15:02.123Z");

// The picks act as a set of numbers: 6, 1, 6 gives 1 and 6 in file order. Picking 3 or 7 is no
// error, it just finds nothing. In the last row the picks leave 1, 2, 4 and 5, the time leaves 4
// and 5, and the id leaves 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    testing::Values(
        TSelectRow{"nothing_given_keeps_all", {}, {1, 2, 4, 5, 6}},
        TSelectRow{"picks_in_file_order_once_each", {{6, 1, 6}, {}, {}}, {1, 6}},
        TSelectRow{"pick_of_a_torn_line_or_beyond_keeps_nothing", {{3, 7}, {}, {}}, {}},
        TSelectRow{"since_keeps_at_or_after", {{}, kSince, {}}, {4, 5, 6}},
        TSelectRow{"since_without_milliseconds", {{}, *records::ParseRecordTime("2026-12-24T10:00:00Z"), {}}, {5, 6}},
        TSelectRow{"txn_equal_only", {{}, {}, "A"}, {1, 4, 6}}, TSelectRow{"txn_compared_exactly", {{}, {}, "a"}, {}},
        TSelectRow{"options_intersect", {{1, 2, 4, 5}, kSince, "A"}, {4}}),
    RuleName{});

struct TReplayRow {
  const char* rule;
  friend void PrintTo(const TReplayRow& r, std::ostream* os) { *os << r.rule; }
  const char* Url;
  std::string Method;
  std::string Target;
  std::string ContentType;
  std::string Body;
  std::string Expected;
};

class ReplayRequest : public testing::TestWithParam<TReplayRow> {};

TEST_P(ReplayRequest, Bytes) {
  const TReplayRow& row = GetParam();
  const auto to = ParseRelayUrl(row.Url);
  ASSERT_TRUE(to);
  TReplayRecord rec;
  rec.Method = row.Method;
  rec.Target = row.Target;
  rec.ContentType = row.ContentType;
  rec.Body = row.Body;
  // The expected text is the complete request, so header order and the final "Connection: close"
  // are pinned too.
  const std::string got = BuildReplayRequest(rec, *to);
  EXPECT_EQ(got, row.Expected);
  // The listener's own reader must find the same body wherever the bytes are split, which also
  // shows that Content-Length, or its absence, agrees with the body.
  EXPECT_EQ(test::ReadBackEverySplit(got).NotificationText, row.Body);
}

const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
// The length is given because the literal holds a zero byte, where a plain conversion would stop.
// It is 9 bytes for the first line, 2 for CR LF, 4 for "raw=" and 3 raw bytes, so 18, the
// Content-Length expected below.
const std::string kRawBody("n=Ren%E9e\r\nraw=\xE9\x00\xFF", 18);

// The recorded target is used only if the URL has no path; even a lone slash replaces "/ipn". Host
// repeats the URL's host, with brackets, and its port when it names one. An empty POST sends
// Content-Length: 0, an empty GET sends none. A line break in a recorded content type becomes a
// blank, so "X: y" stays part of that value and does not become a header of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayRequest,
    testing::Values(TReplayRow{"recorded_target_when_the_url_has_none", "http://127.0.0.1:8082", "POST", "/ipn?from=x",
                               "application/x-www-form-urlencoded", "a=1+2&b=%2B",
                               "POST /ipn?from=x HTTP/1.1\r\nHost: 127.0.0.1:8082\r\n" + kForm +
                                   "Content-Length: 11\r\nConnection: close\r\n\r\na=1+2&b=%2B"},
                    TReplayRow{"a_lone_slash_replaces_the_target", "http://127.0.0.1:8082/", "POST", "/ipn",
                               "application/x-www-form-urlencoded", "a=1",
                               "POST / HTTP/1.1\r\nHost: 127.0.0.1:8082\r\n" + kForm +
                                   "Content-Length: 3\r\nConnection: close\r\n\r\na=1"},
                    TReplayRow{"url_path_and_query_replace_the_target", "http://[::1]/listener.php?debug=1", "POST",
                               "/ipn", "application/x-www-form-urlencoded", "a=1",
                               "POST /listener.php?debug=1 HTTP/1.1\r\nHost: [::1]\r\n" + kForm +
                                   "Content-Length: 3\r\nConnection: close\r\n\r\na=1"},
                    TReplayRow{"no_content_type_recorded_none_sent", "http://h", "POST", "/", "", "",
                               "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
                    TReplayRow{"empty_get_has_no_content_length", "http://h:82", "GET", "/?txn_id=1", "", "",
                               "GET /?txn_id=1 HTTP/1.1\r\nHost: h:82\r\nConnection: close\r\n\r\n"},
                    TReplayRow{"content_type_line_breaks_become_one_blank", "http://h", "POST", "/",
                               "text/plain\r\nX: y", "",
                               "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain X: y\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n"},
                    TReplayRow{"body_bytes_and_crlf_unchanged", "https://example.com:8443/", "POST", "/",
                               "application/x-www-form-urlencoded; charset=windows-1252", kRawBody,
                               "POST / HTTP/1.1\r\nHost: example.com:8443\r\n"
                               "Content-Type: application/x-www-form-urlencoded; charset=windows-1252\r\n"
                               "Content-Length: 18\r\nConnection: close\r\n\r\n" +
                                   kRawBody}),
    RuleName{});

TEST(ReplayRequest, DefaultUrlIsThisHostsListener) {
  const auto u = ParseRelayUrl(DefaultReplayUrl());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Text, "http://127.0.0.1:82");
  // Without a target of its own, the default URL lets each record go to the target it was recorded
  // with.
  EXPECT_FALSE(u->HasOwnTarget);
}

}  // namespace
}  // namespace merrowin::relay
