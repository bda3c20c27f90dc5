/*
 * Checks how a repeated notification is recognised. ResendKey derives a key from the decoded
 * params, TResendIndex keeps the received time first noted under that key, and MakeRecord puts
 * that time into resend_of. The index is filled live through Note or from an earlier run's record
 * file through SeedFromFile, and lookups must work the same after either. Other tests hold
 * ScanRecordLine against a full JSON parser and drive the capacity bound, where the order of Note
 * calls decides which key is dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/Record.h"
#include "records/RecordScan.h"
#include "records/ResendIndex.h"
#include "support/TestPki.h"
#include "support/WireText.h"

namespace merrowin::records {
namespace {

using namespace std::chrono;

// Goes through DecodeForm so that escapes are resolved before the key is formed, as the line feed
// row below needs.
std::optional<std::string> KeyOf(std::string_view body) { return ResendKey(DecodeForm(body).Params); }

TEST(Resend, TheKeyIsTheTrackIdOrElseTheTransactionTriple) {
  // Same key or not, for pairs of notifications.
  struct TKeyPairRow {
    const char* what;
    const char* a;
    const char* b;
    bool same;
  };
  // An empty track id falls back to the triple, but inside the triple an empty part differs from a
  // missing one. The %0A row guards the joining of parts: "1\n2" with "" and "1" with "2\n" would
  // both become "1\n2\n" if simply joined by line feeds.
  const TKeyPairRow rows[] = {
      {"one track id, other fields differ", "ipn_track_id=T1&txn_id=1&payment_status=Pending",
       "payment_status=Completed&ipn_track_id=T1&txn_id=2", true},
      {"two track ids", "ipn_track_id=T1&txn_id=1", "ipn_track_id=T2&txn_id=1", false},
      {"the first track id counts", "ipn_track_id=T1&ipn_track_id=T2", "ipn_track_id=T1", true},
      {"an empty track id is none", "ipn_track_id=&txn_id=1&txn_type=cart", "txn_id=1&txn_type=cart", true},
      {"the triple alike", "txn_id=1&payment_status=Completed&txn_type=cart&mc_gross=1",
       "txn_type=cart&payment_status=Completed&txn_id=1&mc_gross=2", true},
      {"a new status", "txn_id=1&payment_status=Pending&txn_type=cart",
       "txn_id=1&payment_status=Completed&txn_type=cart", false},
      {"missing differs from empty", "txn_id=1&txn_type=", "txn_id=1", false},
      {"parts cannot run into each other", "txn_id=1%0A2&payment_status=", "txn_id=1&payment_status=2%0A", false},
      {"a track id never equals a triple", "ipn_track_id=1", "txn_id=1", false},
  };
  for (const TKeyPairRow& row : rows) {
    SCOPED_TRACE(row.what);
    const auto a = KeyOf(row.a);
    const auto b = KeyOf(row.b);
    // Both must have a key, since the comparison below dereferences them.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, row.same);
  }
  // No track id and no part of the triple means no key, so such notifications are never matched to
  // each other; a single part of the triple is enough for one.
  EXPECT_FALSE(KeyOf("mc_gross=19.95&first_name=A").has_value());
  EXPECT_FALSE(KeyOf("").has_value());
  EXPECT_TRUE(KeyOf("payment_status=Completed").has_value());
}

TEST(Resend, TheFirstReceivedWinsAcrossThreads) {
  TResendIndex index;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without moving the others; the
  // results are read after the joins.
  std::vector<std::optional<std::string>> results(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) index.Note("k" + std::to_string(i), "t" + std::to_string(t));
      // This thread has already noted k0 itself, so a stored time must come back and "late" must
      // never be kept.
      results[static_cast<std::size_t>(t)] = index.Note("k0", "late");
    });
  }
  for (auto& th : threads) th.join();
  // 16 threads noting the same 500 keys make 8000 calls but 500 entries.
  EXPECT_EQ(index.Size(), 500u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    // Which thread wins is up to the scheduler; what counts is that all of them see the same
    // winner.
    EXPECT_EQ(*r, *results[0]);
    EXPECT_NE(*r, "late");
  }
}

// The offset counts from 09:00:00, so 10 is received at 09:00:10.
TRecordFields At(std::string body, int seconds) {
  TRecordFields x;
  x.Received = sys_days{year{2026} / 12 / 24} + 9h + std::chrono::seconds{seconds};
  x.Peer = "127.0.0.1:1";
  x.Method = "POST";
  x.Body = std::move(body);
  x.Answer = "VERIFIED";
  return x;
}

TEST(Resend, SeededFromTheFileOfAnEarlierRun) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("records.jsonl");
  {
    TResendIndex run1;
    std::ofstream out(path, std::ios::binary);
    out << MakeRecord(At("ipn_track_id=T1&txn_id=1", 0), &run1).Line;
    out << "not json at all\n\n";
    out << MakeRecord(At("ipn_track_id=T1&txn_id=1", 10), &run1).Line;
    out << MakeRecord(At("txn_id=9&payment_status=Completed&txn_type=cart", 20), &run1).Line;
    // run1 learns T3, but only half of its line reaches the file, so run2 must not know it.
    const std::string torn = MakeRecord(At("ipn_track_id=T3", 25), &run1).Line;
    out << torn.substr(0, torn.size() / 2) << "\n";
    out << MakeRecord(At("mc_gross=1", 30), &run1).Line;
    // A postback's line is no notification: neither counted nor a bad line.
    out << R"({"postback":{"received":"2026-12-24T09:00:31.000Z","body":"cmd=_notify-validate&ipn_track_id=T9"}})"
        << "\n";
  }
  TResendIndex run2;
  const auto records = run2.SeedFromFile(path);
  ASSERT_TRUE(records.Ok()) << records.Error();
  // Counted are the lines at 0, 10, 20 and 30 seconds. They give two keys: T1 occurs twice and
  // mc_gross alone has none. The unreadable lines are passed over without failing the load.
  EXPECT_EQ(*records, 4u);
  EXPECT_EQ(run2.Size(), 2u);
  const TRecord again = MakeRecord(At("ipn_track_id=T1&txn_id=1", 40), &run2);
  EXPECT_EQ(again.Json["resend_of"], "2026-12-24T09:00:00.000Z");
  // The fields come in another order than in the file, which must not change the key.
  EXPECT_EQ(MakeRecord(At("payment_status=Completed&txn_type=cart&txn_id=9", 41), &run2).Json["resend_of"],
            "2026-12-24T09:00:20.000Z");
  EXPECT_TRUE(MakeRecord(At("ipn_track_id=T3", 42), &run2).Json["resend_of"].is_null());
  EXPECT_TRUE(MakeRecord(At("ipn_track_id=T9", 43), &run2).Json["resend_of"].is_null());

  TResendIndex none;
  // A file that does not exist is an empty history, as on a first run; a directory in its place is
  // an error with a text.
  const auto missing = none.SeedFromFile(dir.File("missing.jsonl"));
  ASSERT_TRUE(missing.Ok()) << missing.Error();
  EXPECT_EQ(*missing, 0u);
  const auto directory = none.SeedFromFile(dir.File(""));
  ASSERT_FALSE(directory.Ok());
  EXPECT_FALSE(directory.Error().empty());
}

TEST(Resend, AFileOfManyPiecesLoadsWhole) {
  // The file is read in pieces of 1 MiB: lines cross their edges, and one is
  // longer than a piece.
  testsupport::TTempDir dir;
  const std::string path = dir.File("records.jsonl");
  std::size_t written = 0;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string memo(3000, 'm');
    for (int i = 0; i < 1500; ++i, ++written) {
      // The memo is in both body and params, so a line takes over 6000 bytes and the 1500 lines
      // some 9 MB, which is several pieces.
      out << MakeRecord(At("ipn_track_id=T" + std::to_string(i) + "&memo=" + memo, i), nullptr).Line;
      if (i == 700) {
        // A memo of 3 MiB, so this line alone covers whole pieces from edge to edge.
        out << MakeRecord(At("ipn_track_id=LONG&memo=" + std::string(3 << 20, 'x'), i), nullptr).Line;
        ++written;
      }
    }
    const std::string last = MakeRecord(At("ipn_track_id=LAST", 9999), nullptr).Line;
    out << last.substr(0, last.size() - 1);  // no line feed at the end
    ++written;
  }
  TResendIndex index;
  const auto records = index.SeedFromFile(path);
  ASSERT_TRUE(records.Ok()) << records.Error();
  EXPECT_EQ(*records, written);
  // The track ids are all different, so no entry may be merged or lost: 1500 plus LONG and LAST
  // make 1502.
  EXPECT_EQ(index.Size(), written);
  // The first and last lines and the neighbours of the long one, where a mistake at a piece's edge
  // would show.
  for (const char* track : {"T0", "T699", "T700", "T701", "T1499", "LONG", "LAST"}) {
    EXPECT_TRUE(index.Note(*ResendKey(std::vector<TParam>{{"ipn_track_id", track}}), "x").has_value()) << track;
  }
}

TEST(Resend, TheQuickReadAgreesWithAJsonParser) {
  // Bodies that put JSON look-alikes, escapes and every byte where a naive
  // search would be fooled.
  const std::string every = testsupport::EveryByte();
  const std::string bodies[] = {
      "ipn_track_id=T1&txn_id=%22params%22%3A%5B",
      "memo=\"params\":[[\"ipn_track_id\",\"X\"]]&ipn_track_id=T%5C%22",
      "memo=\\\\\"&txn_type=%F0%9F%98%80&txn_id=%E9",
      "charset=UTF-8&ipn_track_id=%F0%9F%98%80%ED%A0%80",
      every + "&ipn_track_id=" + every,
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    TRecordFields x = At(body, 0);
    // Headers are written before params, so a plain text search for "params" would stop here
    // first.
    x.Headers = {{"X-Quote", "\"params\":[]"}};
    const std::string line = MakeRecord(x, nullptr).Line;
    // The scanner gets the line without its line feed.
    const auto scanned = ScanRecordLine(std::string_view(line).substr(0, line.size() - 1),
                                        {"ipn_track_id", "txn_id", "payment_status", "txn_type"});
    ASSERT_TRUE(scanned.Ok());
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(scanned->Received, parsed["received"]);
    // Built in the order of the line with repeats kept, because the scanner must return both the
    // same way.
    std::vector<TParam> expected;
    for (const auto& p : parsed["params"]) {
      const std::string name = p[0];
      if (name == "ipn_track_id" || name == "txn_id" || name == "payment_status" || name == "txn_type") {
        expected.emplace_back(name, p[1]);
      }
    }
    EXPECT_EQ(scanned->Params, expected);
  }
  // Refused are cut-off text, a missing or non-string received, a pair with one element, text
  // after the object, an unknown escape and a top level that is no object.
  for (const char* bad : {"", "{", "{}", R"({"received":1})", R"({"received":"x","params":[["a"]]})",
                          R"({"received":"x"} trailing)", R"({"received":"x\q"})", R"(["received","x"])"}) {
    EXPECT_FALSE(ScanRecordLine(bad, {"txn_id"}).Ok()) << bad;
  }
  // Blanks between tokens, unicode escapes and unknown nested values are fine, and params may be
  // absent.
  EXPECT_TRUE(ScanRecordLine(R"( { "received" : "x\u00e9" , "n":[1,{"a":null},true] } )", {}).Ok());
}

}  // namespace
}  // namespace merrowin::records

namespace merrowin::records {
namespace {

// The number serves as both seconds and track id, so a time found later tells which line it came
// from. It must stay below 60 to be a valid time.
std::string TrackLine(int i) {
  return R"({"received":"2026-12-24T09:00:)" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
         R"(.000Z","params":[["ipn_track_id","T)" + std::to_string(i) + "\"]]}\n";
}

TEST(ResendBound, TheOldestKeyGoesFirstOnceTheIndexIsFull) {
  TResendIndex index(3);
  // Each key is stored with itself as the time, so a hit shows which entry answered.
  for (const char* k : {"k1", "k2", "k3"}) EXPECT_FALSE(index.Note(k, k).has_value());
  EXPECT_EQ(index.Note("k1", "again"), "k1");  // still there: noting it again does not renew it
  EXPECT_FALSE(index.Note("k4", "k4").has_value());
  EXPECT_EQ(index.Size(), 3u);
  // k1 was the oldest: a resend of it is no longer marked (and is then
  // remembered anew, pushing out k2).
  EXPECT_FALSE(index.Note("k1", "late").has_value());
  // k2 went when k1 came back, so this is a miss too and pushes out k3. Left are k4, k1 and k2,
  // and k1 now carries "late".
  EXPECT_FALSE(index.Note("k2", "late").has_value());
  EXPECT_EQ(index.Note("k4", "x"), "k4");
  EXPECT_EQ(index.Note("k1", "x"), "late");
  EXPECT_EQ(index.Size(), 3u);
}

TEST(ResendBound, KeysAreKeptAsDigestsWhateverTheirLength) {
  TResendIndex index(4);
  const std::string huge(1 << 20, 'x');
  EXPECT_FALSE(index.Note(huge, "t1").has_value());
  EXPECT_EQ(index.Note(huge, "t2"), "t1");
  // One byte apart, at either end, is another key.
  EXPECT_FALSE(index.Note(huge + "y", "t3").has_value());
  // The same length as huge with only the first byte changed, so neither the length nor the tail
  // alone can tell them apart.
  EXPECT_FALSE(index.Note("y" + huge.substr(1), "t4").has_value());
  EXPECT_EQ(index.Size(), 3u);
  // A `received` longer than this program writes is not remembered.
  EXPECT_FALSE(index.Note("long", std::string(kMaxReceivedBytes + 1, '2')).has_value());
  // Still a miss: the call above stored nothing, not even a shortened time, so t5 becomes the
  // first.
  EXPECT_FALSE(index.Note("long", "t5").has_value());
  EXPECT_EQ(index.Note("long", "t6"), "t5");
  EXPECT_EQ(kMaxResendKeys, TResendIndex().Capacity());
}

TEST(ResendBound, SeedingStaysWithinTheBoundAndKeepsTheLatest) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << TrackLine(i);
  }
  TResendIndex index(4);
  const auto records = index.SeedFromFile(path);
  ASSERT_TRUE(records.Ok()) << records.Error();
  // The count is of records read, not kept: ten lines pass through an index of four, which ends
  // with T6 to T9.
  EXPECT_EQ(*records, 10u);
  EXPECT_EQ(index.Size(), 4u);
  const auto key = [](int i) { return *ResendKey(DecodeForm("ipn_track_id=T" + std::to_string(i)).Params); };
  EXPECT_EQ(index.Note(key(9), "now"), "2026-12-24T09:00:09.000Z");
  EXPECT_EQ(index.Note(key(6), "now"), "2026-12-24T09:00:06.000Z");
  // Has to come last, because a miss is itself remembered and would push out T6 before it was
  // looked up.
  EXPECT_FALSE(index.Note(key(5), "now").has_value());  // among the oldest, gone
}

}  // namespace
}  // namespace merrowin::records
