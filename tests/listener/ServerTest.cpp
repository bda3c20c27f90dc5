// The listener through real loopback sockets (port 0: the system picks).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "listener/IdHTTPServer.h"
#include "listener/Limits.h"
#include "listener/ListeningSockets.h"
#include "listener/ReplyWriter.h"
#include "support/LoopbackClient.h"

namespace merrowin::listener {
namespace {

using namespace std::chrono_literals;
using test::CanConnect;
using test::Exchange;
using test::TLoopbackClient;
using test::TReceived;
using Clock = std::chrono::steady_clock;

// Drives a started listener from client sockets on the loopback interface and checks the exact
// reply bytes, the request events raised and the counts kept for abandoned requests. TRunning and
// TGatedRun wire a TRecorder into the server's OnCommandGet before starting it on port 0; a test
// then sends raw request text to the bound port and compares what came back with what was
// recorded. Handlers run on the listener's threads, so shared state in the tests sits behind a
// mutex, with condition variables in place of sleeps where an event can be awaited. Timing checks
// leave wide margins around the configured limits.
const std::string kStandard(kStandardReply);
const std::string kInUse = "Could not bind socket. Address and port are already in use.";

// Records every request event.
struct TRecorder {
  // Holds copies, so a test can look at a request after its connection has ended.
  struct TEvent {
    TIdContext Context;
    TIdHTTPRequestInfo Request;
  };
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<TEvent> Events;

