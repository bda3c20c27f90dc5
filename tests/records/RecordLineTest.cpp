// The one reader of record lines and of record files: what a written
// record reads back as, every bad shape a hostile or torn file can hold,
// nesting and length that must not cost a stack or the square of a line.
#include "records/RecordLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RuleName.h"
#include "common/Utf8.h"
#include "records/Limits.h"
#include "records/PostbackRecord.h"
#include "records/Record.h"
#include "records/RecordFile.h"
#include "records/RecordScan.h"
#include "records/ResendIndex.h"
#include "support/WireText.h"

namespace merrowin::records {
namespace {

using namespace std::chrono_literals;

TRecordFields Fields(std::string body) {
  TRecordFields x;
  // This count of milliseconds is 2026-12-24T09:15:02.123Z, the text the read-back test expects
  // for the record's own time and for the notification it resends.
  x.Received = std::chrono::system_clock::time_point{1798103702123ms};
  x.Peer = "127.0.0.1:53422";
  x.Method = "POST";
  x.Target = "/ipn";
  x.Version = "HTTP/1.1";
  x.Headers = {{"Host", "127.0.0.1:82"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  x.Body = std::move(body);
  // Built from x.Body and not from the parameter, which the line above has moved from. Swapping
  // the two sources would leave the validation text without the notification's body.
  x.ValidationText = x.Body + "&cmd=_notify-validate";
  x.Answer = "VERIFIED";
  x.ValidationTime = 412ms;
  x.Endpoint = "https://ipnpb.paypal.com/cgi-bin/webscr";
  return x;
}

// The writer ends a line with a line feed; it is taken off here so that a test can add the line
// end it needs, or cut the line at a chosen byte. With an index, a second call with the same
// fields gives a resend; without one, the record stands alone.
std::string Written(const TRecordFields& x, TResendIndex* index = nullptr) {
  std::string line = MakeRecord(x, index).Line;
  line.pop_back();
  return line;
}

// Every field the writer puts in a line comes back as the record holds it.
TEST(RecordLine, ReadsBackEveryFieldTheWriterPuts) {
  // The %E9 tests two layers at once. The body comes back with its percent escape untouched, while
  // the parameter is decoded by the charset named in the same body: E9 in windows-1252 is é, so
  // ipn_track_id reads as K followed by C3 A9.
  TRecordFields x = Fields("txn_id=T1&ipn_track_id=K%E9&payment_status=Completed&txn_type=cart&charset=windows-1252");
  x.Forward = TForwardFields{"http://127.0.0.1:8000/ipn", 200, "OK", 7, std::nullopt, "thanks"};
  TResendIndex index;
  // The result is dropped on purpose: this call puts the notification in the index, so that the
  // next one is written as a resend. Both use the same fixed time, which is why ResendOf below
  // equals the record's own Received.
  Written(x, &index);
  const std::string line = Written(x, &index);  // a resend, with hints
  const auto r = ReadRecordLine(line);
  ASSERT_TRUE(r) << r.Error();
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(r->Received, "2026-12-24T09:15:02.123Z");
  EXPECT_EQ(r->Peer, "127.0.0.1:53422");
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Target, "/ipn");
  EXPECT_EQ(r->Version, "HTTP/1.1");
  ASSERT_EQ(r->Headers.size(), 2u);
  EXPECT_EQ(r->Headers[1], (TParam{"Content-Type", "application/x-www-form-urlencoded"}));
  EXPECT_EQ(r->Body, x.Body);
  EXPECT_EQ(r->Charset, "windows-1252");
  // The count and the hints are compared with what an independent JSON parser finds in the same
  // line, so this test need not repeat how many parameters or which hints the writer produces.
  ASSERT_EQ(r->Params.size(), j["params"].size());
  EXPECT_EQ(r->Params[1], (TParam{"ipn_track_id", "K\xC3\xA9"}));
  EXPECT_FALSE(r->OddParams);
  ASSERT_TRUE(r->Validation);
  EXPECT_EQ(r->Validation->Sent, x.ValidationText);
  EXPECT_EQ(r->Validation->Answer, "VERIFIED");
  EXPECT_EQ(r->Validation->Error, std::nullopt);
  EXPECT_EQ(r->Validation->Ms, 412);
  ASSERT_TRUE(r->Forward);
  EXPECT_EQ(r->Forward->Url, "http://127.0.0.1:8000/ipn");
  EXPECT_EQ(r->Forward->Status, 200);
  EXPECT_EQ(r->Forward->Reason, "OK");
  EXPECT_EQ(r->Forward->Ms, 7);
  EXPECT_EQ(r->Forward->Error, std::nullopt);
  EXPECT_EQ(r->Forward->Body, "thanks");
  EXPECT_EQ(r->ResendOf, "2026-12-24T09:15:02.123Z");
  EXPECT_EQ(r->Hints, j["hints"].get<std::vector<std::string>>());
  EXPECT_FALSE(r->Hints.empty());
}

// Bodies with every byte and JSON look-alikes: the reader finds what a JSON
// parser finds, whole and split at every byte (a torn line never reads).
TEST(RecordLine, AgreesWithAJsonParserAndATornLineNeverReads) {
  const std::string every = testsupport::EveryByte();
  for (const std::string& body :
       {every + "&txn_id=" + every, std::string("memo=\"params\":[[\"x\",\"y\"]]&txn_id=%5C%22")}) {
    const std::string line = Written(Fields(body));
    const auto r = ReadRecordLine(line);
    ASSERT_TRUE(r) << r.Error();
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(r->Body, j["body"].get<std::string>());
    // The sizes must agree before the loop indexes both lists, hence ASSERT and not EXPECT.
    ASSERT_EQ(r->Params.size(), j["params"].size());
    for (std::size_t i = 0; i < r->Params.size(); ++i) {
      EXPECT_EQ(r->Params[i].first, j["params"][i][0].get<std::string>());
      EXPECT_EQ(r->Params[i].second, j["params"][i][1].get<std::string>());
    }
    // k stops one short of the full length, so each proper prefix is tried, from the empty text to
    // the line without its closing brace. Several of these prefixes already hold a complete
    // received member; that alone must not make them readable.
    for (std::size_t k = 0; k < line.size(); ++k) {
      EXPECT_FALSE(ReadRecordLine(std::string_view(line).substr(0, k))) << "cut at " << k;
    }
  }
}

struct TLineRow {
  const char* rule;
  // GoogleTest finds this through the argument's type and prints the rule's name for a row.
  // Without it a failure would print the row's contents, and some lines here are 200,000 bytes
  // long.
  friend void PrintTo(const TLineRow& r, std::ostream* os) { *os << r.rule; }
  std::string Line;
  bool Reads;
};

class LineShape : public testing::TestWithParam<TLineRow> {};

TEST_P(LineShape, ReadsOrSaysWhy) {
  const TLineRow& row = GetParam();
  const auto r = ReadRecordLine(row.Line);
  // The reader's own message is added when it refused a line that should read. If it accepted a
  // line that should fail there is no error to print, so the text is empty.
  EXPECT_EQ(r.Ok(), row.Reads) << (r ? std::string() : r.Error());
  if (!r) {
    EXPECT_FALSE(r.Error().empty());
  }
}

// The record object takes one level, so depth - 1 arrays go inside it: Nested(3) gives
// {"received":"x","n":[[]]}. The depth must be at least 2, since 1 leaves n without a value and 0
// wraps round to a huge string length.
std::string Nested(std::size_t depth) {
  // `depth` containers with the record object counted.
  return R"({"received":"x","n":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The only field a line needs is a string received. Known fields of the wrong type and members the
// reader does not know are tolerated as long as they are valid JSON. The last row sits exactly on
// the nesting limit, and its counterpart among the bad rows is one level deeper, so a limit off by
// one fails one of the two.
INSTANTIATE_TEST_SUITE_P(
    Good, LineShape,
    testing::Values(
        TLineRow{"only_received", R"({"received":"x"})", true},
        TLineRow{"blanks_everywhere", " {\t\"received\" :\r\"x\" , \"a\" : [ 1 , -0.5e+3 , true ] }\r", true},
        TLineRow{"unknown_members_of_any_type", R"({"received":"x","z":{"a":[null,false,{}]},"y":[]})", true},
        TLineRow{"escapes_and_pairs", R"({"received":"x\u00e9\ud83d\ude00\/\b\f\n\r\t","params":[["a","b"]]})", true},
        TLineRow{"fields_of_another_type", R"({"received":"x","method":1,"headers":"h","params":{},"forward":7})",
                 true},
        TLineRow{"odd_pairs_are_passed_over", R"({"received":"x","params":[["a"],1,["b","c","d"],["e","f"]]})", true},
        TLineRow{"nested_to_the_limit", Nested(kMaxRecordLineDepth), true}),
    RuleName{});

// Many of these rows have a good received and break somewhere else, often in a member the reader
// has no use for. They hold it to checking the syntax to the end of the line, so that stopping
// early once the needed fields are found would fail here. The byte rows cover UTF-8 that is well
// formed at first sight but forbidden: overlong forms, surrogates and code points above U+10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Bad, LineShape,
    testing::Values(TLineRow{"empty", "", false}, TLineRow{"blank", "   ", false}, TLineRow{"not_json", "hello", false},
                    TLineRow{"an_array", R"(["received","x"])", false},
                    TLineRow{"no_received", R"({"method":"POST"})", false},
                    TLineRow{"received_not_a_string", R"({"received":1})", false},
                    TLineRow{"trailing_text", R"({"received":"x"} x)", false},
                    TLineRow{"two_objects", R"({"received":"x"}{"received":"x"})", false},
                    TLineRow{"unknown_escape", R"({"received":"x\q"})", false},
                    TLineRow{"short_u_escape", R"({"received":"x\u12"})", false},
                    TLineRow{"lone_high_surrogate", R"({"received":"\ud83d"})", false},
                    TLineRow{"lone_low_surrogate", R"({"received":"\ude00"})", false},
                    TLineRow{"raw_control_byte", std::string("{\"received\":\"a\x01\"}"), false},
                    TLineRow{"not_utf8", "{\"received\":\"\xE9\"}", false},
                    TLineRow{"overlong_utf8", "{\"received\":\"\xC0\xAF\"}", false},
                    TLineRow{"utf8_surrogate", "{\"received\":\"\xED\xA0\x80\"}", false},
                    TLineRow{"above_u10ffff", "{\"received\":\"\xF4\x90\x80\x80\"}", false},
                    TLineRow{"bad_literal", R"({"received":"x","a":tru})", false},
                    TLineRow{"leading_zero", R"({"received":"x","a":01})", false},
                    TLineRow{"bare_minus", R"({"received":"x","a":-})", false},
                    TLineRow{"trailing_comma", R"({"received":"x",})", false},
                    TLineRow{"missing_colon", R"({"received" "x"})", false},
                    TLineRow{"unclosed_array", R"({"received":"x","a":[1,2})", false},
                    TLineRow{"mismatched_bracket", R"({"received":"x","a":[1}])", false},
                    TLineRow{"bad_item_inside_pairs", R"({"received":"x","params":[["a",tru]]})", false},
                    TLineRow{"nested_one_past_the_limit", Nested(kMaxRecordLineDepth + 1), false},
                    TLineRow{"nested_200000_deep", R"({"received":"x","n":)" + std::string(200000, '['), false},
                    TLineRow{"nested_objects_past_the_limit",
                             R"({"received":"x","n":)" +
                                 [] {
                                   std::string s;
                                   // Nested opens arrays, so objects are built here to show that
                                   // both kinds count towards the limit. The loop opens
                                   // kMaxRecordLineDepth of them inside the record's own object,
                                   // which puts the innermost one level too deep.
                                   for (std::size_t i = 0; i < kMaxRecordLineDepth; ++i) s += R"({"a":)";
                                   return s;
                                 }(),
                             false}),
    RuleName{});

// A postback's line is recognised as such, whatever else its object holds;
// only its own `received` is read of it.
struct TPostbackLineRow {
  const char* rule;
  friend void PrintTo(const TPostbackLineRow& r, std::ostream* os) { *os << r.rule; }
  std::string Line;
  bool Reads;
  // Postback and Received are compared only when the line reads; rows that fail carry false and an
  // empty string as fillers.
  bool Postback;
  std::string Received;
};

class PostbackLine : public testing::TestWithParam<TPostbackLineRow> {};

TEST_P(PostbackLine, IsAPostbackOrNot) {
  const TPostbackLineRow& row = GetParam();
  const auto r = ReadRecordLine(row.Line);
  // An ASSERT, so a row with the wrong outcome stops here. The return below then ends the rows
  // that were meant to fail, before r is dereferenced.
  ASSERT_EQ(r.Ok(), row.Reads) << (r ? std::string() : r.Error());
  if (!r) return;
  EXPECT_EQ(r->Postback, row.Postback);
  // For a postback this is the received inside its object, even when the line has another one
  // beside it: in the row with both n and p, p is expected.
  EXPECT_EQ(r->Received, row.Received);
  if (row.Postback) {
    // Nothing of a notification's is taken from it.
    EXPECT_FALSE(r->Body);
    EXPECT_FALSE(r->Peer);
    EXPECT_TRUE(r->Params.empty());
    EXPECT_FALSE(r->Validation);
  }
}

// A postback line from the real writer, so the reader is tested against what is actually put in
// files and not against a copy typed by hand. Its time is 2026-12-26T00:55:02.123Z, while Of names
// an earlier notification. WrittenPostbackFields lists the same values as the reader should return
// them, so a change to one needs the same change in the other.
std::string WrittenPostback() {
  TPostbackFields x;
  x.Received = std::chrono::system_clock::time_point{} + std::chrono::milliseconds{1'798'246'502'123};
  x.Peer = "127.0.0.1:5000";
  x.Target = "/cgi-bin/webscr";
  x.Body = "cmd=_notify-validate&txn_id=1&a=%20";
  x.Of = TPostbackOf{"2026-12-24T09:15:02.100Z", std::string("T1"), std::string("1")};
  x.Differences.push_back({"plus-reencoded", "a", 16, "+", "%20", "a: \"+\" came back as \"%20\""});
  x.Answer = "INVALID";
  std::string line = MakePostbackRecord(x).Line;
  line.pop_back();
  return line;
}

// Only an object makes a line a postback; with 1 or null as the value, the outer received is used
// as for a notification. Once it is an object, a string received inside is required, and a good
// outer one does not save the line. The last row drops just the final brace: the postback itself
// is complete, but the line is not.
INSTANTIATE_TEST_SUITE_P(
    Table, PostbackLine,
    testing::Values(
        TPostbackLineRow{"as_the_postback_writer_puts_it", WrittenPostback(), true, true, "2026-12-26T00:55:02.123Z"},
        TPostbackLineRow{"with_no_match", R"({"postback":{"received":"p","of":null,"differences":[]}})", true, true,
                         "p"},
        TPostbackLineRow{"notification_fields_beside_it_are_not_read",
                         R"({"received":"n","body":"b","params":[["a","b"]],"postback":{"received":"p"}})", true, true,
                         "p"},
        TPostbackLineRow{"postback_not_an_object_is_a_member_like_any", R"({"received":"n","postback":1})", true, false,
                         "n"},
        TPostbackLineRow{"postback_null_is_a_member_like_any", R"({"received":"n","postback":null})", true, false, "n"},
        TPostbackLineRow{"no_received_inside", R"({"received":"n","postback":{"peer":"a"}})", false, false, ""},
        TPostbackLineRow{"received_inside_not_a_string", R"({"postback":{"received":5}})", false, false, ""},
        TPostbackLineRow{"torn_inside", R"({"postback":{"received":"p","body":"x})", false, false, ""},
        TPostbackLineRow{"torn_after", WrittenPostback().substr(0, WrittenPostback().size() - 1), false, false, ""}),
    RuleName{});

// A postback line's own fields, built only when asked for (Request: peer,
// target, body; Outcome: of, exact, differences, answer); odd shapes read
// as absent, a torn one never reads.
struct TPostbackFieldsRow {
  const char* rule;
  friend void PrintTo(const TPostbackFieldsRow& r, std::ostream* os) { *os << r.rule; }
  std::string Line;
  // Both groups are asked for unless a row says otherwise. For rows with Reads false, Want is not
  // looked at.
  bool Request = true;
  bool Outcome = true;
  bool Reads = true;
  TRecordPostback Want;
};

class PostbackFields : public testing::TestWithParam<TPostbackFieldsRow> {};

TEST_P(PostbackFields, ReadAsAskedFor) {
  const TPostbackFieldsRow& row = GetParam();
  // Postbacks is not set here, yet the test below expects the line to be recognised. That setting
  // decides whether the file readers hand out such lines; reading a single line reports them
  // either way.
  TRecordLineWants wants;
  wants.Request = row.Request;
  wants.Outcome = row.Outcome;
  const auto r = ReadRecordLine(row.Line, wants);
  ASSERT_EQ(r.Ok(), row.Reads) << (r ? std::string() : r.Error());
  if (!r) return;
  ASSERT_TRUE(r->Postback);
  const TRecordPostback& got = r->PostbackFields;
  const TRecordPostback& want = row.Want;
  EXPECT_EQ(got.Peer, want.Peer);
  EXPECT_EQ(got.Target, want.Target);
  EXPECT_EQ(got.Body, want.Body);
  // Presence is compared first and stops the test on a mismatch, since the block below
  // dereferences both sides when a match is wanted.
  ASSERT_EQ(got.Of.has_value(), want.Of.has_value());
  if (want.Of) {
    EXPECT_EQ(got.Of->Received, want.Of->Received);
    EXPECT_EQ(got.Of->IpnTrackId, want.Of->IpnTrackId);
    EXPECT_EQ(got.Of->TxnId, want.Of->TxnId);
  }
  EXPECT_EQ(got.Exact, want.Exact);
  EXPECT_EQ(got.Answer, want.Answer);
  ASSERT_EQ(got.Differences.size(), want.Differences.size());
  for (std::size_t i = 0; i < want.Differences.size(); ++i) {
    // Adds the item's index to any failure in the loop, which the expectations alone would not
    // show.
    SCOPED_TRACE(i);
    EXPECT_EQ(got.Differences[i].Kind, want.Differences[i].Kind);
    EXPECT_EQ(got.Differences[i].Parameter, want.Differences[i].Parameter);
    EXPECT_EQ(got.Differences[i].Offset, want.Differences[i].Offset);
    EXPECT_EQ(got.Differences[i].Sent, want.Differences[i].Sent);
    EXPECT_EQ(got.Differences[i].Got, want.Differences[i].Got);
    EXPECT_EQ(got.Differences[i].Text, want.Differences[i].Text);
  }
}

// What the reader should give for the line of WrittenPostback. A group that was not asked for
// stays at its defaults, so a reader that filled it anyway would be caught by the comparison.
TRecordPostback WrittenPostbackFields(bool request, bool outcome) {
  TRecordPostback p;
  if (request) {
    p.Peer = "127.0.0.1:5000";
    p.Target = "/cgi-bin/webscr";
    p.Body = "cmd=_notify-validate&txn_id=1&a=%20";
  }
  if (outcome) {
    p.Of = TRecordPostbackOf{"2026-12-24T09:15:02.100Z", std::string("T1"), std::string("1")};
    p.Differences.push_back({"plus-reencoded", "a", 16, "+", "%20", "a: \"+\" came back as \"%20\""});
    p.Answer = "INVALID";
  }
  return p;
}

// Peer, Target and Body are left at their defaults, which suits rows whose JSON has none of these
// members even though they ask for them.
TRecordPostback Outcome(std::optional<TRecordPostbackOf> of, bool exact, std::vector<TRecordPostbackDifference> d,
                        std::optional<std::string> answer) {
  TRecordPostback p;
  p.Of = std::move(of);
  p.Exact = exact;
  p.Differences = std::move(d);
  p.Answer = std::move(answer);
  return p;
}

// A wrong type costs only the smallest part it makes useless: an offset of "x" becomes absent
// while its item keeps the kind missing, but an of without a string received is dropped with its
// txn_id. Of four differences, the two that are not objects are passed over. When postback is
// given twice the second replaces the first whole: exact was true in the first and is absent in
// the second, so false is expected, not a mixture.
INSTANTIATE_TEST_SUITE_P(
    Table, PostbackFields,
    testing::Values(
        TPostbackFieldsRow{"every_field_the_writer_puts", WrittenPostback(), true, true, true,
                           WrittenPostbackFields(true, true)},
        TPostbackFieldsRow{"outcome_only", WrittenPostback(), false, true, true, WrittenPostbackFields(false, true)},
        TPostbackFieldsRow{"request_only", WrittenPostback(), true, false, true, WrittenPostbackFields(true, false)},
        TPostbackFieldsRow{"neither_only_its_received", WrittenPostback(), false, false, true, TRecordPostback{}},
        TPostbackFieldsRow{
            "of_null_matched_nothing",
            R"({"postback":{"received":"p","of":null,"exact":false,"differences":[],"answer":"INVALID"}})", true, true,
            true, Outcome(std::nullopt, false, {}, "INVALID")},
        TPostbackFieldsRow{"exact_true_verified",
                           R"({"postback":{"received":"p","of":{"received":"n"},"exact":true,"answer":"VERIFIED"}})",
                           true, true, true,
                           Outcome(TRecordPostbackOf{"n", std::nullopt, std::nullopt}, true, {}, "VERIFIED")},
        TPostbackFieldsRow{"of_without_a_string_received_is_none",
                           R"({"postback":{"received":"p","of":{"received":5,"txn_id":"1"}}})", true, true, true,
                           TRecordPostback{}},
        TPostbackFieldsRow{"exact_not_a_boolean_is_false", R"({"postback":{"received":"p","exact":"true"}})", true,
                           true, true, TRecordPostback{}},
        TPostbackFieldsRow{
            "odd_differences_items_passed_over",
            R"({"postback":{"received":"p","differences":[1,{"kind":"missing","offset":"x"},"t",{"text":"t","offset":5,"z":[{}]}]}})",
            true, true, true,
            Outcome(std::nullopt, false, {{"missing", "", std::nullopt, "", "", ""}, {"", "", 5, "", "", "t"}},
                    std::nullopt)},
        TPostbackFieldsRow{
            "given_twice_the_last_counts",
            R"({"postback":{"received":"a","answer":"VERIFIED","exact":true},"postback":{"received":"b","answer":"INVALID"}})",
            true, true, true, Outcome(std::nullopt, false, {}, "INVALID")},
        TPostbackFieldsRow{"torn_inside_a_difference", R"({"postback":{"received":"p","differences":[{"kind":}]}})",
                           true, true, false, TRecordPostback{}},
        TPostbackFieldsRow{"torn_inside_a_difference_not_asked_for_still_fails",
                           R"({"postback":{"received":"p","differences":[{"kind":}]}})", false, false, false,
                           TRecordPostback{}}),
    RuleName{});

// A string of 64 MiB reads, and so does an unclosed one fail, in one pass
// (a quadratic walk would not finish within the test's time).
TEST(RecordLine, HugeLines) {
  // The three lines below stress different loops: a long string that ends, one that does not, and
  // a number of about 33 million digits in an array that is left open.
  const std::string big(64u << 20, 'a');
  const auto r = ReadRecordLine(R"({"received":"x","body":")" + big + "\"}");
  ASSERT_TRUE(r) << r.Error();
  EXPECT_EQ(r->Body->size(), big.size());
  EXPECT_FALSE(ReadRecordLine(R"({"received":"x","body":")" + big));
  EXPECT_FALSE(ReadRecordLine(R"({"received":"x","n":[)" + std::string(big.size() / 2, '1') + ",1"));
}

// Only the parameters asked for are built; the rest is still checked.
TEST(RecordLine, WantsBuildOnlyWhatIsAskedFor) {
  // txn_id occurs twice with other parameters between. Both values must be kept in body order,
  // because picking by name must not merge repeated names.
  const std::string line = Written(Fields("a=1&txn_id=T&b=2&txn_id=U"));
  TRecordLineWants wants;
  wants.Request = false;
  wants.Outcome = false;
  constexpr std::string_view kNames[] = {"txn_id"};
  wants.ParamNames = kNames;
  const auto r = ReadRecordLine(line, wants);
  ASSERT_TRUE(r) << r.Error();
  EXPECT_EQ(r->Params, (std::vector<TParam>{{"txn_id", "T"}, {"txn_id", "U"}}));
  EXPECT_EQ(r->Body, std::nullopt);
  EXPECT_EQ(r->Validation, std::nullopt);
  // The body is not wanted here, but its bad escape still fails the line. A line must not become
  // readable just because a caller asked for less of it.
  EXPECT_FALSE(ReadRecordLine(R"({"received":"x","body":"\q"})", wants));
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before a
// test opens the file. The directory is shared and the file is overwritten on each call, so tests
// need names of their own.
std::filesystem::path TempFile(const std::string& name, const std::string& text) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "merrowin-record-line";
  std::filesystem::create_directories(dir);
  const auto file = dir / name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Bad lines are counted and keep their numbers; blank lines take none;
// CR LF line ends and a last line without one read.
TEST(RecordFile, CountsBadLinesAndNumbersTheRest) {
  const std::string good = Written(Fields("a=1"));
  // Leaving out the two blank lines, the numbers run: 1 good, 2 torn, 3 good with CR LF, 4 nested
  // too deep, 5 not UTF-8, 6 good without a line end. That makes three bad lines and records
  // numbered 1, 3 and 6.
  const std::string text = good + "\n" + "torn{\n" + "\n   \n" + good + "\r\n" + Nested(200) + "\n" +
                           R"({"received":"x","body":")" + "\xE9" + "\"}\n" + good;
  const TRecordFile parsed = ParseRecordLines(text);
  EXPECT_EQ(parsed.BadLines, 3u);
  ASSERT_EQ(parsed.Records.size(), 3u);
  EXPECT_EQ(parsed.Records[0].Number, 1u);
  EXPECT_EQ(parsed.Records[1].Number, 3u);
  EXPECT_EQ(parsed.Records[2].Number, 6u);

  // The same text goes through a file as well, because reading from memory and reading from disk
  // must count and number alike.
  const auto file = TempFile("records.jsonl", text);
  const auto read = ReadRecordFile(file);
  ASSERT_TRUE(read) << read.Error();
  EXPECT_EQ(read->BadLines, parsed.BadLines);
  ASSERT_EQ(read->Records.size(), parsed.Records.size());
  for (std::size_t i = 0; i < parsed.Records.size(); ++i) EXPECT_EQ(read->Records[i].Number, parsed.Records[i].Number);
}

TEST(RecordFile, ReadsAFileAndSaysWhyOneCannotBeRead) {
  const auto file = TempFile("two.jsonl", Written(Fields("a=1")) + "\ntorn{\n");
  const auto f = ReadRecordFile(file);
  ASSERT_TRUE(f) << f.Error();
  EXPECT_EQ(f->Records.size(), 1u);
  EXPECT_EQ(f->BadLines, 1u);

  // The noun, the verb and the article all change between one line and two, and zero gives an
  // empty note that a caller can test for.
  EXPECT_EQ(SkippedLinesNote("records.jsonl", f->BadLines), "records.jsonl: 1 line is not a record and was skipped");
  EXPECT_EQ(SkippedLinesNote("records.jsonl", 2), "records.jsonl: 2 lines are not records and were skipped");
  EXPECT_EQ(SkippedLinesNote("records.jsonl", 0), "");

  const auto missing = ReadRecordFile(file.parent_path() / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Error(), "No such file or directory");
  // On Linux a directory can be opened for reading and fails only when it is read. The reason must
  // therefore reach the caller even when opening succeeded.
  const auto dir = ReadRecordFile(file.parent_path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.Error(), "Is a directory");
}

// The stream holds one line at a time: after the first record of a large
// file, only about one read's worth of it has been taken in; lines longer
// than a read are put together whole.
TEST(RecordFile, StreamsOneLineAtATime) {
  const std::string good = Written(Fields("a=1"));
  std::string text;
  while (text.size() < 8 * kRecordFileReadPiece) text += good + "\n";
  // Longer than three reads, and the 17 extra bytes keep its length from being a multiple of the
  // read size.
  const std::string longBody(3 * kRecordFileReadPiece + 17, 'b');
  text += R"({"received":"x","body":")" + longBody + "\"}\n" + good;
  const auto file = TempFile("large.jsonl", text);
  auto reader = TRecordFileReader::Open(file);
  ASSERT_TRUE(reader) << reader.Error();
  const auto first = reader->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 1u);
  // The file is more than eight pieces long, so a reader that loaded it whole before giving the
  // first record would fail here.
  EXPECT_LE(reader->BytesRead(), kRecordFileReadPiece);
  // Starts at one because the first record was already taken above.
  std::size_t records = 1;
  std::optional<TNumberedRecord> last;
  while (auto r = reader->Next()) {
    ++records;
    // The other bodies are just a=1, so the length is enough to pick out the long record.
    if (r->Record.Body && r->Record.Body->size() == longBody.size()) {
      EXPECT_EQ(*r->Record.Body, longBody);
    }
    last = std::move(r);
  }
  EXPECT_TRUE(reader->ReadError().empty());
  EXPECT_EQ(reader->BadLines(), 0u);
  EXPECT_EQ(reader->BytesRead(), text.size());
  ASSERT_TRUE(last);
  // With no bad or blank lines in the file, the number of the last record equals the count of
  // records.
  EXPECT_EQ(last->Number, records);
  EXPECT_EQ(reader->LinesNumbered(), records);
}

