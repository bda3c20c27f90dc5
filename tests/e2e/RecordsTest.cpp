// The real binary with --record and --json, validating against a TLS
// endpoint of the test's own: what the record file and standard output hold,
// read back line by line with a JSON parser.
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "Slack.h"
#include "common/Utf8.h"
#include "support/ChildProcess.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testsupport::ChildProcess;
using testsupport::kStandardReply;
using testsupport::ParseJsonLines;
using testsupport::ReadWholeFile;
using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

const std::string kBinary = MERROWIN_BINARY;
// The query is there to show that a record keeps the request target whole, not cut at the question
// mark.
const std::string kTarget = "/ipn?from=query";

// Margin is applied here, so callers pass the plain limit.
listener::test::TReceived Send(int port, const std::string& body, std::chrono::milliseconds limit = 20s) {
  return listener::test::Exchange(port, testsupport::FormPost(body, kTarget), Margin(limit));
}

// The body's bytes back from the record, as a script gets them.
std::string BodyBytes(const ordered_json& record) {
  // The record holds each body byte as the code point of the same value: byte E9 is U+00E9 in the
  // JSON text. A body with a code point above U+00FF has no such bytes, and the fallback text then
  // makes the comparison fail with a readable message.
  return common::Utf8ToLatin1(record.at("body").get<std::string>()).value_or("<not Latin-1>");
}

// Each test gets its own directory and its own endpoint that answers VERIFIED, then starts the
// program itself, since the options differ. Start leaves the port in port_, which the tests hand
// to Send.
class ConsoleRecords : public testing::Test {
 protected:
  // The certificate file has to exist before Start names it on the command line.
  void SetUp() override { TTestPki::Shared().WriteCaPem(dir_.File("ca.pem")); }

  // The program validating at the test's endpoint, with `extra` options.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra, const std::string& endpoint = "") {
    // Port 0 lets the system choose a free port, so tests can run side by side; the number is read
    // back from the program's standard error below. An empty `endpoint` means the fixture's own
    // server.
    std::vector<std::string> args = {
        "--console", "--port",           "0", "--endpoint", endpoint.empty() ? server_.Url() : endpoint,
        "--ca-file", dir_.File("ca.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ChildProcess>(kBinary, args);
    // Without a port in time, port_ becomes 0 and the check below fails without ending the test,
    // so Start still returns the process.
    port_ = p->ListeningPort(Margin(10s)).value_or(0);
    EXPECT_NE(port_, 0) << p->Stderr();
    return p;
  }
  static void Stop(ChildProcess& p) {
    p.Signal(SIGTERM);
    // A wait that times out yields no value, which is unequal to 0 and fails here as well. The
    // tests compare the complete output only after this.
    EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
  }

  testsupport::TTempDir dir_;
  TTlsTestServer server_{TTestPki::Shared().Good(), TServerScript::Replying(testsupport::kVerifiedReply)};
  int port_ = 0;
};

// What one record must hold for a notification `body` answered VERIFIED.
void ExpectVerifiedRecord(const ordered_json& r, const std::string& body) {
  // ordered_json keeps the keys as they stand in the line, so this comparison fixes their order as
  // well as their names. There is no "forward" key, because these runs are started without
  // --forward-to.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"received", "peer", "method", "target", "version", "headers", "body",
                                            "charset", "params", "validation", "resend_of", "hints"}));
  EXPECT_TRUE(
      std::regex_match(r.at("received").get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << r.at("received");
  // The sender's port is picked by the system, so only its form can be checked.
  EXPECT_TRUE(std::regex_match(r.at("peer").get<std::string>(), std::regex(R"(127\.0\.0\.1:\d+)"))) << r.at("peer");
  EXPECT_EQ(r.at("method"), "POST");
  EXPECT_EQ(r.at("target"), kTarget);
  EXPECT_EQ(r.at("version"), "HTTP/1.1");
  // Headers are pairs in an array, which keeps their order as sent. Content-Length counts the raw
  // bytes of the body, not the longer UTF-8 form it has in the record: "J\xF6" counts as 2, though
  // its text takes 3 bytes.
  EXPECT_EQ(r.at("headers"), ordered_json::parse(R"([["Host","merchant"],["Content-Type",)"
                                                 R"("application/x-www-form-urlencoded"],["Content-Length",")" +
                                                 std::to_string(body.size()) + "\"]]"));
  EXPECT_EQ(BodyBytes(r), body);
  // The suffix follows the untouched body, so an empty body gives just "&cmd=_notify-validate".
  EXPECT_EQ(r.at("validation").at("sent"), common::Latin1ToUtf8(body + "&cmd=_notify-validate"));
  EXPECT_EQ(r.at("validation").at("answer"), "VERIFIED");
  EXPECT_TRUE(r.at("validation").at("error").is_null());
  EXPECT_TRUE(r.at("validation").at("ms").is_number_integer());
}