  // The returned handler keeps a raw pointer to this recorder, which must therefore outlive the
  // server using it. With an empty then the reply object is left untouched, which is how the tests
  // obtain kStandard.
  TIdHTTPCommandEvent Handler(std::function<void(TIdHTTPResponseInfo&)> then = {}) {
    return [this, then](TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& reply) {
      {
        // The event is stored before then runs, so a handler that throws or blocks still shows up
        // in Events. The inner scope gives the mutex back first; otherwise a blocking then would
        // stall Snapshot and WaitForCount.
        std::lock_guard<std::mutex> lock(Mu);
        Events.push_back({context, request});
      }
      Cv.notify_all();
      if (then) then(reply);
    };
  }
  // Returns a copy taken under the lock, so callers can index it while further requests come in.
  std::vector<TEvent> Snapshot() {
    std::lock_guard<std::mutex> lock(Mu);
    return Events;
  }
  // True as soon as at least n events exist, so it does not notice a surplus; callers that need an
  // exact number compare the size of Snapshot afterwards. Waiting for a count already reached
  // returns at once.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds most = 5s) {
    std::unique_lock<std::mutex> lock(Mu);
    return Cv.wait_for(lock, most, [&] { return Events.size() >= n; });
  }
};

// A listening socket of the test's own: holds a port.
struct THolder {
  int Fd = -1;
  uint16_t Port = 0;
  // Port stays 0 when the bind or the listen fails, and that is the one sign of failure: callers
  // must check it before relying on the port being held. Passing port 0 lets the system choose,
  // and the number is read back from the socket.
  THolder(int family, bool reuse, uint16_t port = 0) {
    Fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Must come before the bind, because the option is taken into account when the address is
    // bound.
    if (reuse) ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    // V6ONLY keeps the IPv6 holder off IPv4, so the same port number remains free there. The tests
    // need exactly that: a number taken on one family alone.
    if (family == AF_INET6) {
      ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      rc = ::bind(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      rc = ::bind(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // Listening matters as much as binding: on Linux two sockets with SO_REUSEADDR may share a
    // port as long as neither listens, so a merely bound holder would not reliably block the
    // listener.
    if (rc == 0 && ::listen(Fd, 4) == 0) {
      sockaddr_storage s{};
      socklen_t len = sizeof s;
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&s), &len);
      Port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
  }
  ~THolder() {
    if (Fd >= 0) ::close(Fd);
  }
  THolder(const THolder&) = delete;
  THolder& operator=(const THolder&) = delete;
};

// A started listener on port 0 with a recording handler.
struct TRunning {
  // Declared before Server so that it is destroyed after it: the handler stored in the server
  // points into this recorder.
  TRecorder Recorder;
  TIdHTTPServer Server;
  explicit TRunning(std::function<void(TIdHTTPResponseInfo&)> then = {},
                    std::function<void(TListenerLimits&)> limits = {}) {
    // Port, handler and limits are all set before SetActive(true), so the first connection already
    // meets them. If the start throws, the constructor throws too and the test fails there.
    Server.DefaultPort = 0;
    Server.OnCommandGet = Recorder.Handler(std::move(then));
    if (limits) limits(Server.Limits);
    Server.SetActive(true);
  }
  uint16_t Port() const { return Server.BoundPort(); }
};

// The length is computed from the body, so the request is well formed whatever the body:
// PostOf("abc") declares 3. Header lines in extra must bring their own line ends, since they are
// inserted as they stand.
std::string PostOf(const std::string& body, const std::string& extra = "") {
  return "POST /ipn HTTP/1.1\r\nHost: h\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// An empty Reply string means the connection must close without a byte, while nullopt leaves the
// bytes unchecked. In Texts, {""} expects one event with an empty text, and {} expects no event at
// all.
struct TWireRow {
  std::string Name;
  std::string Request;
  bool ShutdownWrite = false;
  std::optional<std::string> Reply;  // nullopt: not asserted
  std::vector<std::string> Texts;    // notification texts of the events raised
};

TEST(ListenerServer, RequestRowsEndToEnd) {
  const std::string form = "txn_id=1&payer=a%40b.example&item=Caf%C3%A9+x";
  const std::vector<TWireRow> rows = {
      {"form post: standard reply then EOF",
       PostOf(form, "Content-Type: application/x-www-form-urlencoded\r\n"),
       false,
       kStandard,
       {form}},
      {"get with a query", "GET /ipn?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", false, kStandard, {""}},
      {"head", "HEAD / HTTP/1.0\r\n\r\n", false, kStandard, {""}},
      {"two requests back to back: only the first", PostOf("abc") + PostOf("second"), false, kStandard, {"abc"}},
      {"keep-alive still gets Connection: close",
       "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
       false,
       kStandard,
       {""}},
      {"expect 100-continue gets no interim reply",
       PostOf("abc", "Expect: 100-continue\r\n"),
       false,
       kStandard,
       {"abc"}},
      {"delete: standard reply, no event", "DELETE / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, kStandard, {}},
      {"no blank: closed without a byte", "GET\r\n\r\n", false, "", {}},
      {"authorization bearer: closed without a byte", PostOf("abc", "Authorization: Bearer t\r\n"), false, "", {}},
      {"post read to the close", "POST / HTTP/1.1\r\n\r\nbody bytes", true, std::nullopt, {"body bytes"}},
      {"sender closes before the header block: closed", "GET / HTTP/1.1\r\nHost:", true, "", {}},
  };
  // One listener serves the whole table, so each row also shows that the row before it, even a
  // refused one, left the listener working.
  TRunning run;
  const auto started = std::chrono::steady_clock::now();
  std::size_t events = 0;
  for (const TWireRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TReceived got = Exchange(run.Port(), row.Request, row.ShutdownWrite);
    EXPECT_TRUE(got.Closed()) << static_cast<int>(got.End);
    if (row.Reply) {
      EXPECT_EQ(got.Bytes, *row.Reply);
    }
    // The running total locates the events of this row at the end of the list. After the first two
    // rows it is 2; the head row makes it 3, and its text is looked up at 3 - 1 + 0 = 2. The exact
    // size check below exposes an event raised by a row that expects none.
    events += row.Texts.size();
    ASSERT_TRUE(run.Recorder.WaitForCount(events, 2s));
    const auto seen = run.Recorder.Snapshot();
    ASSERT_EQ(seen.size(), events);
    for (std::size_t i = 0; i < row.Texts.size(); ++i) {
      EXPECT_EQ(seen[events - row.Texts.size() + i].Request.NotificationText, row.Texts[i]);
    }
  }
  const auto seen = run.Recorder.Snapshot();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].Context.Family, AF_INET);
  EXPECT_EQ(seen[0].Context.PeerIP, "127.0.0.1");
  EXPECT_NE(seen[0].Context.PeerPort, 0);
  // When the connection was accepted, for the records: after the start,
  // before the next connection's.
  EXPECT_GE(seen[0].Context.AcceptedAt, started);
  EXPECT_LE(seen[0].Context.AcceptedAt, seen[1].Context.AcceptedAt);
}

struct THandlerRow {
  std::string Name;
  std::function<void(TIdHTTPResponseInfo&)> Handler;
  std::string Reply;
};

TEST(ListenerServer, HandlerOutcomes) {
  // Stops after Content-Type because the rows differ from there on: a message adds a
  // Content-Length (4 for "boom") and a body, while an empty message or a thrown int has neither.
  const std::string head500 = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n";
  const std::vector<THandlerRow> rows = {
      {"failure with a message: 500 with body", [](TIdHTTPResponseInfo&) { throw std::runtime_error("boom"); },
       head500 + "Content-Length: 4\r\nServer: Indy/10.1.5\r\n\r\nboom"},
      {"failure with an empty message: 500, no body", [](TIdHTTPResponseInfo&) { throw std::runtime_error(""); },
       head500 + "Server: Indy/10.1.5\r\n\r\n"},
      {"failure of no std kind: 500, no body", [](TIdHTTPResponseInfo&) { throw 42; },
       head500 + "Server: Indy/10.1.5\r\n\r\n"},
      {"socket error: closed without a byte",
       [](TIdHTTPResponseInfo&) { throw EIdSocketError("Socket Error # 10054"); }, ""},
      {"handler content text", [](TIdHTTPResponseInfo& r) { r.ContentText = "hi"; },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 2\r\nServer: Indy/10.1.5\r\n\r\nhi"},
  };
  for (const THandlerRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // The handler is fixed when the listener starts, so each row gets a listener of its own.
    TRunning run(row.Handler);
    // Both requests expect identical bytes: a HEAD gets the body as well, as in the "boom" and
    // "hi" rows. The second request also shows that an exception thrown by the handler did not
    // stop the listener from serving.
    for (const std::string& request : {PostOf("x=1"), std::string("HEAD / HTTP/1.1\r\n\r\n")}) {
      const TReceived got = Exchange(run.Port(), request);
      EXPECT_TRUE(got.Closed());
      EXPECT_EQ(got.Bytes, row.Reply);
    }
  }
}

// Waits until the server has counted `want` requests abandoned for `reason`.
bool WaitForAbandoned(const TIdHTTPServer& server, TAbandonReason reason, std::uint64_t want) {
  const auto until = Clock::now() + Margin(5s);
  while (server.Abandoned(reason) < want) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Ends the connection with a reset instead of an orderly close.
void Reset(TLoopbackClient& client) {
  // Linger switched on with a time of zero makes the close drop the connection with a reset. It
  // has to be set before Close, which gives up the descriptor.
  const linger abort{1, 0};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.Close();
}

// Unless ResetAfter is set, the expected reply follows from Reason: None means the standard reply,
// and other reasons mean a close without a byte.
struct TAbandonRow {
  std::string Name;
  std::string Request;
  bool ShutdownWrite = false;
  bool ResetAfter = false;                       // reset instead of reading the reply
  TAbandonReason Reason = TAbandonReason::None;  // None: served, nothing counted
};

TEST(ListenerServer, EachAbandonedRequestIsCountedByItsReason) {
  const std::vector<TAbandonRow> rows = {
      {"served: nothing counted", PostOf("x=1"), false, false, TAbandonReason::None},
      {"no blank in the request line", "GET\r\n\r\n", false, false, TAbandonReason::NoBlankInRequestLine},
      {"a line longer than the bound", std::string(kMaxLineBytes + 1, 'a'), false, false, TAbandonReason::LineTooLong},
      {"authorization other than basic", PostOf("abc", "Authorization: Bearer t\r\n"), false, false,
       TAbandonReason::NonBasicAuthorization},
      {"closed before the header block", "GET / HTTP/1.1\r\nHost:", true, false, TAbandonReason::ClosedBeforeHeaders},
      {"declared body over the body limit", PostOf(std::string(65, 'b')), false, false, TAbandonReason::BodyTooLarge},
      {"closed before the declared length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, false,
       TAbandonReason::BodyCutShort},
      {"body larger than the whole room", PostOf(std::string(40, 'r')), false, false, TAbandonReason::NoBodyRoom},
      {"handler's socket error", PostOf("socket"), false, false, TAbandonReason::HandlerSocketError},
      {"silent past the idle wait", "", false, false, TAbandonReason::TooSlow},
      {"reset by the sender", "GET / HTTP/1.1\r\n", false, true, TAbandonReason::ConnectionFailed},
  };
  TIdHTTPServer server;
  server.DefaultPort = 0;
  // The two bounds are chosen so that one body size trips each. The 65-byte body is over MaxBody
  // (64) and counts as BodyTooLarge although it would not fit the room either. The 40-byte body
  // passes MaxBody but exceeds the 32 bytes of room, giving NoBodyRoom. The other bodies are small
  // enough for both.
  server.Limits.Request.MaxBody = 64;
  server.Limits.MaxBodyBytesHeld = 32;
  // Kept short because the row that sends nothing has to sit through the whole wait before it is
  // closed.
  server.Limits.IdleWait = Margin(200ms);
  server.OnCommandGet = [](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&) {
    if (request.NotificationText == "socket") throw EIdSocketError("Socket Error # 10054");
  };
  server.SetActive(true);
  // Expected totals, indexed by the enum value. They build up over the rows because the server is
  // not restarted between them.
  std::vector<std::uint64_t> counted(kAbandonReasons, 0);
  for (const TAbandonRow& row : rows) {
    SCOPED_TRACE(row.Name);
    if (row.ResetAfter) {
      // The reset replaces reading a reply, so there is nothing to compare here; the counter alone
      // shows that the server noticed.
      TLoopbackClient client;
      ASSERT_TRUE(client.Connect(server.BoundPort()));
      ASSERT_TRUE(client.Send(row.Request));
      Reset(client);
    } else {
      const TReceived got = Exchange(server.BoundPort(), row.Request, row.ShutdownWrite);
      EXPECT_TRUE(got.Closed());
      EXPECT_EQ(got.Bytes, row.Reason == TAbandonReason::None ? kStandard : "");
    }
    if (row.Reason != TAbandonReason::None) {
      ++counted[static_cast<std::size_t>(row.Reason)];
      EXPECT_TRUE(WaitForAbandoned(server, row.Reason, counted[static_cast<std::size_t>(row.Reason)]));
    }
    // Compares the whole table after each row, not just the expected reason, so a request counted
    // twice or under a second reason is caught at the row that caused it.
    for (std::size_t at = 0; at < kAbandonReasons; ++at) {
      EXPECT_EQ(server.Abandoned(static_cast<TAbandonReason>(at)), counted[at]) << "reason " << at;
    }
  }
  server.SetActive(false);
}

TEST(ListenerServer, PortZeroBindsTheSameNumberOnBothFamilies) {
  TRunning run;
  ASSERT_TRUE(run.Server.Active());
  ASSERT_NE(run.Port(), 0);
  EXPECT_EQ(Exchange(run.Port(), "GET / HTTP/1.1\r\n\r\n").Bytes, kStandard);
  // The skip comes after the IPv4 checks, so those still run on a machine without IPv6.
  if (!test::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(run.Server.ListeningIPv6());
  EXPECT_TRUE(CanConnect(run.Port(), AF_INET6));
}

// With port 0 the system picks the IPv4 number and IPv6 must take the same
// one. Many numbers held on IPv6 alone (listening, as another program's
// socket would) make that number taken now and then; the listener then
// tries another pair instead of failing.
TEST(ListenerServer, PortZeroFindsANumberFreeOnBothFamilies) {
  if (!test::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // Held through pointers because THolder can be neither copied nor moved, which a growing vector
  // would require.
  std::vector<std::unique_ptr<THolder>> held;
  // One flag for each possible 16-bit port number, so any port can be used directly as an index.
  std::vector<bool> isHeld(65536, false);
  for (int i = 0; i < 500; ++i) {
    held.push_back(std::make_unique<THolder>(AF_INET6, true));
    ASSERT_NE(held.back()->Port, 0);
    isHeld[held.back()->Port] = true;
  }
  int collisions = 0;  // an IPv4 socket alone got a number held on IPv6
  for (int i = 0; i < 200; ++i) {
    {
      // A probe of the set-up itself: it asks the system for an IPv4 number as the listener would.
      // It closes at the end of the block, so its number is free again before the real sockets are
      // opened.
      THolder plain(AF_INET, true);
      ASSERT_NE(plain.Port, 0);
      if (isHeld[plain.Port]) ++collisions;
    }
    try {
      // Opens the socket pair without a server around it. A start that gave up on the first
      // collision would throw here and end the test with the number of the attempt.
      const TListeningSockets sockets(0, 4);
      ASSERT_GE(sockets.IPv6(), 0);
      EXPECT_FALSE(isHeld[sockets.Port()]);
    } catch (const std::exception& e) {
      FAIL() << "start " << i << ": " << e.what();
    }
  }
  // The set-up made the collision happen (about one bind in 14 here).
  EXPECT_GT(collisions, 0);
}

// The peer address must come out in IPv6 text form, and the family in the context must match.
TEST(ListenerServer, IPv6ClientIsServed) {
  if (!test::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TRunning run;
  ASSERT_TRUE(run.Server.ListeningIPv6());
  const TReceived got = Exchange(run.Port(), PostOf("v6=1"), false, AF_INET6);
  EXPECT_TRUE(got.Closed());
  EXPECT_EQ(got.Bytes, kStandard);
  ASSERT_TRUE(run.Recorder.WaitForCount(1));
  const auto seen = run.Recorder.Snapshot();
  EXPECT_EQ(seen[0].Request.NotificationText, "v6=1");
  EXPECT_EQ(seen[0].Context.Family, AF_INET6);
  EXPECT_EQ(seen[0].Context.PeerIP, "::1");
}

struct THeldRow {
  std::string Name;
  int Family;
  bool Reuse;
};

TEST(ListenerServer, BindFailsOnAPortHeldByAnotherListeningSocket) {
  const std::vector<THeldRow> rows = {
      {"IPv4 holder without SO_REUSEADDR", AF_INET, false},
      {"IPv4 holder with SO_REUSEADDR", AF_INET, true},
      {"IPv6-only holder: IPv4 bound first, then released", AF_INET6, true},
  };
  for (const THeldRow& row : rows) {
    SCOPED_TRACE(row.Name);
    if (row.Family == AF_INET6 && !test::HaveIPv6Loopback()) continue;
    // Declared outside the block so that the number survives the holder, which closes its socket
    // at the end of the block.
    uint16_t port;
    {
      THolder holder(row.Family, row.Reuse);
      ASSERT_NE(holder.Port, 0);
      port = holder.Port;
      TIdHTTPServer server;
      server.DefaultPort = port;
      // A start that wrongly succeeds is reported without leaving the test, so the state checks
      // below still run.
      try {
        server.SetActive(true);
        ADD_FAILURE() << "the start succeeded";
      } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_EQ(std::string(e.what()), kInUse);
      }
      // A failed start must leave the object as if it had not been started: inactive, with no
      // bound port.
      EXPECT_FALSE(server.Active());
      EXPECT_EQ(server.BoundPort(), 0);
      // Nothing of ours listens: the other family's port is free.
      if (row.Family == AF_INET6) {
        // The probe goes to the family the holder does not use, since a connection to the holder's
        // own family would reach the holder. For the IPv6 holder this shows that the IPv4 socket,
        // bound before the failure, was closed again.
        EXPECT_FALSE(CanConnect(port, AF_INET));
      } else if (test::HaveIPv6Loopback()) {
        EXPECT_FALSE(CanConnect(port, AF_INET6));
      }
    }
    // The holder gone, setting Active again retries the whole start.
    TIdHTTPServer server;
    // Now the number is given explicitly, so success proves that neither the holder nor the failed
    // start still occupies it.
    server.DefaultPort = port;
    EXPECT_NO_THROW(server.SetActive(true));
    EXPECT_EQ(server.BoundPort(), port);
  }
}

TEST(ListenerServer, RestartRightAfterStopBindsAgain) {
  TIdHTTPServer server;
  server.DefaultPort = 0;
  server.SetActive(true);
  const uint16_t port = server.BoundPort();
  // Connections the listener closed first leave the port in TIME_WAIT.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").Bytes, kStandard);
  }
  // Repeated over IPv6 so that both of the listener's sockets have to cope with leftover
  // connections when they bind again.
  if (test::HaveIPv6Loopback()) {
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n", false, AF_INET6).Bytes, kStandard);
  }
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  // Port 0 would let the system pick a fresh number and the test would prove nothing, so the
  // restart asks for the very port just given up.
  server.DefaultPort = port;
  ASSERT_NO_THROW(server.SetActive(true));
  EXPECT_EQ(server.BoundPort(), port);
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").Bytes, kStandard);
}

TEST(ListenerServer, PrivilegedPortGivesPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind any port (BindErrorText is tested in unit)";
  // Stays at 1024 if the file cannot be opened. Port 1 is refused only while the threshold is
  // above 1, hence the skip for 0 and 1.
  int firstUnprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> firstUnprivileged;
  if (firstUnprivileged <= 1) GTEST_SKIP() << "every port is unprivileged here";
  TIdHTTPServer server;
  server.DefaultPort = 1;
  try {
    server.SetActive(true);
    ADD_FAILURE() << "the start succeeded";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(std::string(e.what()), "Could not bind socket. Permission denied.");
  }
  EXPECT_FALSE(server.Active());
}

TEST(ListenerServer, StopWaitsForARunningHandlerWhoseReplyIsNotDelivered) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  // The handler takes mu, cv and the flags by reference. They are declared before run and so
  // outlive the server that calls it.
  TRunning run([&](TIdHTTPResponseInfo& reply) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    reply.ContentText = "too late";
  });
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect(run.Port()));
  ASSERT_TRUE(client.Send(PostOf("a=1")));
  {
    // Stopping before the handler has been entered would test a different case, so the stop waits
    // for this signal.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  // The stop runs on a thread of its own because it blocks until the handler returns, and the
  // handler is released further down by this thread.
  std::thread stopper([&] {
    run.Server.SetActive(false);
    stopped.store(true);
  });
  // The stop closed the connection: the client sees the end, and no byte.
  const TReceived early = client.ReadToEnd(3s);
  EXPECT_TRUE(early.Closed());
  EXPECT_EQ(early.Bytes, "");
  // Gives a stop that does not wait for the handler time to return and set the flag, which the
  // next check would then see.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stopped.load()) << "the stop did not wait for the handler";
  EXPECT_FALSE(CanConnect(run.Port())) << "still listening while stopping";
  {
    // The flag changes under the mutex the handler waits with; otherwise the notification could
    // fall between its check and its sleep and be lost.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(run.Server.Active());
}

TEST(ListenerServer, StopEndsReadingConnectionsPromptlyWithoutAnEvent) {
  TRunning run;
  // Three stages of reading: no byte sent, a header block left unfinished, and a body without a
  // Content-Length, which runs until the sender closes.
  TLoopbackClient silent, partial, toClose;
  ASSERT_TRUE(silent.Connect(run.Port()));
  ASSERT_TRUE(partial.Connect(run.Port()));
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: x"));
  ASSERT_TRUE(toClose.Connect(run.Port()));
  ASSERT_TRUE(toClose.Send("POST / HTTP/1.1\r\n\r\nread to the close"));
  std::this_thread::sleep_for(100ms);  // let the listener read what was sent
  const auto start = Clock::now();
  run.Server.SetActive(false);
  EXPECT_LT(Clock::now() - start, 2s);  // the default idle wait is 30 s
  EXPECT_TRUE(silent.ReadToEnd(1s).Closed());
  EXPECT_TRUE(partial.ReadToEnd(1s).Closed());
  // The stop must not be mistaken for the sender's close: the body read so far is dropped, with
  // neither an event nor a reply.
  const TReceived got = toClose.ReadToEnd(1s);
  EXPECT_TRUE(got.Closed());
  EXPECT_EQ(got.Bytes, "");
  EXPECT_TRUE(run.Recorder.Snapshot().empty());
  // Read without polling, as SetActive(false) has returned by now and the counts must be complete.
  EXPECT_EQ(run.Server.Abandoned(TAbandonReason::Stopped), 3u);
}

TEST(ListenerServer, ConnectionCapClosesTheOneBeyondAtOnce) {
  TRunning run({}, [](TListenerLimits& l) { l.MaxConnections = 4; });
  // These four send nothing, yet they count towards the cap from the moment they are accepted.
  std::vector<TLoopbackClient> held(4);
  for (TLoopbackClient& c : held) ASSERT_TRUE(c.Connect(run.Port()));
  // Accepted in order: the fifth finds four open connections.
  const TReceived fifth = Exchange(run.Port(), "GET / HTTP/1.1\r\n\r\n", 3s);
  EXPECT_TRUE(fifth.Closed());
  EXPECT_EQ(fifth.Bytes, "");
  EXPECT_LT(fifth.Elapsed, 2s);
  for (TLoopbackClient& c : held) c.Close();
  // Once the others have left, a new request is served.
  bool served = false;
  // The listener notices the four closes in its own time, so early attempts may still be refused.
  // The pauses add up to about 2 s at most before the test gives up.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = Exchange(run.Port(), "GET / HTTP/1.1\r\n\r\n").Bytes == kStandard;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  // One event in total: neither the silent connections nor the refused attempts raised one.
  EXPECT_EQ(run.Recorder.Snapshot().size(), 1u);
}

TEST(ListenerServer, IdleWaitCutsASilentSender) {
  TRunning run({}, [](TListenerLimits& l) {
    // The deadline is far longer than the idle wait, so a close within 3 s can be put down to the
    // idle wait alone.
    l.IdleWait = 200ms;
    l.RequestDeadline = 10s;
  });
  // The second request has its headers complete and a body that runs to the close. Silence in the
  // middle of it must end in a drop, not be taken for the end of the body.
  for (const std::string& sent : {std::string(), std::string("POST / HTTP/1.1\r\n\r\nno close")}) {
    TLoopbackClient client;
    ASSERT_TRUE(client.Connect(run.Port()));
    ASSERT_TRUE(client.Send(sent));
    const TReceived got = client.ReadToEnd(5s);
    EXPECT_TRUE(got.Closed());
    EXPECT_EQ(got.Bytes, "");
    EXPECT_GE(got.Elapsed, 150ms);
    EXPECT_LT(got.Elapsed, 3s);
  }
  EXPECT_TRUE(run.Recorder.Snapshot().empty());
}

TEST(ListenerServer, RequestDeadlineCutsATricklingSender) {
  TRunning run({}, [](TListenerLimits& l) {
    // Bytes arriving every 50 ms keep the 200 ms idle wait from expiring, which leaves the 500 ms
    // deadline as the limit that can end this request.
    l.IdleWait = 200ms;
    l.RequestDeadline = 500ms;
  });
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect(run.Port()));
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nX-Slow: "));
  bool closed = false;
  while (!closed && Clock::now() - start < 5s) {
    // One byte every 50 ms: never idle for 200 ms.
    const TReceived got = client.ReadToEnd(50ms);
    closed = got.Closed() || !client.Send("a");
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(run.Recorder.Snapshot().empty());
}

TEST(ListenerServer, BodyLimitEndToEnd) {
  // The limit is inclusive: 8 bytes are served and 9 are refused. The last request declares no
  // length, so there the limit has to act on the bytes actually received.
  TRunning run({}, [](TListenerLimits& l) { l.Request.MaxBody = 8; });
  EXPECT_EQ(Exchange(run.Port(), PostOf("12345678")).Bytes, kStandard);
  const TReceived over = Exchange(run.Port(), PostOf("123456789"));
  EXPECT_TRUE(over.Closed());
  EXPECT_EQ(over.Bytes, "");
  const TReceived toClose = Exchange(run.Port(), "POST / HTTP/1.1\r\n\r\n123456789", true);
  EXPECT_TRUE(toClose.Closed());
  EXPECT_EQ(toClose.Bytes, "");
  ASSERT_TRUE(run.Recorder.WaitForCount(1));
  EXPECT_EQ(run.Recorder.Snapshot().size(), 1u);
}

// A started listener whose handler records every request and holds those
// whose body starts with "hold" until released.
struct TGatedRun {
  // Recorder, mutex, condition variable and flag come before Server because its handler uses them;
  // members are destroyed in reverse order, so the server goes first.
  TRecorder Recorder;
  std::mutex Mu;
  std::condition_variable Cv;
  bool Open = false;
  TIdHTTPServer Server;
  explicit TGatedRun(const std::function<void(TListenerLimits&)>& limits) {
    Server.DefaultPort = 0;
    limits(Server.Limits);
    Server.OnCommandGet = [this, record = Recorder.Handler()](TIdContext& c, TIdHTTPRequestInfo& rq,
                                                              TIdHTTPResponseInfo& rs) {
      const bool hold = rq.NotificationText.starts_with("hold");
      // Recorded before the wait, so WaitForCount tells a test that the handler has been reached
      // and its body is occupying room.
      record(c, rq, rs);
      if (!hold) return;
      std::unique_lock<std::mutex> lock(Mu);
      Cv.wait(lock, [&] { return Open; });
    };
    Server.SetActive(true);
  }
  // Release has to come first: the stop waits for running handlers, and one still held would block
  // it for good. This also covers a test that leaves early on a failed assertion.
  ~TGatedRun() {
    Release();
    Server.SetActive(false);
  }
  // Opens the gate for good: handlers entered later pass straight through, even with a body that
  // starts with "hold".
  void Release() {
    {
      std::lock_guard<std::mutex> lock(Mu);
      Open = true;
    }
    Cv.notify_all();
  }
  uint16_t Port() const { return Server.BoundPort(); }
};

TEST(ListenerServer, BodiesWaitForRoomUnderTheBoundOnBodyBytesHeld) {
  TGatedRun run([](TListenerLimits& l) {
    // MaxBody is set above the room so that the 101-byte body is turned away for lack of room and
    // not for its size. The held body is 4 + 56 = 60 bytes: 40 more make exactly 100 and fit,
    // whereas 60 more would make 120 and must wait.
    l.MaxBodyBytesHeld = 100;
    l.Request.MaxBody = 200;
    l.RequestDeadline = 10s;
  });
  // 60 bytes held by a running handler.
  TLoopbackClient held;
  ASSERT_TRUE(held.Connect(run.Port()));
  ASSERT_TRUE(held.Send(PostOf("hold" + std::string(56, 'h'))));
  ASSERT_TRUE(run.Recorder.WaitForCount(1));
  // 40 more fit beside it: served at once.
  EXPECT_EQ(Exchange(run.Port(), PostOf(std::string(40, 'f'))).Bytes, kStandard);
  // 60 more would pass the bound: the body waits, unread and unanswered.
  TLoopbackClient waiting;
  ASSERT_TRUE(waiting.Connect(run.Port()));
  ASSERT_TRUE(waiting.Send(PostOf(std::string(60, 'w'))));
  const TReceived early = waiting.ReadToEnd(300ms);
  EXPECT_EQ(early.End, test::TEnd::Timeout);
  EXPECT_EQ(early.Bytes, "");
  // Two events so far, the held body and the 40-byte one; the waiting body must not have raised
  // its own yet.
  EXPECT_EQ(run.Recorder.Snapshot().size(), 2u);
  // A body larger than the whole bound could never fit: closed at once.
  const TReceived never = Exchange(run.Port(), PostOf(std::string(101, 'n')), 3s);
  EXPECT_TRUE(never.Closed());
  EXPECT_EQ(never.Bytes, "");
  EXPECT_LT(never.Elapsed, 2s);
  // The handler returns: its room goes to the waiting body, which is served.
  run.Release();
  EXPECT_EQ(held.ReadToEnd().Bytes, kStandard);
  EXPECT_EQ(waiting.ReadToEnd().Bytes, kStandard);
  ASSERT_TRUE(run.Recorder.WaitForCount(3));
  const auto events = run.Recorder.Snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Request.NotificationText, std::string(60, 'w'));
}

TEST(ListenerServer, ABodyWaitingForRoomPastTheRequestDeadlineIsDropped) {
  TGatedRun run([](TListenerLimits& l) {
    l.MaxBodyBytesHeld = 100;
    // Time spent waiting for room counts against the deadline. The held body takes 4 + 76 = 80
    // bytes, so the 30 of the second request would make 110 and wait until it is dropped.
    l.RequestDeadline = 600ms;
  });
  TLoopbackClient held;
  ASSERT_TRUE(held.Connect(run.Port()));
  ASSERT_TRUE(held.Send(PostOf("hold" + std::string(76, 'h'))));
  ASSERT_TRUE(run.Recorder.WaitForCount(1));
  const TReceived dropped = Exchange(run.Port(), PostOf(std::string(30, 'd')), 5s);
  EXPECT_TRUE(dropped.Closed());
  EXPECT_EQ(dropped.Bytes, "");
  EXPECT_GE(dropped.Elapsed, 400ms);
  EXPECT_EQ(run.Recorder.Snapshot().size(), 1u);
  run.Release();
  // The deadline does not cut off a handler already running: the first request is still answered
  // after being held while the second ran out of time.
  EXPECT_EQ(held.ReadToEnd().Bytes, kStandard);
  // The room is free again.
  EXPECT_EQ(Exchange(run.Port(), PostOf(std::string(90, 'a'))).Bytes, kStandard);
  EXPECT_EQ(run.Recorder.Snapshot().size(), 2u);
}

TEST(ListenerServer, StopEndsABodyWaitingForRoom) {
  // The 10 bytes of "hold012345" fill the room exactly, so even the single byte of the second body
  // has to wait.
  TGatedRun run([](TListenerLimits& l) { l.MaxBodyBytesHeld = 10; });
  TLoopbackClient held, waiting;
  ASSERT_TRUE(held.Connect(run.Port()));
  ASSERT_TRUE(held.Send(PostOf("hold012345")));
  ASSERT_TRUE(run.Recorder.WaitForCount(1));
  ASSERT_TRUE(waiting.Connect(run.Port()));
  ASSERT_TRUE(waiting.Send(PostOf("x")));
  std::this_thread::sleep_for(100ms);
  // On a thread of its own, because the stop cannot finish while the first handler is held. The
  // waiting body must end before that, which is why Release comes after the read.
  std::thread stopper([&] { run.Server.SetActive(false); });
  // The waiting body is closed unanswered at once (the default deadline is a minute).
  const TReceived got = waiting.ReadToEnd(3s);
  EXPECT_TRUE(got.Closed());
  EXPECT_EQ(got.Bytes, "");
  run.Release();
  stopper.join();
  EXPECT_EQ(run.Recorder.Snapshot().size(), 1u);
}

// Every open connection has a thread of its own: with more handlers held at
// once than spares wait (16), each connection beyond them gets a new thread,
// on both families, and the threads go back to waiting once released.
TEST(ListenerServer, HandlersHeldBeyondTheSparesLeaveAcceptingGoingOn) {
  constexpr int kHeld = 40;
  const bool v6 = test::HaveIPv6Loopback();
  // 48 connections with IPv6 and 40 without, well above the 16 spares in both cases.
  const int total = kHeld + (v6 ? 8 : 0);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  TIdHTTPServer server;
  server.DefaultPort = 0;
  // No handler returns until release is set, so running reaches total only if that many handlers
  // are active at once. The flag stays set, so the later "after" request is not held.
  server.OnCommandGet = [&](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& reply) {
    std::unique_lock<std::mutex> lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    reply.ContentText = "held " + request.NotificationText;
  };
  server.SetActive(true);
  const uint16_t port = server.BoundPort();
  std::vector<std::thread> clients;
  // Sized in advance so that each client thread writes an element of its own, with no lock and no
  // reallocation under it.
  std::vector<TReceived> got(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    clients.emplace_back([&, i] {
      const int family = i < kHeld ? AF_INET : AF_INET6;
      got[static_cast<std::size_t>(i)] = Exchange(port, PostOf(std::to_string(i)), false, family, Margin(20s));
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Deliberately not a fatal check: leaving here would skip the release and destroy joinable
    // threads, which ends the process.
    EXPECT_TRUE(cv.wait_for(lock, Margin(10s), [&] { return running == total; }))
        << running << " of " << total << " handlers running at once";
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < total; ++i) {
    // Compares the end of the reply with the text built from the request's own number, so a reply
    // sent to the wrong connection is noticed: request 7 must end in "held 7".
    const std::string& bytes = got[static_cast<std::size_t>(i)].Bytes;
    const std::string body = "held " + std::to_string(i);
    EXPECT_TRUE(bytes.size() >= body.size() && bytes.compare(bytes.size() - body.size(), body.size(), body) == 0)
        << "request " << i << ": " << bytes;
  }
  // The threads are back to waiting, and the next connection is served.
  EXPECT_EQ(Exchange(port, PostOf("after"), false, AF_INET, Margin(5s)).Bytes.substr(0, 15), "HTTP/1.1 200 OK");
  server.SetActive(false);
  EXPECT_FALSE(CanConnect(port));
}

// The names of this process's threads, from /proc.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(ListenerServer, ItsThreadsAreNamedForTheirJob) {
  std::mutex mu;
  std::string handlerThread;
  TRunning running([&](TIdHTTPResponseInfo&) {
    // Linux limits a thread name to 16 bytes including the terminator, so this buffer holds the
    // longest one.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    handlerThread = name;
  });
  EXPECT_EQ(Exchange(running.Port(), PostOf("a=1"), false, AF_INET, Margin(5s)).Bytes.substr(0, 15), "HTTP/1.1 200 OK");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handlerThread, "connection");
  }
  // Taken while the listener is still running, since its accepting thread has to exist to be
  // listed. The list covers the whole process, so the test looks for the name without expecting a
  // fixed set.
  const auto names = ThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "accept"), names.end());
}

// More clients than the spare threads, but with handlers that return at once. Only the totals are
// checked, because the order in which concurrent requests are recorded is not fixed.
TEST(ListenerServer, ManyConcurrentClients) {
  TRunning run;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      if (Exchange(run.Port(), PostOf("n=" + std::to_string(i))).Bytes == kStandard) ++ok;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_TRUE(run.Recorder.WaitForCount(32));
}

}  // namespace
}  // namespace merrowin::listener
