// The real binary in console mode under load, under a stop in the middle of
// that load, and with its file descriptors used up.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "Slack.h"
#include "robustness/HostileEndpoint.h"
#include "robustness/Probe.h"
#include "support/ChildProcess.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"
#include "support/WireText.h"

namespace merrowin::robustness {
namespace {

using namespace std::chrono_literals;
using listener::test::Exchange;
using testsupport::ChildProcess;
using testsupport::FormPost;
using testsupport::kStandardReply;
using testsupport::kVerifiedReply;
using Clock = std::chrono::steady_clock;

const std::string kBinary = MERROWIN_BINARY;
// The validation client's whole-exchange bound (TClientLimits::ExchangeDeadline).
constexpr auto kClientBound = 60s;

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void ExpectNoSanitizerReport(const std::string& err) {
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

// ---- many senders, then SIGTERM in the middle ----------------------------

// SIGTERM from a service manager, SIGHUP from a terminal that went away:
// either closes the program as closing the window does.
class LoadAndStop : public testing::TestWithParam<int> {};

TEST_P(LoadAndStop, AStopMidLoadLosesNoAnsweredNotification) {
  const int stopSignal = GetParam();
  testsupport::TTempDir dir;
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  // Each answer names its notification and takes a little while, so that
  // validations are in flight when the stop comes.
  THostileEndpoint endpoint({THostileEndpoint::Echoing(20ms)});
  const std::string recordFile = dir.File("records.jsonl");
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", endpoint.Url(), "--ca-file", dir.File("ca.pem"),
                           "--record", recordFile});
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();

  constexpr int kSenders = 32;
  constexpr int kEach = 40;                       // at most; senders stop once the listener has gone
  constexpr std::size_t kLoggedBeforeStop = 300;  // whole blocks
  struct TSent {
    std::string Id;
    bool Answered = false;  // got the standard reply
  };
  std::vector<std::vector<TSent>> sent(kSenders);
  std::atomic<bool> stopping{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int k = 0; k < kEach; ++k) {
        const std::string id = "S" + std::to_string(s) + "N" + std::to_string(k);
        const auto r = Exchange(*port, FormPost("txn_id=" + id + "&mc_gross=1.00"), Margin(30s));
        const bool answered = r.Bytes == kStandardReply && r.Closed();
        sent[static_cast<std::size_t>(s)].push_back({id, answered});
        if (!answered && stopping.load()) break;
      }
    });
  }
  ASSERT_TRUE(p.WaitForStdoutLines(5 * kLoggedBeforeStop, Margin(60s))) << p.Stderr();
  p.Signal(stopSignal);
  stopping.store(true);
  const auto stopAt = Clock::now();
  const auto code = p.Wait(kClientBound + 1s);
  const auto stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt);
  for (auto& t : senders) t.join();
  EXPECT_EQ(code, 0) << p.Stderr();
  RecordProperty("StopMs", std::to_string(stopTook.count()));

  // What the log holds, line by line.
  const std::vector<std::string> lines = Lines(p.Stdout());
  struct TBlock {
    long Text = -1, Validation = -1, Answer = -1;
    int Seen = 0;
  };
  std::map<std::string, TBlock> blocks;
  std::size_t notifications = 0, answersLabels = 0, texts = 0, validations = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const auto at = static_cast<long>(i);
    if (l == "Notification:") {
      ++notifications;
    } else if (l == "Answer:") {
      ++answersLabels;
      // Each "Answer:" follows its own notification text.
      EXPECT_LE(answersLabels, texts) << "line " << i;
    } else if (l.starts_with("VERIFIED txn_id=")) {
      TBlock& b = blocks[l.substr(16)];
      EXPECT_EQ(b.Answer, -1) << "twice: " << l;
      b.Answer = at;
      ++b.Seen;
    } else if (l.starts_with("txn_id=") && l.ends_with("&mc_gross=1.00&cmd=_notify-validate")) {
      TBlock& b = blocks[l.substr(7, l.find('&') - 7)];
      EXPECT_EQ(b.Validation, -1) << "twice: " << l;
      b.Validation = at;
      ++b.Seen;
      ++validations;
      EXPECT_LE(validations, answersLabels) << "line " << i;
    } else if (l.starts_with("txn_id=") && l.ends_with("&mc_gross=1.00")) {
      TBlock& b = blocks[l.substr(7, l.find('&') - 7)];
      EXPECT_EQ(b.Text, -1) << "twice: " << l;
      b.Text = at;
      ++b.Seen;
      ++texts;
      // Each text follows its own "Notification:".
      EXPECT_LE(texts, notifications) << "line " << i;
    } else {
      ADD_FAILURE() << "a line that is no whole line of any block (split or merged): " << l;
    }
  }
  // Every block that was started is whole and in order: the stop waits for
  // the handlers still running, and their late lines are still written.
  EXPECT_EQ(notifications, blocks.size());
  EXPECT_EQ(answersLabels, blocks.size());
  for (const auto& [id, b] : blocks) {
    EXPECT_EQ(b.Seen, 3) << id;
    EXPECT_TRUE(b.Text >= 0 && b.Text < b.Validation && b.Validation < b.Answer) << id;
  }
  // The record file: whole lines only, one record for each block, with its
  // answer.
  const auto records = testsupport::ParseJsonLines(testsupport::ReadWholeFile(recordFile));
  EXPECT_TRUE(records.Bad.empty()) << records.Bad.size() << " torn or foreign lines";
  std::map<std::string, int> recorded;
  for (const auto& r : records.Records) {
    const std::string id = r.at("params").at(0).at(1).get<std::string>();
    ++recorded[id];
    EXPECT_EQ(r.at("validation").at("answer"), "VERIFIED txn_id=" + id) << id;
  }
  EXPECT_EQ(recorded.size(), records.Records.size()) << "a notification recorded twice";
  EXPECT_EQ(recorded.size(), blocks.size()) << "a handler that ran to its answer left no record";
  // No sender got the reply for a notification whose block or record is
  // missing.
  std::size_t answered = 0;
  for (const auto& list : sent) {
    for (const TSent& s : list) {
      if (!s.Answered) continue;
      ++answered;
      const auto it = blocks.find(s.Id);
      EXPECT_TRUE(it != blocks.end() && it->second.Seen == 3) << "answered, block missing: " << s.Id;
      EXPECT_EQ(recorded.count(s.Id), 1u) << "answered, record missing: " << s.Id;
    }
  }
  // Handlers done before the stop had their replies out, but for those the
  // stop cut off (at most one per sender).
  EXPECT_GE(answered + kSenders, kLoggedBeforeStop);
  EXPECT_EQ(p.Stderr().find("Error encountered"), std::string::npos) << p.Stderr();
  ExpectNoSanitizerReport(p.Stderr());
}