// The first run gets a, a, b and the second a, b on the same file, so resends are looked for both
// within a run and across a restart.
TEST_F(ConsoleRecords, FileGetsOneLinePerNotificationBeforeTheReplyAppendedAcrossRunsWithResends) {
  const std::string file = dir_.File("records.jsonl");
  const std::string a = "ipn_track_id=T1&txn_id=X1&payment_status=Completed&charset=windows-1252&first_name=Ren%E9e";
  const std::string b = "txn_id=X2&payment_status=Pending&txn_type=web_accept";
  std::string firstRun;
  {
    auto p = Start({"--record", file});
    std::size_t lines = 0;
    for (const std::string& body : {a, a, b}) {
      ASSERT_EQ(Send(port_, body).Bytes, kStandardReply);
      // The record is in the file by the time the sender has its reply.
      firstRun = ReadWholeFile(file);
      // The count must be 1, 2 and 3 after the respective replies; a record written late would
      // show as one too few.
      EXPECT_EQ(ParseJsonLines(firstRun).Records.size(), ++lines) << firstRun;
    }
    // The log is as it always was.
    std::string blocks;
    for (const std::string& body : {a, a, b})
      blocks += "Notification:\n" + body + "\nAnswer:\n" + body + "&cmd=_notify-validate\nVERIFIED\n";
    // The log may still be on its way when the reply arrives, hence the wait. The exact comparison
    // after Stop then shows that nothing else was printed.
    EXPECT_TRUE(p->WaitForStdout(blocks, Margin(5s)));
    Stop(*p);
    EXPECT_EQ(p->Stdout(), blocks);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto one = ParseJsonLines(firstRun);
  ASSERT_EQ(one.Records.size(), 3u);
  EXPECT_TRUE(one.Bad.empty());
  ExpectVerifiedRecord(one.Records[0], a);
  EXPECT_EQ(one.Records[0].at("charset"), "windows-1252");
  // Parameters are decoded with the notification's charset: %E9 in windows-1252 becomes U+00E9
  // here, while the body keeps the three characters "%E9".
  EXPECT_EQ(one.Records[0].at("params"),
            ordered_json::parse(R"([["ipn_track_id","T1"],["txn_id","X1"],)"
                                R"(["payment_status","Completed"],)"
                                R"(["charset","windows-1252"],["first_name","Ren\u00e9e"]])"));
  EXPECT_TRUE(one.Records[0].at("resend_of").is_null());
  EXPECT_EQ(one.Records[0].at("hints"), ordered_json::array());
  // The same ipn_track_id again: a resend of the first.
  ExpectVerifiedRecord(one.Records[1], a);
  // A resend names the earlier notification by its received time, which serves as its identifier.
  EXPECT_EQ(one.Records[1].at("resend_of"), one.Records[0].at("received"));
  ASSERT_FALSE(one.Records[1].at("hints").empty());
  // The resend hint is looked for at the end of the list, so hints placed before it do not matter.
  EXPECT_TRUE(one.Records[1].at("hints").back().get<std::string>().starts_with("A resend of the notification"));
  ExpectVerifiedRecord(one.Records[2], b);
  EXPECT_TRUE(one.Records[2].at("resend_of").is_null());
  EXPECT_TRUE(one.Records[2].at("charset").is_null());

  // A second run on the same file: appended, and what the file held counts
  // for resends (by ipn_track_id, and without one by txn_id, status, type).
  {
    auto p = Start({"--record", file});
    ASSERT_EQ(Send(port_, a).Bytes, kStandardReply);
    ASSERT_EQ(Send(port_, b).Bytes, kStandardReply);
    Stop(*p);
  }
  const std::string both = ReadWholeFile(file);
  // The old content must be an untouched prefix; the rest of the file is then exactly what the
  // second run added.
  ASSERT_TRUE(both.starts_with(firstRun));
  const auto two = ParseJsonLines(both.substr(firstRun.size()));
  ASSERT_EQ(two.Records.size(), 2u);
  EXPECT_TRUE(two.Bad.empty());
  // This is the third time `a` arrives, yet it points to the first record and not to the resend in
  // between.
  EXPECT_EQ(two.Records[0].at("resend_of"), one.Records[0].at("received"));
  EXPECT_EQ(two.Records[1].at("resend_of"), one.Records[2].at("received"));
}

// A record file holding lines nested 200,000 deep (one inside a record
// object, one alone): the start reads past them in bounded depth, listens,
// and the record before them still seeds the resend index.
TEST_F(ConsoleRecords, DeeplyNestedLinesInTheFileDoNotStopTheStart) {
  const std::string path = dir_.File("deep.jsonl");
  {
    std::ofstream f(path, std::ios::binary);
    // The seeding record has just the received time and the three parameters that identify a
    // notification without an ipn_track_id. The two lines after it open 200,000 arrays and close
    // none, so they are no valid JSON either.
    f << R"({"received":"2026-12-24T09:00:00.000Z","params":[["txn_id","D1"],["payment_status","Completed"],)"
      << R"(["txn_type","cart"]]})"
      << "\n"
      << R"({"received":"2026-12-24T09:00:01.000Z","n":)" << std::string(200000, '[') << "\n"
      << std::string(200000, '[') << "\n";
  }
  auto p = Start({"--record", path});
  ASSERT_NE(port_, 0);
  // The same txn_id, status and type as the seeding record, so this must be taken as its resend.
  EXPECT_EQ(Send(port_, "txn_id=D1&payment_status=Completed&txn_type=cart").Bytes, kStandardReply);
  Stop(*p);
  const auto lines = ParseJsonLines(ReadWholeFile(path));
  ASSERT_EQ(lines.Records.size(), 2u);  // the seeding record and the new one
  // Both nested lines are still in the file: the program skips them and does not remove them.
  EXPECT_EQ(lines.Bad.size(), 2u);
  EXPECT_EQ(lines.Records[1].at("resend_of"), "2026-12-24T09:00:00.000Z");
}

TEST_F(ConsoleRecords, JsonPutsOnlyTheRecordsOnStandardOutputOneLineEach) {
  const std::string everyByte = testsupport::EveryByte();
  // The bodies cover bytes that are not valid UTF-8, line breaks that would split a record if left
  // unescaped, every byte value, a repeat of the first body, and an empty one.
  const std::vector<std::string> bodies = {"ipn_track_id=J1&first_name=J\xF6rg\xFF", "a=1\r\nb=2\nc=3\r",
                                           "x=" + everyByte, "ipn_track_id=J1&first_name=J\xF6rg\xFF", ""};
  auto p = Start({"--json"});
  for (const std::string& body : bodies) ASSERT_EQ(Send(port_, body).Bytes, kStandardReply);
  // A reply does not promise that the line has already come through the pipe, so the test waits
  // for all five before it stops the program.
  EXPECT_TRUE(p->WaitForStdoutLines(bodies.size(), Margin(5s)));
  Stop(*p);
  const auto out = ParseJsonLines(p->Stdout());
  EXPECT_TRUE(out.Bad.empty()) << p->Stdout();
  ASSERT_EQ(out.Records.size(), bodies.size()) << p->Stdout();
  for (std::size_t i = 0; i < bodies.size(); ++i) ExpectVerifiedRecord(out.Records[i], bodies[i]);
  // Resends within the run, without a file.
  EXPECT_EQ(out.Records[3].at("resend_of"), out.Records[0].at("received"));
  // With --json the readable log blocks are dropped, not moved to standard error.
  EXPECT_EQ(p->Stderr().find("Notification:"), std::string::npos) << p->Stderr();
}

TEST_F(ConsoleRecords, AFailedValidationAndAFailedWriteAreRecordedAndSaidOnStandardError) {
  // /dev/full takes the open and fails every write: the run says so once
  // (one episode: no write in between succeeds), goes on, and at exit counts
  // the records lost, with exit status 1 as for lost output.
  auto p = Start({"--json", "--record", "/dev/full"}, "https://127.0.0.1:1/cgi-bin/webscr");
  // The sender gets the standard reply even though both the validation and the record write fail.
  ASSERT_EQ(Send(port_, "txn_id=F1").Bytes, kStandardReply);
  ASSERT_EQ(Send(port_, "txn_id=F2").Bytes, kStandardReply);
  EXPECT_TRUE(p->WaitForStdoutLines(2, Margin(5s)));
  const std::string box = "Error encountered during POST: Socket Error # 10061\r\nConnection refused.";
  p->Signal(SIGTERM);
  // Stop expects status 0, so the signal and the wait are spelled out here.
  EXPECT_EQ(p->Wait(Margin(20s)), 1) << p->Stderr();
  const auto out = ParseJsonLines(p->Stdout());
  ASSERT_EQ(out.Records.size(), 2u) << p->Stdout();
  for (const auto& r : out.Records) {
    // A failed validation has a null answer and an error text, the reverse of what
    // ExpectVerifiedRecord checks.
    EXPECT_TRUE(r.at("validation").at("answer").is_null());
    EXPECT_EQ(r.at("validation").at("error"), box);
  }
  const std::string err = p->Stderr();
  const std::string report = "Could not write to the record file /dev/full. No space left on device.\n";
  // The exact text fixes number and order: one write report for two failed writes, ahead of the
  // first validation error, then one error for each notification, and the count of 2 last.
  EXPECT_EQ(err, "Listening on port " + std::to_string(port_) + "\n" + report + box + "\n" + box + "\n" +
                     "merrowin: 2 records could not be written to the record file /dev/full\n");
}

// Stands outside the fixture because its endpoint must answer 500 where the fixture's answers
// VERIFIED.
TEST(ConsoleRecordsHints, AStatus500FromTheEndpointGivesTheRetryLaterHint) {
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying(
                            "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nOops."));
  ChildProcess p(kBinary,
                 {"--console", "--port", "0", "--endpoint", server.Url(), "--ca-file", dir.File("ca.pem"), "--json"});
  const int port = p.ListeningPort(Margin(10s)).value_or(0);
  ASSERT_NE(port, 0) << p.Stderr();
  ASSERT_EQ(Send(port, "charset=UTF-8&txn_id=E500").Bytes, kStandardReply);
  EXPECT_TRUE(p.WaitForStdoutLines(1, Margin(5s)));
  p.Signal(SIGTERM);
  // A validation that fails does not make the run fail: the exit status is still 0, unlike after
  // lost records.
  EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
  const auto out = ParseJsonLines(p.Stdout());
  ASSERT_EQ(out.Records.size(), 1u) << p.Stdout();
  const ordered_json& r = out.Records.front();
  // The error carries the endpoint's status line but not the "Oops." of its body.
  EXPECT_EQ(r.at("validation").at("error"), "Error encountered during POST: HTTP/1.0 500 Internal Server Error");
  ASSERT_EQ(r.at("hints").size(), 1u) << r.at("hints");
  EXPECT_TRUE(r.at("hints")[0].get<std::string>().starts_with("The validation request came back with status 500"))
      << r.at("hints");
}

