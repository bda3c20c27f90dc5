/*
 * Builds postback records from one fixed set of fields and checks both results of
 * MakePostbackRecord: the JSON object and the text line that should parse back to it. Differing
 * supplies a postback that came back changed and was answered INVALID; the last test turns the
 * same fields into an exact match. Keys are compared as lists in ordered_json, which keeps
 * insertion order where the default json type would sort them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/PostbackRecord.h"

namespace merrowin::records {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> Keys(const ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

TPostbackFields Differing() {
  TPostbackFields x;
  // This time comes out as 2026-12-26T00:55:02.123Z, so the milliseconds must survive the
  // formatting.
  x.Received = std::chrono::system_clock::time_point{} + std::chrono::milliseconds{1'798'246'502'123};
  x.Peer = "127.0.0.1:53422";
  x.Target = "/cgi-bin/webscr";
  // The literal is split after \xE9 because a hex escape takes in all hex digits that follow, and
  // the next letter is an e.
  x.Body =
      "cmd=_notify-validate&first_name=Ren\xE9"
      "e&z=";
  // The length is given because a NUL would end a plain C string at once.
  x.Body += std::string("\0\x7F", 2);
  x.Of = TPostbackOf{"2026-12-26T01:00:00.000Z", "a1b2", "61E67681CH3238416"};
  x.Exact = false;
  x.Differences = {{"charset-reencoded", "first_name", 11, "%E9", "\xE9", "first_name: \"%E9\" came back as \"\xE9\""},
                   {"added", "z", 20, "", std::string("z=\0\x7F", 4), "z: posted back"}};
  x.Answer = "INVALID";
  return x;
}

TEST(PostbackRecord, HasItsKeysInTheirOrder) {
  const TRecord r = MakePostbackRecord(Differing());
  EXPECT_EQ(Keys(r.Json), std::vector<std::string>{"postback"});
  const ordered_json& p = r.Json["postback"];
  EXPECT_EQ(Keys(p),
            (std::vector<std::string>{"received", "peer", "target", "body", "of", "exact", "differences", "answer"}));
  EXPECT_EQ(Keys(p["of"]), (std::vector<std::string>{"received", "ipn_track_id", "txn_id"}));
  ASSERT_EQ(p["differences"].size(), 2u);
  EXPECT_EQ(Keys(p["differences"][0]),
            (std::vector<std::string>{"kind", "parameter", "offset", "sent", "got", "text"}));
  EXPECT_EQ(p["received"], "2026-12-26T00:55:02.123Z");
  EXPECT_EQ(p["exact"], false);
  EXPECT_EQ(p["answer"], "INVALID");
  EXPECT_EQ(p["differences"][1]["offset"], 20);
  EXPECT_EQ(p["of"]["txn_id"], "61E67681CH3238416");
}

TEST(PostbackRecord, KeepsEveryByteInTheLatinOneMapping) {
  const TPostbackFields x = Differing();
  const TRecord r = MakePostbackRecord(x);
  // One line, and read back it gives the same text.
  ASSERT_FALSE(r.Line.empty());
  EXPECT_EQ(r.Line.back(), '\n');
  // The first line feed being the last byte proves that none from the body got into the line
  // unescaped.
  EXPECT_EQ(r.Line.find('\n'), r.Line.size() - 1);
  const ordered_json back = ordered_json::parse(r.Line);
  EXPECT_EQ(back, r.Json);
  const ordered_json& p = back["postback"];
  // Byte E9 is read as U+00E9, which is C3 A9 in UTF-8; NUL and 7F map to themselves.
  EXPECT_EQ(p["body"].get<std::string>(),
            "cmd=_notify-validate&first_name=Ren\xC3\xA9"
            "e&z=" +
                std::string("\0\x7F", 2));
  EXPECT_EQ(p["differences"][0]["got"].get<std::string>(), "\xC3\xA9");
  EXPECT_EQ(p["differences"][1]["got"].get<std::string>(), std::string("z=\0\x7F", 4));
  EXPECT_EQ(p["differences"][0]["text"].get<std::string>(), "first_name: \"%E9\" came back as \"\xC3\xA9\"");
}

TEST(PostbackRecord, NoMatchIsNullAndExactHasNoDifferences) {
  TPostbackFields x = Differing();
  x.Of.reset();
  x.Differences.clear();
  x.Exact = true;
  x.Answer = "VERIFIED";
  TPostbackOf noIds{"r", std::nullopt, std::nullopt};
  const TRecord r = MakePostbackRecord(x);
  EXPECT_TRUE(r.Json["postback"]["of"].is_null());
  EXPECT_EQ(r.Json["postback"]["differences"], ordered_json::array());
  EXPECT_EQ(r.Json["postback"]["exact"], true);
  x.Of = noIds;
  const TRecord ids = MakePostbackRecord(x);
  EXPECT_TRUE(ids.Json["postback"]["of"]["ipn_track_id"].is_null());
  EXPECT_TRUE(ids.Json["postback"]["of"]["txn_id"].is_null());
  // This line was made before Of was set to noIds, so its "of" is still null.
  EXPECT_NE(r.Line.find(R"("of":null,"exact":true,"differences":[],"answer":"VERIFIED"}})"), std::string::npos)
      << r.Line;
}

}  // namespace
}  // namespace merrowin::records
