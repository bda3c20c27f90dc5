/*
 * Pins the JSON line that MakeRecord writes for one received exchange. The record tests start from
 * the field set Exchange builds, change what they care about, and check either the raw line or the
 * line parsed again. Raw bytes in body, headers and validation texts must survive as one character
 * per byte, while params carry text decoded by the declared charset. The last test passes one
 * TResendIndex to successive MakeRecord calls, whose order decides which record is the first and
 * which are resends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Defaults.h"
#include "common/Utf8.h"
#include "records/Record.h"
#include "records/ResendIndex.h"
#include "support/WireText.h"

namespace merrowin::records {
namespace {

using namespace std::chrono;
using nlohmann::json;

// 2026-12-24T09:15:02.123Z
const system_clock::time_point kAt = sys_days{year{2026} / 12 / 24} + 9h + 15min + 2s + 123ms;

// The time, peer and duration are fixed so that expected lines can be written out in full.
// Content-Type names no charset, so the charset a record reports here comes from the body's own
// field.
TRecordFields Exchange(std::string body) {
  TRecordFields x;
  x.Received = kAt;
  x.Peer = FormatPeer("127.0.0.1", 53422);
  x.Method = "POST";
  x.Target = "/ipn";
  x.Version = "HTTP/1.1";
  x.Headers = {{"Host", "127.0.0.1:82"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // Built before body is moved from; in the other order the validation text would start from a
  // moved-from string.
  x.ValidationText = body + "&cmd=_notify-validate";
  x.Body = std::move(body);
  x.Answer = "VERIFIED";
  x.ValidationTime = 412ms;
  x.Endpoint = common::kDefaultEndpoint;
  return x;
}

TEST(Record, ACleanNotificationGivesThisLine) {
  // With no index there is nothing to look up, so resend_of is null. %E9 stays escaped in body and
  // sent and turns into é only in params, where windows-1252 maps 0xE9 to U+00E9.
  const TRecord r = MakeRecord(Exchange("mc_gross=19.95&charset=windows-1252&test_ipn=1&first_name=Ren%E9e"), nullptr);
  // Compared as raw text, so key order, spacing and the closing line feed are pinned as well.
  EXPECT_EQ(
      r.Line,
      R"({"received":"2026-12-24T09:15:02.123Z","peer":"127.0.0.1:53422","method":"POST","target":"/ipn",)"
      R"("version":"HTTP/1.1","headers":[["Host","127.0.0.1:82"],["Content-Type","application/x-www-form-urlencoded"]],)"
      R"("body":"mc_gross=19.95&charset=windows-1252&test_ipn=1&first_name=Ren%E9e","charset":"windows-1252",)"
      R"("params":[["mc_gross","19.95"],["charset","windows-1252"],["test_ipn","1"],["first_name","Renée"]],)"
      R"("validation":{"sent":"mc_gross=19.95&charset=windows-1252&test_ipn=1&first_name=Ren%E9e&cmd=_notify-validate",)"
      R"("answer":"VERIFIED","error":null,"ms":412},"resend_of":null,"hints":[]})"
      "\n");
}

TEST(Record, ByteTextsGoInByteForByteAndFailuresAsNull) {
  // The three expected values are JSON texts, quotes included, so a missing charset can be written
  // as null beside "UTF-8".
  struct TByteTextRow {
    const char* what;
    std::string body;
    const char* bodyJson;
    const char* charsetJson;
    const char* paramsJson;
  };
  // An unknown charset is still reported by name, and its 0xE9 reads as é. In the raw-byte row
  // 0x81 has no windows-1252 character: body keeps it as U+0081 (C2 81), while params show the
  // replacement character.
  const TByteTextRow rows[] = {
      {"Shift_JIS", "charset=Shift_JIS&city=%93%8C%8B%9E", R"("charset=Shift_JIS&city=%93%8C%8B%9E")", R"("Shift_JIS")",
       R"([["charset","Shift_JIS"],["city","東京"]])"},
      {"UTF-8", "charset=UTF-8&n=%C3%A9", R"("charset=UTF-8&n=%C3%A9")", R"("UTF-8")",
       R"([["charset","UTF-8"],["n","é"]])"},
      {"ISO-8859-1", "charset=ISO-8859-1&n=%E9", R"("charset=ISO-8859-1&n=%E9")", R"("ISO-8859-1")",
       R"([["charset","ISO-8859-1"],["n","é"]])"},
      {"unknown", "charset=x-klingon&n=%E9", R"("charset=x-klingon&n=%E9")", R"("x-klingon")",
       R"([["charset","x-klingon"],["n","é"]])"},
      {"none", "n=%E9", R"("n=%E9")", "null", R"([["n","é"]])"},
      {"+ and %2B", "a=x+y%2Bz", R"("a=x+y%2Bz")", "null", R"([["a","x y+z"]])"},
      {"duplicates", "a=1&a=2", R"("a=1&a=2")", "null", R"([["a","1"],["a","2"]])"},
      {"empty", "", R"("")", "null", "[]"},
      {"raw bytes above 0x7F, one undecodable", "charset=windows-1252&n=\xE9\x81",
       "\"charset=windows-1252&n=\xC3\xA9\xC2\x81\"", R"("windows-1252")",
       R"([["charset","windows-1252"],["n","é�"]])"},
      {"CR LF inside", "a=1\r\nb=2", R"("a=1\r\nb=2")", "null", R"([["a","1\r\nb=2"]])"},
  };
  for (const TByteTextRow& row : rows) {
    SCOPED_TRACE(row.what);
    const TRecord r = MakeRecord(Exchange(row.body), nullptr);
    const json back = json::parse(r.Line);
    EXPECT_EQ(back["body"].dump(), row.bodyJson);
    EXPECT_EQ(back["charset"].dump(), row.charsetJson);
    // The expected params are parsed and dumped too, so both sides get the same escaping and only
    // the content counts.
    EXPECT_EQ(back["params"].dump(), json::parse(row.paramsJson).dump());
  }

  TRecordFields failed = Exchange("a=1");
  // A failed validation has an error and no answer; the answer must then appear as null, not as an
  // empty string or a missing key.
  failed.Answer.reset();
  failed.Error = "Socket Error # 111\r\nConnection refused";
  failed.Headers = {{"X-\xFF", "v\xE9"}};
  failed.Peer = FormatPeer("::1", 53422);
  // ordered_json keeps the keys as written. Plain json would sort validation into answer, error,
  // ms, sent and the text comparison below would fail.
  const auto back = nlohmann::ordered_json::parse(MakeRecord(failed, nullptr).Line);
  EXPECT_EQ(back["peer"], "[::1]:53422");
  EXPECT_EQ(back["headers"].dump(), "[[\"X-\xC3\xBF\",\"v\xC3\xA9\"]]");
  EXPECT_EQ(
      back["validation"].dump(),
      R"({"sent":"a=1&cmd=_notify-validate","answer":null,"error":"Socket Error # 111\r\nConnection refused","ms":412})");
}

// Latin-1 gives byte N the character U+00N, so encoding the parsed string back must restore the
// bytes one for one.
TEST(Record, EveryByteOfTheBodyComesBackByEncodingItAsLatin1) {
  std::string body = testsupport::EveryByte();
  body += body;  // and each byte after each other one at least once around the seam
  TRecordFields x = Exchange(body);
  // The length is needed because the text starts with a NUL: 3 bytes plus the 8 of " INVALID" make
  // 11. Without it the string would be empty.
  x.Answer = std::string("\x00\xFF\x80 INVALID", 11);
  const TRecord r = MakeRecord(x, nullptr);
  ASSERT_EQ(r.Line.back(), '\n');
  // The body holds raw line feeds too, yet the sole one in the line is its end; otherwise one
  // record would span several lines of the file.
  EXPECT_EQ(r.Line.find('\n'), r.Line.size() - 1);
  const json back = json::parse(r.Line);
  EXPECT_EQ(common::Utf8ToLatin1(back["body"].get<std::string>()), body);
  EXPECT_EQ(common::Utf8ToLatin1(back["validation"]["sent"].get<std::string>()), x.ValidationText);
  EXPECT_EQ(common::Utf8ToLatin1(back["validation"]["answer"].get<std::string>()), *x.Answer);
  EXPECT_TRUE(back["hints"].is_array());
}

TEST(Record, KeysComeInTheirOrder) {
  const json back = json::parse(MakeRecord(Exchange("a=1"), nullptr).Line);
  std::vector<std::string> keys;
  // Only the ordered parse can show the written order, since plain json sorts its keys.
  const auto ordered = nlohmann::ordered_json::parse(MakeRecord(Exchange("a=1"), nullptr).Line);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"received", "peer", "method", "target", "version", "headers", "body",
                                            "charset", "params", "validation", "resend_of", "hints"}));
  EXPECT_TRUE(back["resend_of"].is_null());
}

// With --forward-to the handler's outcome object goes in after the validation.
TEST(Record, ForwardComesAfterValidationWhenGiven) {
  TRecordFields x = Exchange("a=1");
  // Positional: url, status, reason, ms, error, body. The single byte 0xE9 must come out as é,
  // which is C3 A9 in UTF-8.
  x.Forward = TForwardFields{"http://127.0.0.1:8000/ipn", 200, "OK", 12, std::nullopt, "thanks\xE9"};
  const auto ordered = nlohmann::ordered_json::parse(MakeRecord(x, nullptr).Line);
  std::vector<std::string> keys;
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"received", "peer", "method", "target", "version", "headers", "body",
                                            "charset", "params", "validation", "forward", "resend_of", "hints"}));
  EXPECT_EQ(ordered["forward"].dump(), R"({"url":"http://127.0.0.1:8000/ipn","status":200,"reason":"OK","ms":12,)"
                                       "\"error\":null,\"body\":\"thanks\xC3\xA9\"}");
}

TEST(Record, ReceivedIsUtcWithMilliseconds) {
  EXPECT_EQ(Rfc3339Utc(kAt), "2026-12-24T09:15:02.123Z");
  // Finer digits are cut, not rounded: 123.876 ms is still .123.
  EXPECT_EQ(Rfc3339Utc(kAt + 876us), "2026-12-24T09:15:02.123Z");
  EXPECT_EQ(Rfc3339Utc(sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(Rfc3339Utc(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // Before 1970 the cut goes downwards: -1 us becomes -1 ms, hence .999 of the previous second.
  // Cutting towards zero would give the epoch itself.
  EXPECT_EQ(Rfc3339Utc(system_clock::time_point{} - 1us), "1969-12-31T23:59:59.999Z");
}

TEST(Record, AResendPointsAtTheFirstAndSaysSo) {
  TResendIndex index;
  TRecordFields first = Exchange("charset=UTF-8&test_ipn=1&ipn_track_id=3f2a1b&txn_id=1");
  const TRecord a = MakeRecord(first, &index);
  TRecordFields again = first;
  again.Received = kAt + 10s;
  const TRecord b = MakeRecord(again, &index);
  again.Received = kAt + 30s;
  const TRecord c = MakeRecord(again, &index);
  EXPECT_TRUE(a.Json["resend_of"].is_null());
  EXPECT_EQ(a.Json["hints"].size(), 0u);
  // The third record must point at the first, not at the second, so noting a resend must not
  // replace the stored time.
  for (const TRecord* r : {&b, &c}) {
    EXPECT_EQ(r->Json["resend_of"], "2026-12-24T09:15:02.123Z");
    ASSERT_EQ(r->Json["hints"].size(), 1u);
    EXPECT_TRUE(
        r->Json["hints"][0].get<std::string>().starts_with("A resend of the notification received at "
                                                           "2026-12-24T09:15:02.123Z"));
  }
}

}  // namespace
}  // namespace merrowin::records
