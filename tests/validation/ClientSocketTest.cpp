// Socket failures and the client's own bounds, with the bounds shortened
// through the constructor.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Slack.h"
#include "support/LoopbackSocket.h"

namespace merrowin::validation::loopback {
namespace {

using namespace std::chrono_literals;
using TMode = TServerScript::TMode;

// A TCP socket bound on 127.0.0.1 (optionally listening with `backlog`).
struct TBoundSocket {
  int Fd = -1;
  int Port = 0;
  explicit TBoundSocket(int backlog = -1) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    EXPECT_EQ(::getsockname(Fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    Port = ntohs(sin.sin_port);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(Fd, backlog), 0);
    }
  }
  ~TBoundSocket() { ::close(Fd); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(Port) + "/cgi-bin/webscr"; }
};

TEST(ClientSocket, RefusedPort) {
  TBoundSocket notListening;  // bound, never listening: connecting is refused
  EXPECT_EQ(PostOnce(notListening.Url()), Failure("Socket Error # 10061\r\nConnection refused."));
  EXPECT_EQ(PostOnce("https://localhost:" + std::to_string(notListening.Port) + "/cgi-bin/webscr"),
            Failure("Socket Error # 10061\r\nConnection refused."));
}

TEST(ClientSocket, NameThatDoesNotResolve) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce("https://merrowin-test.invalid/cgi-bin/webscr"),
            Failure("Socket Error # 11001\r\nHost not found."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClientSocket, NeverAnsweringEndpointHitsTheConnectBound) {
  // TCP accepted, no ServerHello ever: the handshake is part of connecting.
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Doing(TMode::NeverAnswer));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(server.Url(), ShortConnect()), Failure("Socket Error # 10060\r\nConnection timed out."));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST(ClientSocket, TcpConnectThatNeverCompletesHitsTheConnectBound) {
  // A listening socket whose accept queue is full drops further SYNs, so the
  // next connect neither succeeds nor fails on its own.
  TBoundSocket full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(testsupport::ConnectNonBlocking(static_cast<std::uint16_t>(full.Port)));
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(full.Url(), ShortConnect()), Failure("Socket Error # 10060\r\nConnection timed out."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int fd : fillers) ::close(fd);
}

TEST(ClientSocket, StalledReplyHitsTheReadWait) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nVERI",
                                                TServerScript::TAfter::Stall));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(server.Url(), ShortRead()), Failure("Read timed out."));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST(ClientSocket, NoReplyAtAllHitsTheReadWait) {
  TServerScript s = TServerScript::Replying("", TServerScript::TAfter::Stall);
  TTlsTestServer server(TTestPki::Shared().Good(), s);
  EXPECT_EQ(PostOnce(server.Url(), ShortRead()), Failure("Read timed out."));
}

TEST(ClientSocket, TricklingReplyHitsTheExchangeDeadline) {
  // A byte every 50 ms keeps every single wait short; the whole exchange is bounded.
  TServerScript s = TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'x'));
  s.Trickle = 50ms;
  TTlsTestServer server(TTestPki::Shared().Good(), s);
  TClientLimits limits = ShortRead();
  // Well above a handshake under a sanitizer, well below the 10 s the reply takes.
  limits.ExchangeDeadline = 1500ms * kSanitizerSlack;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(server.Url(), limits), Failure("Read timed out."));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, limits.ExchangeDeadline - 10ms);
  EXPECT_LT(took, limits.ExchangeDeadline + 2500ms * kSanitizerSlack);
}

TEST(ClientSocket, ReadTimeoutSettingShortensTheWait) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\nx", TServerScript::TAfter::Stall));
  TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
  TIdHTTP client;
  client.SetIOHandler(&handler);
  client.SetReadTimeout(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostWith(client, server.Url()), Failure("Read timed out."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace merrowin::validation::loopback
