// A validation endpoint that misbehaves, met by the real handler and client
// (console sink, bounds shortened through the settings): each attack ends
// the validation with its message within its bound, the sender still gets
// the standard reply, and the next notification is served normally.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RuleName.h"
#include "Slack.h"
#include "robustness/HostileEndpoint.h"
#include "support/ConsoleRun.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackSocket.h"
#include "support/WireText.h"

namespace merrowin::robustness {
namespace {

using namespace std::chrono_literals;
using TPeer = THostileEndpoint::TPeer;
using Clock = std::chrono::steady_clock;
using testsupport::FormPost;
using testsupport::kVerifiedReply;

const std::string kStandard(testsupport::kStandardReply);
const std::string kTimedOut = "Socket Error # 10060\r\nConnection timed out.";

// The shortened bounds every row starts from.
validation::TClientLimits ShortLimits() {
  validation::TClientLimits l;
  // Long enough that the normal notification after each attack never trips
  // them on a loaded machine.
  l.ConnectTimeout = Margin(1000ms);
  l.ReadWait = Margin(1000ms);
  l.ExchangeDeadline = Margin(4000ms);
  l.MaxReply = 64 * 1024;
  l.MaxHeaderBytes = 16 * 1024;
  return l;
}

void Flood(TPeer& peer, const std::string& head, const std::string& unit) {
  if (!peer.Handshake() || !peer.ReadRequest() || !peer.Send(head)) return;
  std::string block;
  while (block.size() < 64 * 1024) block += unit;
  while (peer.Send(block)) {
  }
}

struct TAttackRow {
  const char* rule;
  THostileEndpoint::TScript Script;  // the first connection's; later ones answer normally
  std::string Message;               // empty: the validation succeeds
  std::function<std::chrono::milliseconds(const validation::TClientLimits&)> Bound;  // what ends it
  bool TimeBound = false;  // the bound is a wait: it must not end much earlier either
  std::function<void(validation::TClientLimits&)> Adjust = {};
  bool NeverAccept = false;  // the endpoint accepts nothing while the first notification runs
  friend void PrintTo(const TAttackRow& r, std::ostream* os) { *os << r.rule; }
};

std::chrono::milliseconds ConnectBound(const validation::TClientLimits& l) { return l.ConnectTimeout; }
std::chrono::milliseconds ReadBound(const validation::TClientLimits& l) { return l.ReadWait; }
std::chrono::milliseconds ExchangeBound(const validation::TClientLimits& l) { return l.ExchangeDeadline; }

class ClientAttack : public testing::TestWithParam<TAttackRow> {};

TEST_P(ClientAttack, FailsWithItsMessageWithinItsBoundAndTheNextIsServed) {
  const TAttackRow& row = GetParam();
  testsupport::TTempDir dir;
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  THostileEndpoint endpoint({row.NeverAccept ? THostileEndpoint::Answering(kVerifiedReply) : row.Script,
                             THostileEndpoint::Answering(kVerifiedReply)},
                            row.NeverAccept ? 0 : 128);

  // A full accept queue: further SYNs are dropped, so connecting never ends by itself.
  std::vector<int> fillers;
  if (row.NeverAccept) {
    endpoint.HoldAccepts(true);
    for (int i = 0; i < 4; ++i) fillers.push_back(testsupport::ConnectNonBlocking(endpoint.Port()));
    std::this_thread::sleep_for(Margin(50ms));  // their connects done, the queue full
  }

  TForm1Settings settings;
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.ClientLimits = ShortLimits();
  if (row.Adjust) row.Adjust(settings.ClientLimits);
  const std::chrono::milliseconds bound = row.Bound(settings.ClientLimits);
  TConsoleRun run(settings);

  const auto start = Clock::now();
  const listener::test::TReceived first =
      listener::test::Exchange(run.Port(), FormPost("txn_id=first"), bound + Margin(10s));
  const auto took = Clock::now() - start;
  EXPECT_EQ(first.Bytes, kStandard);
  EXPECT_LT(took, bound + Margin(1500ms)) << "the bound did not hold";
  if (row.TimeBound) {
    EXPECT_GE(took, bound - 50ms) << "ended before its bound";
  }
  const std::string firstBlock = "Notification:\ntxn_id=first\nAnswer:\ntxn_id=first&cmd=_notify-validate\n";
  if (row.Message.empty()) {
    EXPECT_TRUE(run.WaitForOut(firstBlock + "VERIFIED\n", Margin(5s))) << run.Out();
  } else {
    EXPECT_TRUE(run.WaitForErr("Error encountered during POST: " + row.Message + "\n", Margin(5s))) << run.Err();
    EXPECT_TRUE(run.WaitForOut(firstBlock, Margin(5s))) << run.Out();
  }

  // The endpoint takes connections again, with room in its queue at once.
  for (int fd : fillers) ::close(fd);
  if (row.NeverAccept) endpoint.SetBacklog(128);
  endpoint.HoldAccepts(false);

  // The next notification is served as if nothing had happened.
  const std::string errBefore = run.Err();
  const std::string outBefore = run.Out();
  EXPECT_EQ(listener::test::Exchange(run.Port(), FormPost("txn_id=next"), Margin(10s)).Bytes, kStandard);
  const std::string nextBlock = "Notification:\ntxn_id=next\nAnswer:\ntxn_id=next&cmd=_notify-validate\nVERIFIED\n";
  EXPECT_TRUE(run.WaitForOut(outBefore + nextBlock, Margin(5s))) << run.Out();
  EXPECT_EQ(run.Err(), errBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ClientAttack,
    testing::Values(
        TAttackRow{"EndpointThatNeverAcceptsHitsTheConnectBound", {}, kTimedOut, ConnectBound, true, {}, true},
        TAttackRow{"AcceptsTcpButNeverSendsAServerHelloHitsTheConnectBound",
                   [](TPeer& p) {
                     p.ReadClientHello();
                     p.WaitForClientClose();
                   },
                   kTimedOut, ConnectBound, true},
        TAttackRow{"ResetMidHandshakeFailsAtOnce",
                   [](TPeer& p) {
                     p.ReadClientHello();
                     p.Reset();
                   },
                   "Error connecting with SSL.", ConnectBound},
        TAttackRow{"TakesTheRequestAndNeverAnswersHitsTheReadWait",
                   [](TPeer& p) {
                     if (p.Handshake() && p.ReadRequest()) p.WaitForClientClose();
                   },
                   "Read timed out.", ReadBound, true},
        TAttackRow{"HeadersThenStallHitsTheReadWait",
                   [](TPeer& p) {
                     if (p.Handshake() && p.ReadRequest() && p.Send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n"))
                       p.WaitForClientClose();
                   },
                   "Read timed out.", ReadBound, true},
        TAttackRow{"AByteASecondHitsTheExchangeDeadline",
                   [](TPeer& p) {
                     if (p.Handshake() && p.ReadRequest()) p.Trickle(std::string(100, 'x'), 1s);
                   },
                   "Read timed out.", ExchangeBound, true,
                   [](validation::TClientLimits& l) {
                     l.ReadWait = 1500ms;
                     l.ExchangeDeadline = 3000ms;
                   }},
        TAttackRow{"ResetMidBodyFailsAtOnce",
                   [](TPeer& p) {
                     if (!p.Handshake() || !p.ReadRequest()) return;
                     p.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nVERIF");
                     p.Sleep(Margin(100ms));  // the client has read the part
                     p.Reset();
                   },
                   "Socket Error # 10054\r\nConnection reset by peer.", ReadBound},
        TAttackRow{"EndlessChunkedBodyHitsTheReplyCap",
                   [](TPeer& p) {
                     Flood(p, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "10\r\n0123456789abcdef\r\n");
                   },
                   "Reply too large.", ExchangeBound},
        TAttackRow{"DeclaredBodyOverTheReplyCap",
                   [](TPeer& p) { Flood(p, "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", "b"); },
                   "Reply too large.", ExchangeBound},
        TAttackRow{"BodyToTheCloseOverTheReplyCap", [](TPeer& p) { Flood(p, "HTTP/1.0 200 OK\r\n\r\n", "c"); },
                   "Reply too large.", ExchangeBound},
        TAttackRow{"EndlessHeaderLinesHitTheHeaderCap",
                   [](TPeer& p) { Flood(p, "HTTP/1.1 200 OK\r\n", "X-Pad: 0123456789\r\n"); }, "Reply too large.",
                   ExchangeBound},
        TAttackRow{"EndlessStatusLineHitsTheLineLimit", [](TPeer& p) { Flood(p, "HTTP/1.1 200 ", "x"); },
                   "Max line length exceeded.", ExchangeBound},
        // Found by the cookie fuzz target: a cookie holding a bare CR went out
        // again in the Cookie header, and every later validation of the run
        // failed with "Invalid value for the Cookie header.".
        TAttackRow{"CookieWithABareCrDoesNotBreakLaterValidations",
                   THostileEndpoint::Answering("HTTP/1.1 200 OK\r\nSet-Cookie: s=a\rb; Path=/\r\n"
                                               "Content-Length: 8\r\n\r\nVERIFIED"),
                   "", ExchangeBound}),
    RuleName());

}  // namespace
}  // namespace merrowin::robustness