INSTANTIATE_TEST_SUITE_P(Signals, LoadAndStop, testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& row) { return std::string(sigabbrev_np(row.param)); });

// ---- file descriptors used up --------------------------------------------

// Descriptors in use below `limit` (one inherited from far above does not
// take a place the program could have).
std::size_t OpenFds(pid_t pid, int limit) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    for (dirent* e; (e = ::readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) < limit) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Idle connections to `port`, one at a time, each once the last is seen
// open in the program, until it holds `limit` descriptors (or twice that
// many were tried). The caller closes them.
std::vector<int> FillDescriptors(pid_t pid, int limit, std::uint16_t port) {
  std::vector<int> fillers;
  while (OpenFds(pid, limit) < static_cast<std::size_t>(limit) &&
         fillers.size() < 2 * static_cast<std::size_t>(limit)) {
    fillers.push_back(testsupport::ConnectNonBlocking(port));
    const std::size_t want = OpenFds(pid, limit) + 1;
    Eventually([&] { return OpenFds(pid, limit) >= want; }, Margin(200ms));
  }
  return fillers;
}

TEST(FdExhaustion, AcceptGoesOnAfterThePressureEndsWithoutSpinning) {
  constexpr int kLimit = 32;
  testsupport::TTempDir dir;
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  THostileEndpoint endpoint({THostileEndpoint::Answering(kVerifiedReply)});
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", endpoint.Url(), "--ca-file", dir.File("ca.pem")},
                 {}, kLimit);
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  const pid_t pid = p.Pid();

  // Idle connections until every descriptor the program may have is taken.
  std::vector<int> fillers = FillDescriptors(pid, kLimit, static_cast<std::uint16_t>(*port));
  ASSERT_EQ(OpenFds(pid, kLimit), static_cast<std::size_t>(kLimit)) << "the limit was not reached";

  // A notification now waits in the accept queue: there is no descriptor for it.
  listener::test::TReceived queuedReply;
  std::thread queued([&] { queuedReply = Exchange(*port, FormPost("txn_id=queued"), Margin(30s)); });
  std::this_thread::sleep_for(Margin(200ms));  // it has connected

  // While it waits, the accepting thread must not spin: over two seconds it
  // may use a small part of one core, where a loop retrying accept() at once
  // would use all of it.
  const auto cpuBefore = CpuTime(pid);
  std::this_thread::sleep_for(2s);
  const auto cpu = CpuTime(pid) - cpuBefore;
  EXPECT_LT(cpu, 500ms) << "busy while out of descriptors";
  EXPECT_EQ(p.Stdout(), "") << "served without a descriptor?";

  // The pressure ends: the waiting notification is accepted and served.
  for (int fd : fillers) ::close(fd);
  queued.join();
  EXPECT_EQ(queuedReply.Bytes, kStandardReply);
  EXPECT_TRUE(p.WaitForStdout("Notification:\ntxn_id=queued\nAnswer:\ntxn_id=queued&cmd=_notify-validate\nVERIFIED\n",
                              Margin(5s)))
      << p.Stdout() << p.Stderr();
  EXPECT_EQ(Exchange(*port, FormPost("txn_id=after"), Margin(10s)).Bytes, kStandardReply);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kClientBound + 1s), 0);
  ExpectNoSanitizerReport(p.Stderr());
}

