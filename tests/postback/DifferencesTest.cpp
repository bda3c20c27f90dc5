/*
 * Checks how FindDifferences explains a postback that isn't the notification's exact bytes. Tables
 * of rows pair a notification and a postback with the expected differences. Each row runs twice:
 * once directly, and once with the postback read back by TRequestReader from a request split at
 * each position. Separate tests then fix the wording of the texts, the reading of values by
 * charset, and a body of one mebibyte. Offsets throughout are byte positions in the notification,
 * never in the postback.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "RuleName.h"
#include "listener/RequestReader.h"
#include "postback/Differences.h"

namespace merrowin::postback {
namespace {

// A notification as the service sends it: windows-1252, a date with "+"s
// and %3A, an address with CR LF, an e-mail with %2B and %40.
const std::string kBody =
    "mc_gross=19.95&protection_eligibility=Eligible&payer_id=LPLWNMTBWMFAY"
    "&payment_date=20%3A12%3A59+Jan+13%2C+2009+PST&payment_status=Completed&charset=windows-1252"
    "&address_street=1+Main+St%0D%0AApt+2&first_name=Ren%E9e&payer_email=a%2Bb%40example.com"
    "&empty=&txn_id=61E67681CH3238416&ipn_track_id=a1b2c3d4e5f6";

// Must stand before or after the whole body. Between two parameters it counts as reordered, and
// its absence is a difference of its own.
const std::string kCmd = "cmd=_notify-validate";

// `body` with the first `from` (which must be there) replaced by `to`.
std::string Replaced(const std::string& body, std::string_view from, std::string_view to) {
  std::string out = body;
  const std::size_t at = out.find(from);
  // Throws when the text isn't there. Otherwise a mistyped row would quietly test an unchanged
  // body.
  if (at == std::string::npos) throw std::logic_error("no " + std::string(from));
  out.replace(at, from.size(), to);
  return out;
}

std::string Pre(const std::string& body) { return kCmd + "&" + body; }

// The offset of `what` in the notification plus `delta`.
std::size_t At(std::string_view what, std::size_t delta = 0) {
  // Finds the first occurrence, so `what` has to be long enough to be unique up to that point.
  // At(kDate, 12) skips "20%3A12%3A59" and lands on the date's first "+".
  const std::size_t at = kBody.find(what);
  if (at == std::string::npos) throw std::logic_error("no " + std::string(what));
  return at + delta;
}

// One expected TDifference. Repeats of the same kind within a value are folded into one entry:
// `offset`, `sent` and `got` describe the first of them, and `count` says how many there were.
struct TExpected {
  std::string_view kind;
  std::string parameter;
  std::size_t offset;
  std::string sent;
  std::string got;
  std::size_t count = 1;
};

// `differences` is in the order in which FindDifferences must report them, and is empty when
// `exact` is true.
struct TRow {
  const char* rule;
  std::string notification;
  std::string postback;
  bool exact;
  std::vector<TExpected> differences;
};

// A date as the service writes it, with "+"s, %3A and %2C.
const std::string kDate = "20%3A12%3A59+Jan+13%2C+2009+PST";

// One kind of difference at a time, and the exact forms.
std::vector<TRow> OneKindRows() {
  // In "hex_case" the date has %3A twice and %2C once, so one entry with count 3 shows the first,
  // %3A. A name that came back encoded is still reported under the notification's spelling,
  // "payer_id". For "%E9", both "%C3%A9" (the same letter in UTF-8) and "%EF%BF%BD" (U+FFFD, the
  // replacement character) count as re-encoding. A changed charset declaration is listed
  // separately from the value it affects.
  return {
      {"exact_with_cmd_first", kBody, Pre(kBody), true, {}},
      {"exact_with_cmd_last", kBody, kBody + "&" + kCmd, true, {}},
      {"exact_empty_body", "", kCmd + "&", true, {}},
      {"plus_reencoded",
       kBody,
       Pre(Replaced(kBody, kDate, "20%3A12%3A59%20Jan%2013%2C%202009%20PST")),
       false,
       {{"plus-reencoded", "payment_date", At(kDate, 12), "+", "%20", 4}}},
      {"plus_decoded",
       kBody,
       Pre(Replaced(kBody, "a%2Bb", "a+b")),
       false,
       {{"plus-decoded", "payer_email", At("a%2Bb", 1), "%2B", "+"}}},
      {"hex_case",
       kBody,
       Pre(Replaced(kBody, kDate, "20%3a12%3a59+Jan+13%2c+2009+PST")),
       false,
       {{"hex-case", "payment_date", At(kDate, 2), "%3A", "%3a", 3}}},
      {"encoded_differently",
       kBody,
       Pre(Replaced(kBody, "%40example", "@example")),
       false,
       {{"encoded-differently", "payer_email", At("%40example"), "%40", "@"}}},
      {"encoded_differently_name",
       kBody,
       Pre(Replaced(kBody, "&payer_id=", "&payer%5Fid=")),
       false,
       {{"encoded-differently", "payer_id", At("payer_id", 5), "_", "%5F"}}},
      {"charset_reencoded",
       kBody,
       Pre(Replaced(kBody, "Ren%E9e", "Ren%C3%A9e")),
       false,
       {{"charset-reencoded", "first_name", At("Ren%E9e", 3), "%E9", "%C3%A9"}}},
      {"charset_replaced",
       kBody,
       Pre(Replaced(kBody, "Ren%E9e", "Ren%EF%BF%BDe")),
       false,
       {{"charset-reencoded", "first_name", At("Ren%E9e", 3), "%E9", "%EF%BF%BD"}}},
      {"charset_reencoded_with_its_declaration",
       kBody,
       Pre(Replaced(Replaced(kBody, "Ren%E9e", "Ren%C3%A9e"), "charset=windows-1252", "charset=UTF-8")),
       false,
       {{"value-changed", "charset", At("windows-1252"), "windows-1252", "UTF-8"},
        {"charset-reencoded", "first_name", At("Ren%E9e", 3), "%E9", "%C3%A9"}}},
      {"line_breaks_crlf_to_lf",
       kBody,
       Pre(Replaced(kBody, "St%0D%0AApt", "St%0AApt")),
       false,
       {{"line-breaks", "address_street", At("%0D%0A"), "%0D%0A", "%0A"}}},
      {"line_breaks_lf_to_crlf", "a=x%0Ay", Pre("a=x%0D%0Ay"), false, {{"line-breaks", "a", 3, "%0A", "%0D%0A"}}},
  };
}

// A value changed otherwise, parameters dropped, added or moved, and the
// cmd parameter missing or misplaced: one kind at a time.
std::vector<TRow> OneChangeRows() {
  // A changed value is narrowed to the part that differs: 19.95 against 19.9 gives "5" sent and
  // nothing received. "%2540" decodes once to "%40" and not to "@", so it is a changed value, not
  // another encoding. When two neighbours swap, one of them is reported as moved, not both. An
  // added parameter has no place in the notification, so its offset is the body's size.
  return {
      {"value_changed_trimmed",
       kBody,
       Pre(Replaced(kBody, "mc_gross=19.95", "mc_gross=19.9")),
       false,
       {{"value-changed", "mc_gross", At("19.95", 4), "5", ""}}},
      {"value_changed_double_encoded",
       kBody,
       Pre(Replaced(kBody, "%40example", "%2540example")),
       false,
       {{"value-changed", "payer_email", At("%40example"), "%40", "%2540"}}},
      {"missing",
       kBody,
       Pre(Replaced(kBody, "&protection_eligibility=Eligible", "")),
       false,
       {{"missing", "protection_eligibility", At("protection_eligibility"), "protection_eligibility=Eligible", ""}}},
      {"added", kBody, Pre(kBody + "&extra=1"), false, {{"added", "extra", kBody.size(), "", "extra=1"}}},
      {"reordered",
       kBody,
       Pre(Replaced(kBody, "&address_street=1+Main+St%0D%0AApt+2&first_name=Ren%E9e",
                    "&first_name=Ren%E9e&address_street=1+Main+St%0D%0AApt+2")),
       false,
       {{"reordered", "address_street", At("address_street"), "address_street=1+Main+St%0D%0AApt+2",
         "address_street=1+Main+St%0D%0AApt+2"}}},
      {"cmd_missing", kBody, kBody, false, {{"cmd-missing", "cmd", 0, "", ""}}},
      {"cmd_between_the_parameters", "a=1&b=2", "a=1&" + kCmd + "&b=2", false, {{"reordered", "cmd", 0, "", kCmd}}},
  };
}

// Several differences in one postback, empty values and repeated names.
std::vector<TRow> MixedRows() {
  // A missing cmd comes first, at offset 0, and the others follow by offset. One value can yield
  // two entries, as the date does for hex case and "+". Parameters with the same name are paired
  // by value before position: dropping "item=b" from a, b, c is one missing parameter at byte 7,
  // not b changed to c with c missing. An empty field between two "&" counts as a parameter with
  // an empty name.
  return {
      {"several_at_once_in_the_body_order",
       kBody,
       Replaced(Replaced(Replaced(kBody, kDate, "20%3a12%3a59%20Jan%2013%2c%202009%20PST"),
                         "&protection_eligibility=Eligible", ""),
                "a%2Bb", "a+b") +
           "&extra=1",
       false,
       {{"cmd-missing", "cmd", 0, "", ""},
        {"missing", "protection_eligibility", At("protection_eligibility"), "protection_eligibility=Eligible", ""},
        {"hex-case", "payment_date", At(kDate, 2), "%3A", "%3a", 3},
        {"plus-reencoded", "payment_date", At(kDate, 12), "+", "%20", 4},
        {"plus-decoded", "payer_email", At("a%2Bb", 1), "%2B", "+"},
        {"added", "extra", kBody.size(), "", "extra=1"}}},
      {"empty_value_given_one",
       kBody,
       Pre(Replaced(kBody, "&empty=&", "&empty=x&")),
       false,
       {{"value-changed", "empty", At("&empty=", 7), "", "x"}}},
      {"empty_value_lost_its_equals_sign",
       kBody,
       Pre(Replaced(kBody, "&empty=&", "&empty&")),
       false,
       {{"value-changed", "empty", At("empty="), "empty=", "empty"}}},
      {"empty_field_dropped", "a=1&&b=2", Pre("a=1&b=2"), false, {{"missing", "", 4, "", ""}}},
      {"duplicate_names_swapped",
       "item=a&item=b&x=1",
       Pre("item=b&item=a&x=1"),
       false,
       {{"reordered", "item", 0, "item=a", "item=a"}}},
      {"duplicate_dropped",
       "item=a&item=b&item=c",
       Pre("item=a&item=c"),
       false,
       {{"missing", "item", 7, "item=b", ""}}},
      {"duplicate_changed", "item=a&item=b", Pre("item=a&item=B"), false, {{"value-changed", "item", 12, "b", "B"}}},
  };
}

// Every byte value in a parameter, in each form a postback may bring it back in.
std::vector<TRow> EveryByteRows() {
  std::string everyByteEncoded;  // %00 ... %FF, upper case
  std::string everyByteLower;    // the same with lower-case hex digits
  std::string everyByteRaw;      // each byte as it is, but the form's own "&", "=", "%" and "+"
  std::string everyByteRawEncoded;
  // Counts the escapes that contain a letter, since the others look the same in both cases. 100 of
  // the 256 have two decimal digits, which leaves 156.
  std::size_t lettered = 0;
  const char* hex = "0123456789ABCDEF";
  const char* lowHex = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    const auto u = static_cast<unsigned>(b);
    // The high four bits give the first digit and the low four the second: 47 is 0x2F and becomes
    // "%2F".
    everyByteEncoded += {'%', hex[u >> 4], hex[u & 15]};
    everyByteLower += {'%', lowHex[u >> 4], lowHex[u & 15]};
    // Letters come after '9' in ASCII, so the comparison picks out A to F.
    if (hex[u >> 4] > '9' || hex[u & 15] > '9') ++lettered;
    // Unencoded, these four have a meaning of their own in a form body, so they can't stand for
    // themselves in the raw value. 252 bytes are left, among them NUL, CR and LF.
    if (b == '&' || b == '=' || b == '%' || b == '+') continue;
    everyByteRaw.push_back(static_cast<char>(b));
    everyByteRawEncoded += {'%', hex[u >> 4], hex[u & 15]};
  }
  const std::string allBytes = "a=1&bytes=" + everyByteEncoded + "&z=2";
  const std::string rawBytes = "a=1&bytes=" + everyByteRaw + "&z=2";

  // "a=1&bytes=" is 10 bytes long. The first escape with a letter is %0A, the eleventh, so the
  // hex-case entry is at 10 + 3 * 10 = 40. In the raw row the first byte is NUL, written as
  // std::string(1, '\0') because a string built from the literal "\0" would be empty.
  return {
      {"every_byte_value_exact", allBytes, allBytes + "&" + kCmd, true, {}},
      {"every_byte_value_hex_case",
       allBytes,
       Pre("a=1&bytes=" + everyByteLower + "&z=2"),
       false,
       {{"hex-case", "bytes", 10 + 3 * 10, "%0A", "%0a", lettered}}},
      {"every_byte_value_sent_raw_came_back_encoded",
       rawBytes,
       Pre("a=1&bytes=" + everyByteRawEncoded + "&z=2"),
       false,
       {{"encoded-differently", "bytes", 10, std::string(1, '\0'), "%00", everyByteRaw.size()}}},
  };
}

std::vector<TRow> Rows() {
  std::vector<TRow> rows = OneKindRows();
  // The braced list keeps the three temporary vectors alive until the loop ends.
  for (const auto& part : {OneChangeRows(), MixedRows(), EveryByteRows()})
    rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

// GoogleTest finds this through TRow's namespace and prints the rule for a failing row. Without it
// the row would appear as a dump of bytes.
void PrintTo(const TRow& row, std::ostream* os) { *os << row.rule; }

class Differences : public testing::TestWithParam<TRow> {};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this function but not the
// test that called it.
void ExpectDifferences(const TRow& row, const TComparison& got) {
  EXPECT_EQ(got.Exact, row.exact);
  // Has to come before the loop, which uses one index for both lists.
  ASSERT_EQ(got.Differences.size(), row.differences.size());
  for (std::size_t i = 0; i < row.differences.size(); ++i) {
    const TExpected& e = row.differences[i];
    const TDifference& d = got.Differences[i];
    SCOPED_TRACE(d.Text);
    EXPECT_EQ(KindWord(d.Kind), e.kind);
    EXPECT_EQ(d.Parameter, e.parameter);
    EXPECT_EQ(d.Offset, e.offset);
    EXPECT_EQ(d.Sent, e.sent);
    EXPECT_EQ(d.Got, e.got);
    EXPECT_EQ(d.Count, e.count);
  }
}

TEST_P(Differences, NamesEachDifferenceInTheNotificationsOrder) {
  const TRow& row = GetParam();
  const TComparison got = FindDifferences(row.notification, row.postback);
  ExpectDifferences(row, got);
  // The separate yes-or-no function must agree with the full comparison.
  EXPECT_EQ(IsExactPostback(row.notification, row.postback), row.exact);
  for (const TDifference& d : got.Differences) {
    // What was sent is the notification's own bytes at the offset, and the
    // text is one line naming the parameter and the offset.
    EXPECT_LE(d.Offset, row.notification.size());
    // An added parameter has offset size() and an empty Sent. substr accepts that position and
    // returns an empty string, but would throw for anything beyond it.
    EXPECT_EQ(row.notification.substr(d.Offset, d.Sent.size()), d.Sent);
    // An empty Got, as for a missing parameter, is found in any string, so this line tests
    // something just when bytes came back.
    EXPECT_NE(row.postback.find(d.Got), std::string::npos);
    EXPECT_FALSE(d.Text.empty());
    // The texts for a cmd difference and for an added parameter give no byte position, as there is
    // none in the notification to point to.
    if (d.Parameter != "cmd" && d.Kind != TDifferenceKind::Added) {
      EXPECT_NE(d.Text.find(std::to_string(d.Offset)), std::string::npos) << d.Text;
    }
  }
}

// The postback as the listener's request reader takes it from the wire, in
// two pieces split at every byte: the same body, the same differences.
TEST_P(Differences, TheSameWhenTheRequestReaderTakesThePostbackSplitAtEveryByte) {
  const TRow& row = GetParam();
  const std::string request =
      "POST /cgi-bin/webscr HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(row.postback.size()) + "\r\n\r\n" + row.postback;
  // Both ends are included: 0 feeds an empty first piece, and size() feeds the whole request at
  // once.
  for (std::size_t split = 0; split <= request.size(); ++split) {
    // A new reader for each split, so nothing carries over from the one before.
    listener::TRequestReader reader;
    const std::string_view whole(request);
    listener::TFeedResult r = reader.Feed(whole.substr(0, split));
    // The second piece is fed just when the first wasn't enough. At the last split the request is
    // already complete.
    if (r.Status == listener::TReadStatus::NeedMore) r = reader.Feed(whole.substr(split));
    ASSERT_EQ(r.Status, listener::TReadStatus::Complete) << "split at " << split;
    // The body must arrive byte for byte, including the raw NUL, CR and LF of the every-byte rows.
    ASSERT_EQ(reader.Request().NotificationText, row.postback) << "split at " << split;
    const TComparison got = FindDifferences(row.notification, reader.Request().NotificationText);
    ASSERT_EQ(got.Differences.size(), row.differences.size()) << "split at " << split;
    // The line above already compares the count at each split, and the body was found equal to the
    // row's postback, so the full comparison runs for one split in the middle.
    if (split == request.size() / 2) ExpectDifferences(row, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Differences, testing::ValuesIn(Rows()), RuleName());

TEST(DifferenceTexts, SayWhatCameBackWhereAndWhy) {
  const std::string n = "payment_date=09%3A15%3A02+Dec+24&x=Ren%E9e&y=%0D%0A";
  // Offsets in `n`: "payment_date=" (13) and "09%3A15%3A02" (12) put the first "+" at 25; "x="
  // starts at 33 with "Ren" before its escape, giving 38; "y=" starts at 43, giving 45. `n`
  // declares no charset and is read as windows-1252.
  const TComparison c = FindDifferences(n, Pre("payment_date=09%3A15%3A02%20Dec+24&x=Ren%C3%A9e&y=%0A&z=1"));
  ASSERT_EQ(c.Differences.size(), 4u);
  EXPECT_EQ(c.Differences[0].Text,
            "payment_date: \"+\" came back as \"%20\" at byte 25 (a \"+\" decoded to a blank and re-encoded)");
  EXPECT_EQ(c.Differences[1].Text,
            "x: \"%E9\" came back as \"%C3%A9\" at byte 38 (re-encoded from windows-1252 to another charset)");
  EXPECT_EQ(c.Differences[2].Text, "y: \"%0D%0A\" came back as \"%0A\" at byte 45 (line breaks changed)");
  EXPECT_EQ(c.Differences[3].Text, "z: posted back but not in the notification (\"z=1\")");

  // Two "+" in one value give one difference at the first of them, with the number added at the
  // end of the text. A single one gets no such ending.
  const TComparison plus = FindDifferences("d=a+b+c", Pre("d=a%20b%20c"));
  ASSERT_EQ(plus.Differences.size(), 1u);
  EXPECT_EQ(plus.Differences[0].Text,
            "d: \"+\" came back as \"%20\" at byte 3 (a \"+\" decoded to a blank and re-encoded), 2 times");

  // The postback lacks both the cmd and "b", and the cmd is named first.
  const TComparison gone = FindDifferences("a=1&b=2", "a=1");
  ASSERT_EQ(gone.Differences.size(), 2u);
  EXPECT_EQ(gone.Differences[0].Text, "cmd: no \"cmd=_notify-validate\" before or after the notification's body");
  EXPECT_EQ(gone.Differences[1].Text, "b: not posted back (sent at byte 4 as \"b=2\")");

  // A long value is quoted in part in the text and whole in the difference.
  const std::string longValue(100, 'v');
  // The two values have no byte in common, so the whole value differs. The text shows the first 40
  // characters and "...", while Sent keeps the full 100.
  const TComparison cut = FindDifferences("a=" + longValue, Pre("a=" + std::string(100, 'w')));
  ASSERT_EQ(cut.Differences.size(), 1u);
  EXPECT_EQ(cut.Differences[0].Sent, longValue);
  EXPECT_EQ(cut.Differences[0].Text, "a: \"" + std::string(40, 'v') + "...\" came back as \"" + std::string(40, 'w') +
                                         "...\" at byte 2 (the value changed)");
}

TEST(DifferenceCharsets, ReadEachValuePerTheDeclaredCharset) {
  // A UTF-8 notification whose é came back as windows-1252.
  const TComparison down = FindDifferences("charset=UTF-8&x=Ren%C3%A9e", Pre("charset=UTF-8&x=Ren%E9e"));
  ASSERT_EQ(down.Differences.size(), 1u);
  EXPECT_EQ(KindWord(down.Differences[0].Kind), "charset-reencoded");
  // A different non-ASCII character is a changed value, not a re-encoding.
  const TComparison other = FindDifferences("x=Ren%E9e", Pre("x=Ren%C3%A8e"));
  ASSERT_EQ(other.Differences.size(), 1u);
  EXPECT_EQ(KindWord(other.Differences[0].Kind), "value-changed");
  // Shift_JIS, whose second bytes may be ASCII ("A" in 83 41), re-encoded
  // as UTF-8; and a run of non-ASCII bytes only.
  const TComparison sjis = FindDifferences("charset=Shift_JIS&k=%83A", Pre("charset=Shift_JIS&k=%E3%82%A2"));
  ASSERT_EQ(sjis.Differences.size(), 1u);
  EXPECT_EQ(KindWord(sjis.Differences[0].Kind), "charset-reencoded");
  // Four bytes sent and six received, for the same two characters. The postback still declares
  // Shift_JIS, so the declaration alone doesn't reveal the re-encoding.
  const TComparison city =
      FindDifferences("charset=Shift_JIS&city=%93%8C%8B%9E", Pre("charset=Shift_JIS&city=%E6%9D%B1%E4%BA%AC"));
  ASSERT_EQ(city.Differences.size(), 1u);
  EXPECT_EQ(KindWord(city.Differences[0].Kind), "charset-reencoded");
  // A "?" for each character the listener could not encode.
  const TComparison lossy = FindDifferences("x=Ren%E9e+%E8", Pre("x=Ren%3Fe+%3F"));
  ASSERT_EQ(lossy.Differences.size(), 1u);
  EXPECT_EQ(KindWord(lossy.Differences[0].Kind), "charset-reencoded");
}

TEST(DifferenceBounds, AMebibyteBodyReencodedIsNamedWhole) {
  // Each name carries the length of the text before it, which grows with each parameter, so no two
  // names are equal.
  std::string n;
  while (n.size() < (std::size_t{1} << 20)) n += "item_name" + std::to_string(n.size()) + "=a+b%2Cc&";
  n += "end=1";
  // Every "+" becomes "%20": the postback is far longer, still one
  // difference per value.
  std::string reencoded;
  for (const char c : n) {
    if (c == '+') {
      reencoded += "%20";
    } else {
      reencoded.push_back(c);
    }
  }
  const TComparison c = FindDifferences(n, Pre(reencoded));
  EXPECT_FALSE(c.Exact);
  ASSERT_FALSE(c.Differences.empty());
  std::size_t fields = 0;
  // Each item has exactly one "+" in its value, and neither the names nor "end=1" contain one. The
  // number of "+" is therefore the number of differences to expect.
  for (std::size_t at = n.find('+'); at != std::string::npos; at = n.find('+', at + 1)) ++fields;
  EXPECT_EQ(c.Differences.size(), fields);
  for (std::size_t i = 1; i < c.Differences.size(); ++i) {
    // Strictly less: the differences are in the notification's order and none is reported twice at
    // the same place.
    EXPECT_LT(c.Differences[i - 1].Offset, c.Differences[i].Offset);
  }
}

}  // namespace
}  // namespace merrowin::postback
