// The relay on the real binary: --forward-to in console mode, and `replay`
// of a record file and of the samples into a second Merrowin, whose
// validation endpoint (the test's own) sees every body byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "RuleName.h"
#include "Slack.h"
#include "common/Utf8.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::CountLines;
using testsupport::EveryByte;
using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

const std::string kBinary = MERROWIN_BINARY;
const std::string kValidateSuffix = "&cmd=_notify-validate";

// A Merrowin in console mode validating against an endpoint of the test's.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string> extra = {}, std::uint16_t listenOn = 0)
      : endpoint_(TTestPki::Shared().Good(), TServerScript::Replying(testsupport::kVerifiedReply)) {
    TTestPki::Shared().WriteCaPem(dir_.File("ca.pem"));
    std::vector<std::string> args = {"--console",     "--port",    std::to_string(listenOn), "--endpoint",
                                     endpoint_.Url(), "--ca-file", dir_.File("ca.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<ChildProcess>(kBinary, args);
    const auto port = program_->ListeningPort(Margin(10s));
    EXPECT_TRUE(port) << program_->Stderr();
    port_ = port.value_or(0);
  }
  ~Receiver() {
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(Margin(20s)), 0);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Port() const { return port_; }
  ChildProcess& Program() { return *program_; }
  // The bodies the endpoint was asked to validate, without the suffix.
  std::vector<std::string> ValidatedBodies(std::size_t n) {
    EXPECT_TRUE(endpoint_.WaitForFinished(n, Margin(10s)));
    std::vector<std::string> bodies;
    for (const auto& c : endpoint_.Connections()) {
      const auto end = c.Received.find("\r\n\r\n");
      std::string body = end == std::string::npos ? std::string() : c.Received.substr(end + 4);
      if (body.ends_with(kValidateSuffix)) body.resize(body.size() - kValidateSuffix.size());
      bodies.push_back(body);
    }
    return bodies;
  }

 private:
  testsupport::TTempDir dir_;
  TTlsTestServer endpoint_;
  std::unique_ptr<ChildProcess> program_;
  int port_ = 0;
};

struct TReplayRun {
  std::optional<int> Exit;
  std::string Out, Err;
};

TReplayRun Replay(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"replay"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess replay(kBinary, all);
  TReplayRun r;
  r.Exit = replay.Wait(Margin(30s));
  r.Out = replay.Stdout();
  r.Err = replay.Stderr();
  return r;
}

// Three records as --record writes them, bodies that break re-encoders.
struct TRecordFile {
  testsupport::TTempDir dir;
  std::vector<std::string> bodies = {"txn_id=A1&payment_date=09%3A15%3A02+Dec+24%2C+2026+PST&payer_email=a%2Bb@x.org",
                                     "txn_id=B2&memo=line\r\nbreak&" + EveryByte(),
                                     "txn_id=C3&first_name=Jos%E9&custom=a%26b%3Dc+d"};
  std::vector<std::string> received = {"2026-12-24T09:00:00.000Z", "2026-12-24T10:00:00.500Z",
                                       "2026-12-24T11:00:00.000Z"};
  std::string path = dir.File("records.jsonl");
  TRecordFile() {
    std::ofstream f(path, std::ios::binary);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string txn = bodies[i].substr(7, 2);
      nlohmann::ordered_json r = {
          {"received", received[i]},
          {"peer", "127.0.0.1:4000"},
          {"method", "POST"},
          {"target", "/ipn"},
          {"version", "HTTP/1.1"},
          {"headers", nlohmann::ordered_json::array({{"Content-Type", "application/x-www-form-urlencoded"}})},
          {"body", common::Latin1ToUtf8(bodies[i])},
          {"params", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"txn_id", txn})})}};
      f << r.dump() << "\n";
    }
    f << "{torn\n";  // a line that is no record: noted, skipped, numbers kept
  }
};