// With descriptors used up, a validation that fails for want of one says
// so, whether the endpoint is a name (whose look-up opens files) or a
// literal address (which never goes through a look-up): never "Host not
// found.". Idle connections take every descriptor but one, so each
// notification is accepted and then finds none left for its validation.
class FdExhaustionVerdict : public testing::TestWithParam<const char*> {};

TEST_P(FdExhaustionVerdict, ValidationFailuresSayTooManyOpenFiles) {
  constexpr int kLimit = 24;
  constexpr int kNotifications = 5;
  testsupport::TTempDir dir;
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  // The first connection is reset: the warm-up's validation fails.
  THostileEndpoint endpoint(
      {[](THostileEndpoint::TPeer& peer) { peer.Reset(); }, THostileEndpoint::Answering(kVerifiedReply)});
  std::string url = endpoint.Url();  // https://localhost:<port>/...
  url.replace(url.find("localhost"), 9, GetParam());
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", url, "--ca-file", dir.File("ca.pem")}, {}, kLimit);
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  const pid_t pid = p.Pid();
  // UBSan checks an object's type the first time a call meets it through a
  // pipe of its own, which a process out of descriptors cannot open (and
  // then reports the object as broken): one notification whose validation
  // fails, while descriptors are left, lets it meet the types of the sink
  // and of the connection's and the client's failures.
  ASSERT_EQ(Exchange(*port, FormPost("txn_id=warm-up"), Margin(30s)).Bytes, kStandardReply);

  std::vector<int> fillers = FillDescriptors(pid, kLimit, static_cast<std::uint16_t>(*port));
  ASSERT_EQ(OpenFds(pid, kLimit), static_cast<std::size_t>(kLimit)) << "the limit was not reached";
  // One descriptor comes free: each notification in turn takes it.
  ::close(fillers.back());
  fillers.pop_back();
  for (int i = 0; i < kNotifications; ++i) {
    const auto got = Exchange(*port, FormPost("txn_id=n" + std::to_string(i)), Margin(30s));
    EXPECT_EQ(got.Bytes, kStandardReply) << i;
  }
  for (int fd : fillers) ::close(fd);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kClientBound + 1s), 0);
  // The failure's box text goes to standard error in console mode.
  const std::string err = p.Stderr();
  EXPECT_EQ(err.find("Host not found."), std::string::npos) << err;
  EXPECT_EQ(p.Stdout().find("Host not found."), std::string::npos);
  std::size_t tooMany = 0;
  const std::string text = "Error encountered during POST: Socket Error # 10024\r\nToo many open files.";
  for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++tooMany;
  EXPECT_EQ(tooMany, static_cast<std::size_t>(kNotifications)) << err;
  ExpectNoSanitizerReport(p.Stderr());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, FdExhaustionVerdict, testing::Values("localhost", "127.0.0.1"),
                         [](const testing::TestParamInfo<const char*>& row) {
                           return std::string(row.param[0] == 'l' ? "Name" : "LiteralAddress");
                         });

}  // namespace
}  // namespace merrowin::robustness
