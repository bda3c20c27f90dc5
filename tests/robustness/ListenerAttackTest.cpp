// The listener against senders that try to hold it, fill it or break it, on
// real loopback sockets. Bounds are shortened through TListenerLimits where
// a row is about time; the size bounds are the shipped ones.
//
// Pinned elsewhere and not repeated here (tests/listener/ServerTest.cpp):
// a header value trickled byte by byte under the idle wait is cut at the
// request deadline (RequestDeadlineCutsATricklingSender); a silent sender is
// cut at the idle wait; two requests back to back give one event; the cap
// closes the one connection beyond it at once.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RuleName.h"
#include "Slack.h"
#include "listener/IdHTTPServer.h"
#include "robustness/Probe.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackSocket.h"
#include "support/WireText.h"

namespace merrowin::listener {
namespace {

using namespace std::chrono_literals;
using robustness::Eventually;
using robustness::ReadStatus;
using test::Exchange;
using test::TLoopbackClient;
using test::TReceived;
using Clock = std::chrono::steady_clock;

const std::string kStandard(testsupport::kStandardReply);
constexpr std::size_t kMiB = 1 << 20;

// A started listener on port 0 that records the notification texts.
struct TRunning {
  std::mutex Mu;
  std::vector<std::string> Texts;
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> Then;
  TIdHTTPServer Server;

  explicit TRunning(std::function<void(TListenerLimits&)> limits = {},
                    std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> then = {})
      : Then(std::move(then)) {
    Server.DefaultPort = 0;
    if (limits) limits(Server.Limits);
    Server.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& reply) {
      {
        std::lock_guard lock(Mu);
        Texts.push_back(request.NotificationText);
      }
      if (Then) Then(request, reply);
    };
    Server.SetActive(true);
  }
  uint16_t Port() const { return Server.BoundPort(); }
  std::size_t Events() {
    std::lock_guard lock(Mu);
    return Texts.size();
  }
  bool Serves() { return Exchange(Port(), "GET / HTTP/1.1\r\n\r\n", Margin(5s)).Bytes == kStandard; }
};

void Reset(TLoopbackClient& client) {
  testsupport::ResetOnClose(client.Fd());
  client.Close();
}

// ---- time: senders slow enough never to trip the idle wait ---------------

struct TSlowRow {
  const char* rule;
  std::string Head;  // sent at once
  std::string Drip;  // then sent again and again, 50 ms apart
  friend void PrintTo(const TSlowRow& r, std::ostream* os) { *os << r.rule; }
};

class SlowSender : public testing::TestWithParam<TSlowRow> {};

TEST_P(SlowSender, IsCutAtTheRequestDeadline) {
  const TSlowRow& row = GetParam();
  const auto idle = Margin(300ms);
  const auto deadline = Margin(1200ms);
  TRunning run([&](TListenerLimits& l) {
    l.IdleWait = idle;
    l.RequestDeadline = deadline;
  });
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect(run.Port()));
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send(row.Head));
  TReceived got;
  while (Clock::now() - start < deadline + Margin(5s)) {
    got = client.ReadToEnd(50ms);  // well under the idle wait between two drips
    if (got.Closed() || !client.Send(row.Drip)) break;
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(got.Closed()) << static_cast<int>(got.End);
  EXPECT_EQ(got.Bytes, "");
  EXPECT_GE(took, deadline - 50ms);
  EXPECT_LT(took, deadline + Margin(1s));
  EXPECT_EQ(run.Events(), 0u);
  EXPECT_TRUE(run.Serves());
}

INSTANTIATE_TEST_SUITE_P(Rules, SlowSender,
                         testing::Values(TSlowRow{"HeaderLinesOneByOne", "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n"},
                                         TSlowRow{"BodyByLengthByteByByte",
                                                  "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "a"},
                                         TSlowRow{"BodyToTheCloseByteByByte", "POST / HTTP/1.1\r\n\r\n", "b"}),
                         RuleName());

// ---- size: the header bounds on the wire, at the shipped numbers ---------

// `lines` header lines making a header block (the ending empty line
// included) of exactly `total` bytes.
std::string HeaderBlock(std::size_t lines, std::size_t total) {
  const std::size_t body = total - 2;  // the empty line
  std::string block;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = "H" + std::to_string(i) + ":";
    const std::size_t want = body / lines + (i < body % lines ? 1 : 0);  // this line's share, CR LF included
    line += std::string(want - line.size() - 2, 'v');
    block += line + "\r\n";
  }
  return block + "\r\n";
}

struct TWireRow {
  const char* rule;
  std::string Request;
  bool Served;  // true: standard reply and one event with Text; false: closed without a byte, no event
  std::string Text = {};
  friend void PrintTo(const TWireRow& r, std::ostream* os) { *os << r.rule; }
};