TEST(Replay, RecordFileIntoASecondMerrowinArrivesByteForByte) {
  TRecordFile file;
  const std::string receivedRecords = file.dir.File("received.jsonl");
  Receiver receiver({"--record", receivedRecords});
  const TReplayRun run = Replay({file.path, "--to", receiver.Url(), "--delay", "10"});
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Err, file.path + ": 1 line is not a record and was skipped\n");
  EXPECT_EQ(run.Out, file.received[0] + "\tA1\tHTTP/1.1 200 OK\n" + file.received[1] + "\tB2\tHTTP/1.1 200 OK\n" +
                         file.received[2] + "\tC3\tHTTP/1.1 200 OK\n");
  EXPECT_EQ(receiver.ValidatedBodies(3), file.bodies);
  ASSERT_TRUE(receiver.Program().WaitForStdoutLines(15, Margin(5s)));
  EXPECT_NE(receiver.Program().Stdout().find("Notification:\n" + file.bodies[0] + "\nAnswer:\n"), std::string::npos);
  // The second Merrowin's own records hold the same bodies, byte for byte
  // (each record is written before its sender's reply).
  std::ifstream in(receivedRecords, std::ios::binary);
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);)
    recorded.push_back(common::Utf8ToLatin1(nlohmann::json::parse(line).at("body").get<std::string>()).value_or("?"));
  EXPECT_EQ(recorded, file.bodies);
}

struct TSelectRow {
  const char* rule;
  std::vector<std::string> args;
  std::vector<std::size_t> sent;  // indexes into the file's bodies
  int exit;
  friend void PrintTo(const TSelectRow& r, std::ostream* os) { *os << r.rule; }
};

class ReplaySelection : public testing::TestWithParam<TSelectRow> {};