// Fifty senders at once test that records written close together are neither mixed, lost nor
// doubled, in the file and on standard output alike.
TEST_F(ConsoleRecords, FiftyAtOnceGiveFiftyWholeLinesInTheFileAndOnStandardOutput) {
  constexpr int kSenders = 50;
  const std::string file = dir_.File("records.jsonl");
  auto p = Start({"--json", "--record", file});
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      // The 2,000-byte memo makes long lines, in which a mix of two writes would show as bad JSON.
      // The threads only count successes, and the check is made after they are joined. The limit
      // is 60 seconds because all fifty compete for the program.
      if (Send(port_, "txn_id=T" + std::to_string(i) + "&memo=" + std::string(2000, 'x'), 60s).Bytes == kStandardReply)
        ++answered;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(answered.load(), kSenders);
  EXPECT_TRUE(p->WaitForStdoutLines(kSenders, Margin(10s)));
  Stop(*p);
  for (const std::string& text : {ReadWholeFile(file), p->Stdout()}) {
    const auto lines = ParseJsonLines(text);
    EXPECT_TRUE(lines.Bad.empty());
    std::set<std::string> ids;
    // txn_id is the first parameter sent, so params[0][1] is its value, such as "T7".
    for (const auto& r : lines.Records) ids.insert(r.at("params").at(0).at(1).get<std::string>());
    // Fifty different ids mean that none was lost; exactly fifty records, checked next, mean that
    // none was written twice.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSenders));
    EXPECT_EQ(lines.Records.size(), static_cast<std::size_t>(kSenders));
  }
}

}  // namespace
}  // namespace merrowin::test
