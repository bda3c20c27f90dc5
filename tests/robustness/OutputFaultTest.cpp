// The real binary in console mode with outputs an unlucky operator gives it:
// a reader that stops (and one that resumes), standard error stalled, a
// reader that goes away after three lines, and standard descriptors closed
// at start.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "Slack.h"
#include "app/Console.h"
#include "support/ChildProcess.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackSocket.h"
#include "support/Pipe.h"
#include "support/WireText.h"

namespace merrowin::robustness {
namespace {

using namespace std::chrono_literals;
using testsupport::AnnouncedPort;
using testsupport::ChildProcess;
using testsupport::FormPost;
using testsupport::kStandardReply;
using testsupport::ReadUntil;
using testsupport::TChildStdio;
using testsupport::TPipe;
using Clock = std::chrono::steady_clock;

const std::string kBinary = MERROWIN_BINARY;
// Nothing listens on port 1: every validation fails at once with a box text.
const std::string kRefusingEndpoint = "https://127.0.0.1:1/cgi-bin/webscr";
// How long the outputs may take at the end, and the stop's own allowance on
// top.
constexpr auto kFinishGrace = app::TConsoleShell::kFinishGrace + 1s;

using testsupport::CountLines;

bool SendAndGetTheStandardReply(int port, const std::string& body) {
  const auto r = listener::test::Exchange(port, FormPost(body), Margin(10s));
  return r.Bytes == kStandardReply && r.Closed();
}

// A port nothing listens on once this returns.
int FreePort() {
  std::uint16_t port = 0;
  ::close(testsupport::ListenOnLoopback(1, &port, "FreePort"));
  return port;
}

TEST(OutputFaults, AStoppedReaderHoldsUpNoSenderAndTheStopCountsTheLostLines) {
  TPipe out;  // nobody ever reads it
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", kRefusingEndpoint}, {}, 0,
                 TChildStdio{.Out = out.Write});
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  // Each notification's lines are 16 KiB: a few fill the pipe.
  const std::string body = "txn_id=1&memo=" + std::string(8000, 'm');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(SendAndGetTheStandardReply(*port, body)) << "notification " << i;
  const auto stopAt = Clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(kFinishGrace + 5s)), 1) << p.Stderr();
  EXPECT_LT(Clock::now() - stopAt, Margin(kFinishGrace + 5s));
  EXPECT_NE(p.Stderr().find("log lines could not be written to standard output"), std::string::npos) << p.Stderr();
}

TEST(OutputFaults, AReaderThatResumesGetsEveryLine) {
  TPipe out;
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", kRefusingEndpoint}, {}, 0,
                 TChildStdio{.Out = out.Write});
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  const std::string body = "txn_id=1&memo=" + std::string(8000, 'm');
  constexpr std::size_t kNotifications = 30;
  for (std::size_t i = 0; i < kNotifications; ++i) ASSERT_TRUE(SendAndGetTheStandardReply(*port, body));
  // A failed validation's block is four lines.
  const std::string text = ReadUntil(
      out.Read, [](const std::string& t) { return CountLines(t) >= 4 * kNotifications; }, Margin(20s));
  EXPECT_EQ(CountLines(text), 4 * kNotifications);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(kFinishGrace + 5s)), 0) << p.Stderr();
}

TEST(OutputFaults, AStalledStandardErrorHoldsUpNoSenderWhoseValidationFailed) {
  TPipe err;
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", kRefusingEndpoint}, {}, 0,
                 TChildStdio{.Err = err.Write});
  // The announcement is read; nothing after it ever is.
  const auto port = AnnouncedPort(ReadUntil(
      err.Read, [](const std::string& t) { return AnnouncedPort(t).has_value(); }, Margin(10s)));
  ASSERT_TRUE(port);
  // Each failed validation is a box text of some 75 bytes: 1500 are more
  // than the pipe holds.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(SendAndGetTheStandardReply(*port, "txn_id=" + std::to_string(i)));
  const auto stopAt = Clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(kFinishGrace + 5s)), 1);
  EXPECT_LT(Clock::now() - stopAt, Margin(kFinishGrace + 5s));
}

TEST(OutputFaults, AReaderThatGoesAwayStopsTheProgramWithTheReason) {
  TPipe out;
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", kRefusingEndpoint}, {}, 0,
                 TChildStdio{.Out = out.Write});
  out.CloseWrite();  // the child's copy is the only writer left
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  // As `| head -n 3`: three lines, then the reader is gone.
  ASSERT_TRUE(SendAndGetTheStandardReply(*port, "txn_id=first"));
  std::string head = ReadUntil(
      out.Read, [](const std::string& t) { return CountLines(t) >= 3; }, Margin(10s));
  ASSERT_GE(CountLines(head), 3U);
  out.CloseRead();
  // The next lines meet the broken pipe; the listener stops answering.
  for (int i = 0; i < 20 && SendAndGetTheStandardReply(*port, "txn_id=later"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.Wait(Margin(kFinishGrace + 5s)), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("cannot write to standard output: Broken pipe; stopping"), std::string::npos) << p.Stderr();
}

TEST(OutputFaults, AStandardOutputClosedAtStartIsAnErrorAtStart) {
  ChildProcess p(kBinary, {"--console", "--port", "0"}, {}, 0, TChildStdio{.Out = TChildStdio::kClosed});
  EXPECT_EQ(p.Wait(Margin(10s)), 1);
  EXPECT_EQ(p.Stderr(), "merrowin: standard output is closed\n");
}

TEST(OutputFaults, InputAndErrorClosedAtStartTakeNoneOfTheProgramsOwnDescriptors) {
  // Standard error is closed, so the announcement cannot tell the port.
  const int port = FreePort();
  ChildProcess p(kBinary, {"--console", "--port", std::to_string(port), "--endpoint", kRefusingEndpoint}, {}, 0,
                 TChildStdio{.In = TChildStdio::kClosed, .Err = TChildStdio::kClosed});
  bool answered = false;
  for (const auto end = Clock::now() + Margin(10s); !answered && Clock::now() < end;) {
    answered = SendAndGetTheStandardReply(port, "txn_id=closed-fds");
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(p.WaitForStdout("txn_id=closed-fds&cmd=_notify-validate\n", Margin(10s))) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(kFinishGrace + 5s)), 0);
}

}  // namespace
}  // namespace merrowin::robustness