TEST_P(ReplaySelection, SendsWhatTheOptionsKeep) {
  TRecordFile file;
  Receiver receiver;
  std::vector<std::string> args = {file.path, "--to", receiver.Url()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const TReplayRun run = Replay(args);
  EXPECT_EQ(run.Exit, GetParam().exit) << run.Err;
  std::vector<std::string> expected;
  for (std::size_t i : GetParam().sent) expected.push_back(file.bodies[i]);
  EXPECT_EQ(CountLines(run.Out), expected.size()) << run.Out;
  EXPECT_EQ(receiver.ValidatedBodies(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReplaySelection,
    testing::Values(TSelectRow{"PickInFileOrderOnce", {"--pick", "3,1,3"}, {0, 2}, 0},
                    TSelectRow{"SinceIncludesItsOwnTime", {"--since", "2026-12-24T10:00:00.500Z"}, {1, 2}, 0},
                    TSelectRow{"Txn", {"--txn", "B2"}, {1}, 0},
                    TSelectRow{"OptionsIntersect", {"--pick", "1,2", "--since", "2026-12-24T10:00:00Z"}, {1}, 0},
                    TSelectRow{"NothingKeptIsAFailure", {"--txn", "nope"}, {}, 1}),
    RuleName());

TEST(Replay, SamplesIntoMerrowinAreEachLogged) {
  Receiver receiver;
  const TReplayRun run = Replay({"--samples", "--to", receiver.Url()});
  // One line of the samples file for each sample.
  const std::size_t samples = CountLines(testsupport::ReadWholeFile(MERROWIN_SOURCE_DATA_DIR "/samples.jsonl"));
  ASSERT_GE(samples, 22u);
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(CountLines(run.Out), samples) << run.Out;
  EXPECT_EQ(receiver.ValidatedBodies(samples).size(), samples);
  ASSERT_TRUE(receiver.Program().WaitForStdoutLines(samples * 5, Margin(5s)));
  const std::string out = receiver.Program().Stdout();
  std::size_t blocks = 0;
  for (std::size_t at = 0; (at = out.find("Notification:\n", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, samples);
}

TEST(Replay, ExitStatusForFailuresAndBadArguments) {
  TRecordFile file;
  testsupport::THttpTestServer refusing(
      {testsupport::THandlerScript::TMode::Reply, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  const TReplayRun refused = Replay({file.path, "--to", refusing.Url(), "--pick", "1"});
  EXPECT_EQ(refused.Exit, 1);
  EXPECT_EQ(refused.Out, file.received[0] + "\tA1\tHTTP/1.1 403 Forbidden\n");

  const TReplayRun missing = Replay({file.dir.File("none.jsonl")});
  EXPECT_EQ(missing.Exit, 2);
  EXPECT_NE(missing.Err.find("cannot read '" + file.dir.File("none.jsonl") + "'"), std::string::npos) << missing.Err;
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {file.path, "--samples"},
                                              {file.path, "--pick", "0"},
                                              {file.path, "--to", "ftp://x/"},
                                              {file.path, "--since", "yesterday"},
                                              {file.path, "--bogus"}}) {
    const TReplayRun r = Replay(bad);
    EXPECT_EQ(r.Exit, 2) << r.Err;
    EXPECT_NE(r.Err.find("\nUsage: merrowin replay FILE|--samples"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
}

// An https URL of a test-made authority: trusted with --ca-file, not
// without it (the system's roots do not hold it).
TEST(Replay, HttpsTargetTrustedThroughTheCaFile) {
  TRecordFile file;
  TTestPki::Shared().WriteCaPem(file.dir.File("ca.pem"));
  TTlsTestServer handler(TTestPki::Shared().Good(),
                         TServerScript::Replying("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const TReplayRun trusted = Replay(
      {file.path, "--to", handler.Url("localhost", "/ipn"), "--ca-file", file.dir.File("ca.pem"), "--pick", "1"});
  EXPECT_EQ(trusted.Exit, 0) << trusted.Err;
  EXPECT_EQ(trusted.Out, file.received[0] + "\tA1\tHTTP/1.1 200 OK\n");
  ASSERT_TRUE(handler.WaitForFinished(1));
  EXPECT_TRUE(handler.Connections().at(0).Received.starts_with("POST /ipn HTTP/1.1\r\n"));
  EXPECT_TRUE(handler.Connections().at(0).Received.ends_with("\r\n\r\n" + file.bodies[0]));

  const TReplayRun untrusted = Replay({file.path, "--to", handler.Url("localhost", "/ipn"), "--pick", "1"});
  EXPECT_EQ(untrusted.Exit, 1);
  ASSERT_EQ(CountLines(untrusted.Out), 1u) << untrusted.Out;
  EXPECT_EQ(untrusted.Out.find("HTTP/1.1"), std::string::npos) << untrusted.Out;
}

// A selection that keeps nothing sends nothing, says so and fails.
TEST(Replay, EmptySelectionSaysNoRecordsMatched) {
  TRecordFile file;
  testsupport::THttpTestServer handler;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--txn", "NOPE"}, {"--pick", "4,9"}, {"--since", "2027-01-01T00:00:00Z"}}) {
    std::vector<std::string> all = {file.path, "--to", handler.Url()};
    all.insert(all.end(), args.begin(), args.end());
    const TReplayRun r = Replay(all);
    EXPECT_EQ(r.Exit, 1) << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
    EXPECT_TRUE(r.Err.ends_with("merrowin: no records matched\n")) << r.Err;
  }
  EXPECT_EQ(handler.Requests().size(), 0u);
}

// --pick 1 of a file far larger than one read: replay reads the first
// piece, sends the first record and stops. The file is a FIFO fed by the
// test, so what replay read is what the test could write before replay
// closed it.
TEST(Replay, PickOneStopsReadingALargeFileEarly) {
  TRecordFile file;
  const std::string fifo = file.dir.File("large.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);  // the write after replay's close fails instead
  testsupport::THttpTestServer handler;
  ChildProcess replay(kBinary, {"replay", fifo, "--to", handler.Url(), "--pick", "1"});
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string records = testsupport::ReadWholeFile(file.path);
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += records.substr(0, records.find('\n') + 1);
  const std::uint64_t limit = 256ull << 20;  // a whole read would take this much
  std::uint64_t written = 0;
  while (written < limit) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;  // EPIPE: replay has closed the file
    written += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(replay.Wait(Margin(30s)), 0) << replay.Stderr();
  EXPECT_LT(written, 16ull << 20) << "replay read on after its one record";
  EXPECT_EQ(CountLines(replay.Stdout()), 1u) << replay.Stdout();
  EXPECT_EQ(handler.Requests().size(), 1u);
}

// The option reaches the handler: the block's extra line and the request
// at the handler, the sender's reply the standard one.
TEST(Forward, ConsoleModeLogsTheForwardAndTheHandlerGetsTheBody) {
  testsupport::THttpTestServer handler;
  Receiver receiver({"--forward-to", handler.Url("/ipn")});
  const std::string body = "txn_id=F1&payer_email=a%2Bb@x.org&x=1+2";
  const auto reply = listener::test::Exchange(receiver.Port(), testsupport::FormPost(body), Margin(20s));
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  ASSERT_TRUE(receiver.Program().WaitForStdout("\nForwarded: 200 OK (", Margin(5s))) << receiver.Program().Stdout();
  ASSERT_TRUE(handler.WaitForRequests(1));
  EXPECT_TRUE(handler.Requests().at(0).starts_with("POST /ipn HTTP/1.1\r\n"));
  EXPECT_TRUE(handler.Requests().at(0).ends_with("\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n" + body));
}

// https: the handler's certificate verified against --ca-file's roots.
TEST(Forward, WithJsonTheRecordCarriesTheForwardInsteadOfALogLine) {
  testsupport::THttpTestServer handler;
  Receiver receiver({"--forward-to", handler.Url("/ipn"), "--json"});
  const std::string body = "txn_id=F2";
  const auto reply = listener::test::Exchange(receiver.Port(), testsupport::FormPost(body), Margin(20s));
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  ASSERT_TRUE(receiver.Program().WaitForStdoutLines(1, Margin(5s)));
  const std::string out = receiver.Program().Stdout();
  ASSERT_EQ(CountLines(out), 1U) << out;  // the record alone: no five lines, no forward line
  const auto record = nlohmann::json::parse(out);
  EXPECT_EQ(record.at("body"), body);
  const auto& forward = record.at("forward");
  EXPECT_EQ(forward.at("url"), handler.Url("/ipn"));
  EXPECT_EQ(forward.at("status"), 200);
  EXPECT_TRUE(forward.at("error").is_null());
  // The forward comes right after the validation in the record.
  const auto ordered = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  const auto at = std::find(keys.begin(), keys.end(), "validation");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(*(at + 1), "forward");
}

TEST(Forward, HttpsHandlerTrustedThroughTheCaFile) {
  TTlsTestServer handler(TTestPki::Shared().Good(),
                         TServerScript::Replying("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
  Receiver receiver({"--forward-to", handler.Url("localhost", "/ipn")});
  const auto reply = listener::test::Exchange(receiver.Port(), testsupport::FormPost("txn_id=S1"), Margin(20s));
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  ASSERT_TRUE(receiver.Program().WaitForStdout("\nForwarded: 201 Created (", Margin(5s)))
      << receiver.Program().Stdout();
  ASSERT_TRUE(handler.WaitForFinished(1));
  EXPECT_TRUE(handler.Connections().at(0).Received.ends_with("\r\n\r\ntxn_id=S1"));
}

// A forward URL naming this listener's own address and port is refused at
// start, as a bad argument: every notification would come back to it.
TEST(Forward, ForwardUrlOfThisListenerIsRefusedAtStart) {
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "0.0.0.0"}) {
    const std::string url = "http://" + host + ":8093/ipn";
    ChildProcess p(kBinary, {"--console", "--port", "8093", "--forward-to", url});
    EXPECT_EQ(p.Wait(Margin(10s)), 2) << host;
    EXPECT_TRUE(p.Stderr().starts_with("merrowin: invalid URL '" + url +
                                       "': it is this listener's own address and port\nUsage: merrowin "))
        << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
}

// Two Merrowins forwarding to each other: the first one's mark comes back
// with the second one's forward and stops the round after one turn.
TEST(Forward, TwoMerrowinsForwardingToEachOtherStopAtTheFirstOnesMark) {
  std::uint16_t firstPort = 0;
  ::close(testsupport::ListenOnLoopback(1, &firstPort, "a port for the first Merrowin"));
  Receiver second({"--forward-to", "http://127.0.0.1:" + std::to_string(firstPort) + "/ipn"});
  Receiver first({"--forward-to", second.Url()}, firstPort);
  ASSERT_EQ(first.Port(), firstPort);

  const std::string body = "txn_id=L1&x=1";
  EXPECT_EQ(listener::test::Exchange(first.Port(), testsupport::FormPost(body), Margin(30s)).Bytes,
            testsupport::kStandardReply);
  ASSERT_TRUE(first.Program().WaitForStdout("\nForwarded: 200 OK (", Margin(10s))) << first.Program().Stdout();
  const std::string out = first.Program().Stdout();
  // The request that came back was validated and logged, not sent on again.
  EXPECT_NE(out.find("\nForwarded: skipped: it came from this Merrowin\n"), std::string::npos) << out;
  EXPECT_EQ(first.ValidatedBodies(2), (std::vector<std::string>{body, body}));
  ASSERT_TRUE(second.Program().WaitForStdout("\nForwarded: 200 OK (", Margin(10s))) << second.Program().Stdout();
  EXPECT_EQ(second.ValidatedBodies(1), (std::vector<std::string>{body}));
}

}  // namespace
}  // namespace merrowin::test