// Each record's line as the file holds it and where it starts, across
// reads, past bad and blank lines and a CR before the line feed: the text
// at that offset of the file is the line.
TEST(RecordFile, GivesEachRecordsLineAndItsOffset) {
  const std::string good = Written(Fields("a=1"));
  const std::string longBody(2 * kRecordFileReadPiece + 5, 'b');
  const std::string longLine = R"({"received":"x","body":")" + longBody + "\"}";
  std::string text;
  std::vector<std::pair<std::uint64_t, std::string>> want;
  const auto add = [&](const std::string& line, const std::string& end, bool isRecord) {
    // The offset is taken before the line is appended, when text.size() is the position where it
    // will start. The line end is passed apart from the line so that a CR counts towards later
    // offsets without being part of the expected text. Lines that are not records move the offsets
    // on but get no entry.
    if (isRecord) want.emplace_back(text.size(), line);
    text += line + end;
  };
  while (text.size() < 2 * kRecordFileReadPiece) add(good, "\n", true);
  add("not a record", "\n", false);
  add("", "\n", false);
  add(longLine, "\r\n", true);
  add(good, "\n", true);
  add(good, "", true);  // the last line has no line feed
  const auto file = TempFile("offsets.jsonl", text);
  // Hardly any fields are asked for, which shows that the line's text and offset do not depend on
  // what is built from it.
  auto reader = TRecordFileReader::Open(file, TRecordLineWants{false, false, std::nullopt, false});
  ASSERT_TRUE(reader) << reader.Error();
  std::size_t at = 0;
  while (reader->Next()) {
    ASSERT_LT(at, want.size());
    EXPECT_EQ(reader->LineOffset(), want[at].first) << at;
    std::string_view line = reader->Line();
    // The reader may hand out the line with its CR, while want holds it without; it is removed
    // here so that the comparison works for both.
    if (line.ends_with('\r')) line.remove_suffix(1);
    EXPECT_EQ(line, want[at].second) << at;
    EXPECT_EQ(text.substr(reader->LineOffset(), line.size()), line) << at;
    ++at;
  }
  // Without this check a reader that stopped early would pass, since the loop only looks at the
  // records it is given.
  EXPECT_EQ(at, want.size());
  EXPECT_EQ(reader->BadLines(), 1u);
}