class WireBound : public testing::TestWithParam<TWireRow> {};

TEST_P(WireBound, HoldsOnTheWire) {
  const TWireRow& row = GetParam();
  TRunning run;
  const TReceived got = Exchange(run.Port(), row.Request, Margin(10s));
  EXPECT_TRUE(got.Closed()) << static_cast<int>(got.End);
  if (row.Served) {
    EXPECT_EQ(got.Bytes, kStandard);
    ASSERT_TRUE(Eventually([&] { return run.Events() == 1; }, Margin(2s)));
    std::lock_guard lock(run.Mu);
    EXPECT_EQ(run.Texts[0], row.Text);
  } else {
    EXPECT_EQ(got.Bytes, "");
    EXPECT_EQ(run.Events(), 0u);
  }
  EXPECT_TRUE(run.Serves());
}

const std::string kGet = "GET / HTTP/1.1\r\n";
const std::string kPostHead = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rules, WireBound,
    testing::Values(TWireRow{"HeaderLines1025AndTotalExactly1MiBServed", kGet + HeaderBlock(1025, kMiB), true},
                    TWireRow{"HeaderLines1025AndTotalOnePast1MiBDropped", kGet + HeaderBlock(1025, kMiB + 1), false},
                    TWireRow{"HeaderLines1026Dropped", kGet + HeaderBlock(1026, 20000), false},
                    TWireRow{"HeaderTotalExactly1MiBInFewLinesServed", kGet + HeaderBlock(80, kMiB), true},
                    TWireRow{"HeaderTotalOnePast1MiBInFewLinesDropped", kGet + HeaderBlock(80, kMiB + 1), false},
                    TWireRow{"BytesAfterTheBodyAreNeverASecondRequest",
                             kPostHead + "abc" +
                                 [] {
                                   std::string more;
                                   while (more.size() < 256 * 1024)
                                     more += "POST /again HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
                                   return more;
                                 }(),
                             true, "abc"}),
    RuleName());

// ---- memory: a huge declared length sets no room aside -------------------

TEST(ListenerMemory, HugeDeclaredLengthWithASmallBodySetsNoRoomAside) {
  // One malloc arena: a thread's own arena reserves 64 MiB of address space
  // at its first allocation, which would hide what this test looks for.
  ::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): no thread of this test runs yet
  TRunning run;
  ASSERT_TRUE(run.Serves());  // threads and buffers of a first request are in place
  ASSERT_TRUE(Eventually([&] { return run.Events() == 1; }, Margin(2s)));
  robustness::ResetPeakResident();
  const auto before = ReadStatus();
  for (int i = 0; i < 8; ++i) {
    const TReceived got =
        Exchange(run.Port(), "POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nsmall body", Margin(5s));
    EXPECT_TRUE(got.Closed());
    EXPECT_EQ(got.Bytes, "");
  }
  const auto after = ReadStatus();
  EXPECT_EQ(run.Events(), 1u);
  EXPECT_LT(after.VmPeakKiB - before.VmPeakKiB, 8u * 1024) << "address space grew";
  EXPECT_LT(after.VmHWMKiB - before.VmHWMKiB, 4u * 1024) << "resident memory grew";
}

// ---- connections: many more idle ones than the cap -----------------------

TEST(ListenerMemory, IdleConnectionsBeyondTheCapAreClosedAndCostNoThreads) {
  constexpr std::size_t kCap = 32;
  constexpr std::size_t kIdle = 128;
  TRunning run([](TListenerLimits& l) { l.MaxConnections = kCap; });
  ASSERT_TRUE(run.Serves());
  std::this_thread::sleep_for(Margin(100ms));  // the first request's thread gone, spares in place
  robustness::ResetPeakResident();
  const auto before = ReadStatus();

  std::vector<TLoopbackClient> idle(kIdle);
  for (TLoopbackClient& c : idle) ASSERT_TRUE(c.Connect(run.Port()));
  // Every connection past the cap is closed at once; the cap stays open.
  const auto closed = [&] {
    return static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), [](TLoopbackClient& c) {
      char byte;
      const ssize_t n = ::recv(c.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }));
  };
  EXPECT_TRUE(Eventually([&] { return closed() >= kIdle - kCap; }, Margin(3s)));
  std::this_thread::sleep_for(Margin(300ms));  // time for a wrong close to show
  const auto during = ReadStatus();
  EXPECT_EQ(closed(), kIdle - kCap);
  EXPECT_LE(during.Threads, before.Threads + kCap) << "a thread per connection beyond the cap";
  // A held connection costs its thread; a sanitizer adds its own state to each.
  EXPECT_LT(during.VmHWMKiB - before.VmHWMKiB, 16u * 1024 * static_cast<unsigned>(kSanitizerSlack))
      << "resident memory grew";

  for (TLoopbackClient& c : idle) c.Close();
  EXPECT_TRUE(Eventually([&] { return run.Serves(); }, Margin(5s))) << "not served after they left";
  EXPECT_TRUE(Eventually([&] { return ReadStatus().Threads <= before.Threads; }, Margin(5s)));
}

