// The real binary under an address-space limit far below what a burst of big
// bodies takes: running out of memory fails single notifications (their
// senders get the failure reply or are closed), never the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Slack.h"
#include "robustness/HostileEndpoint.h"
#include "robustness/Probe.h"
#include "support/ChildProcess.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/WireText.h"

namespace merrowin::robustness {
namespace {

using namespace std::chrono_literals;
using listener::test::Exchange;
using testsupport::ChildProcess;
using testsupport::FormPost;
using testsupport::kStandardReply;

const std::string kBinary = MERROWIN_BINARY;

std::string TailOf(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  const std::size_t from = size > bytes ? size - bytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail(size - from, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail;
}

TEST(MemoryLimit, ABurstOfBigBodiesFailsNotificationsNotTheProgram) {
  if (kSanitizerSlack > 1) {
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space for their shadow memory: "
                    "no address-space limit leaves the program room to start";
  }
  testsupport::TTempDir dir;
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  THostileEndpoint endpoint({THostileEndpoint::Echoing(200ms)}, 1024);
  const std::vector<std::string> args{"--console", "--port",          "0", "--endpoint", endpoint.Url(),
                                      "--ca-file", dir.File("ca.pem")};

  // What the program takes to start and validate one notification, on a run
  // without a limit (it depends on the build and the libraries).
  std::size_t started = 0;
  {
    ChildProcess probe(kBinary, args);
    const auto port = probe.ListeningPort(Margin(10s));
    ASSERT_TRUE(port) << probe.Stderr();
    ASSERT_EQ(Exchange(*port, FormPost("warm=1"), 30s).Bytes, kStandardReply);
    started = ReadStatus(probe.Pid()).VmPeakKiB * 1024;  // the highest it has had so far
    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Wait(60s), 0) << probe.Stderr();
  }
  ASSERT_GT(started, 0u);
  // Room for a few big bodies and their copies: a small part of the burst.
  const std::size_t limit = started + (std::size_t{64} << 20);

  // The log goes to a file: the burst writes a quarter of a gigabyte of it.
  const std::string logPath = dir.File("out.log");
  testsupport::TChildStdio stdio;
  stdio.Out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(stdio.Out, 0);
  ChildProcess p(kBinary, args, {}, 0, stdio, limit);
  ::close(stdio.Out);
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();

  constexpr int kSenders = 128;
  const std::string big = FormPost("big=" + std::string((std::size_t{1} << 20) - 4, 'b'));
  std::atomic<int> heardBack{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      // A reply (the standard one, or the failure reply for a notification
      // that ran out of memory) or a close: never silence.
      const listener::test::TReceived got = Exchange(*port, big, 120s);
      if (got.Closed()) ++heardBack;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(heardBack.load(), kSenders);
  ASSERT_FALSE(p.Wait(0ms).has_value()) << "the program ended under the burst: " << p.Stderr().substr(0, 4000);

  // A later notification is served and validated, once the burst's memory
  // has gone (until then one may still fail for want of it).
  std::string later;
  std::string lastAnswer;  // what the last notification that failed got, for the failure message
  int attempts = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int n = 1; later.empty() && std::chrono::steady_clock::now() < until; ++n) {
    const std::string id = "later=" + std::to_string(n);
    attempts = n;
    const listener::test::TReceived got = Exchange(*port, FormPost(id + "&txn_id=9"), 60s);
    if (got.Bytes != kStandardReply) {
      lastAnswer = got.Bytes.empty() ? (got.Closed() ? "closed without a reply" : "no reply")
                                     : got.Bytes.substr(0, got.Bytes.find('\r'));
      continue;
    }
    lastAnswer = "the standard reply, but no VERIFIED line in the log";
    // Its answer is queued before its reply is sent: it is written soon after.
    if (Eventually([&] { return TailOf(logPath, 4096).find("VERIFIED " + id + "\n") != std::string::npos; }, 2s))
      later = id;
  }
  ASSERT_FALSE(later.empty()) << "no later notification was validated in " << attempts << " tries; the last got "
                              << lastAnswer << "; " << p.Stderr().substr(0, 4000);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(120s), 0) << p.Stderr().substr(0, 4000);
  const std::string err = p.Stderr();
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err.substr(0, 4000);
  // Out of memory fails the notification with the failure reply; it is no
  // failed validation to put in a box.
  EXPECT_EQ(err.find("Error encountered during POST: std::bad_alloc"), std::string::npos) << err.substr(0, 4000);
  const std::string tail = TailOf(logPath, 4096);
  EXPECT_NE(tail.find(later + "&txn_id=9&cmd=_notify-validate\nVERIFIED " + later + "\n"), std::string::npos) << tail;
}

}  // namespace
}  // namespace merrowin::robustness