// Seeding reads through the same reader: a line nested 200,000 deep is
// skipped like any torn line, and the records around it seed the index.
TEST(RecordFile, SeedingSkipsADeeplyNestedLine) {
  const std::string a = Written(Fields("txn_id=A"));
  const std::string b = Written(Fields("txn_id=B"));
  // The file has four lines: two records, with a deeply nested object between them and bare
  // opening brackets at the end. The two transaction ids differ, so the index should hold two
  // entries, one for each record read.
  const auto file = TempFile("deep.jsonl", a + "\n" + R"({"received":"x","n":)" + std::string(200000, '[') + "\n" + b +
                                               "\n" + std::string(200000, '[') + "\n");
  TResendIndex index;
  const auto records = index.SeedFromFile(file.string());
  ASSERT_TRUE(records.Ok()) << records.Error();
  EXPECT_EQ(*records, 2u);
  EXPECT_EQ(index.Size(), 2u);
  EXPECT_FALSE(ScanRecordLine(std::string(200000, '['), {"txn_id"}));
}

}  // namespace
TEST(RecordFile, PassesOverPostbackLinesUnnumberedUnlessAskedFor) {
  const std::string good = Written(Fields("a=1"));
  const std::string postback = WrittenPostback();
  // With postbacks passed over, the torn line is number 2 and the last record number 3, as
  // postbacks take no number. When they are asked for they count as lines like the others: 1 good,
  // 2 postback, 3 torn, 4 postback, 5 good. A record's number thus depends on the wants it was
  // read with.
  const std::string text = good + "\n" + postback + "\n" + "torn{\n" + postback + "\r\n" + good;
  const TRecordFile parsed = ParseRecordLines(text);
  EXPECT_EQ(parsed.BadLines, 1u);
  ASSERT_EQ(parsed.Records.size(), 2u);
  EXPECT_EQ(parsed.Records[0].Number, 1u);
  EXPECT_EQ(parsed.Records[1].Number, 3u);
  EXPECT_FALSE(parsed.Records[0].Record.Postback);
  EXPECT_FALSE(parsed.Records[1].Record.Postback);

  TRecordLineWants all;
  all.Postbacks = true;
  const TRecordFile withPostbacks = ParseRecordLines(text, all);
  EXPECT_EQ(withPostbacks.BadLines, 1u);
  ASSERT_EQ(withPostbacks.Records.size(), 4u);
  EXPECT_TRUE(withPostbacks.Records[1].Record.Postback);
  EXPECT_EQ(withPostbacks.Records[1].Number, 2u);
  EXPECT_TRUE(withPostbacks.Records[2].Record.Postback);
  EXPECT_EQ(withPostbacks.Records[3].Number, 5u);
  // Its fields come with it, as asked for.
  EXPECT_EQ(withPostbacks.Records[1].Record.PostbackFields.Answer, "INVALID");
  ASSERT_TRUE(withPostbacks.Records[1].Record.PostbackFields.Of);
  EXPECT_EQ(withPostbacks.Records[1].Record.PostbackFields.Of->Received, "2026-12-24T09:15:02.100Z");
  // The final true asks for postback lines while the two leading values decline their fields. Such
  // a line is still returned and marked as a postback, with its answer and its match absent.
  TRecordLineWants bare{false, false, std::nullopt, false, true};
  const TRecordFile bareRead = ParseRecordLines(text, bare);
  ASSERT_EQ(bareRead.Records.size(), 4u);
  EXPECT_TRUE(bareRead.Records[2].Record.Postback);
  EXPECT_FALSE(bareRead.Records[2].Record.PostbackFields.Answer);
  EXPECT_FALSE(bareRead.Records[2].Record.PostbackFields.Of);

  // The streaming reader agrees.
  const auto file = TempFile("with-postbacks.jsonl", text);
  const auto read = ReadRecordFile(file);
  ASSERT_TRUE(read) << read.Error();
  EXPECT_EQ(read->BadLines, 1u);
  ASSERT_EQ(read->Records.size(), 2u);
  EXPECT_EQ(read->Records[1].Number, 3u);
  // The resend scan takes no key from it.
  EXPECT_FALSE(ScanRecordLine(postback, {"txn_id"}).Ok());
}

}  // namespace merrowin::records