// ---- writes: a sender that never reads its reply -------------------------

TEST(ListenerWrite, SenderThatNeverReadsIsCutAtTheWriteWait) {
  const auto writeWait = Margin(400ms);
  const std::string big(32 * kMiB, 'r');
  TRunning run(
      [&](TListenerLimits& l) {
        l.WriteWait = writeWait;
        l.MaxConnections = 1;  // the held thread is the only one
      },
      [&](TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& reply) {
        if (request.NotificationText == "big") reply.ContentText = big;
      });
  TLoopbackClient reader;
  const int small = 4096;
  ASSERT_TRUE(reader.Connect(run.Port()));
  ::setsockopt(reader.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto start = Clock::now();
  ASSERT_TRUE(reader.Send("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nbig"));
  ASSERT_TRUE(Eventually([&] { return run.Events() == 1; }, Margin(2s)));
  // While the reply waits for room, the cap is taken.
  EXPECT_EQ(Exchange(run.Port(), "GET / HTTP/1.1\r\n\r\n", 1s).Bytes, "");
  // Then the wait runs out, the connection is dropped, and the cap is free.
  ASSERT_TRUE(Eventually([&] { return run.Serves(); }, writeWait + Margin(3s)));
  const auto freed = Clock::now() - start;
  EXPECT_GE(freed, writeWait - 50ms);
  EXPECT_LT(freed, writeWait + Margin(3s));
}

// ---- resets: the peer goes away at any point -----------------------------

enum class TResetAt { Request, HandlerRunning, Reply };

struct TResetRow {
  const char* rule;
  std::string Sent;
  TResetAt At;
  friend void PrintTo(const TResetRow& r, std::ostream* os) { *os << r.rule; }
};

class PeerReset : public testing::TestWithParam<TResetRow> {};

TEST_P(PeerReset, CostsThatRequestOnly) {
  const TResetRow& row = GetParam();
  std::mutex mu;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  TRunning run({}, [&](TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& reply) {
    if (request.NotificationText == "wait") {
      std::unique_lock lock(mu);
      inHandler = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    if (request.NotificationText == "big") reply.ContentText.assign(16 * kMiB, 'r');
  });
  // Whatever happens below, the handler is let go before the listener stops.
  struct TRelease {
    std::mutex& Mu;
    std::condition_variable& Cv;
    bool& Flag;
    ~TRelease() {
      {
        std::lock_guard lock(Mu);
        Flag = true;
      }
      Cv.notify_all();
    }
  } releaseAtEnd{mu, cv, release};
  const auto threads = ReadStatus().Threads;
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect(run.Port()));
  ASSERT_TRUE(client.Send(row.Sent));
  switch (row.At) {
    case TResetAt::Request:
      std::this_thread::sleep_for(Margin(100ms));  // let the listener read what came
      Reset(client);
      break;
    case TResetAt::HandlerRunning: {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, Margin(2s), [&] { return inHandler; }));
      Reset(client);
      release = true;
      cv.notify_all();
      break;
    }
    case TResetAt::Reply: {
      char buf[65536];
      ASSERT_GT(::recv(client.Fd(), buf, sizeof buf, MSG_WAITALL), 0);  // part of the reply
      Reset(client);
      break;
    }
  }
  const std::size_t expected = row.At == TResetAt::Request ? 0 : 1;
  // The process is still here (no SIGPIPE), that connection's thread ends, and the next request is served.
  EXPECT_TRUE(Eventually([&] { return ReadStatus().Threads <= threads; }, Margin(3s)));
  EXPECT_EQ(run.Events(), expected);
  EXPECT_TRUE(run.Serves());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PeerReset,
    testing::Values(TResetRow{"InTheRequestLine", "GET /partial", TResetAt::Request},
                    TResetRow{"InTheHeaderBlock", "GET / HTTP/1.1\r\nHost: x", TResetAt::Request},
                    TResetRow{"InTheBody", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", TResetAt::Request},
                    TResetRow{"WhileTheHandlerRuns", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nwait",
                              TResetAt::HandlerRunning},
                    TResetRow{"MidReply", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nbig", TResetAt::Reply}),
    RuleName());

}  // namespace
}  // namespace merrowin::listener
