// Socket failures and the client's own bounds, with the bounds shortened
// through the constructor.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "ClientFixture.h"
#include "Slack.h"
#include "net/KeptLookUps.h"
#include "net/NetError.h"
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

TEST(ClientSocket, ANameIsKeptOnceItConnectsAndForgottenWhenNoneOfItsAddressesDoes) {
  auto keptNow = [] {
    return net::KeptLookUps().Find("localhost", net::TFamilies::IPv4, 1, std::chrono::steady_clock::now()).has_value();
  };
  net::KeptLookUps().Forget("localhost", net::TFamilies::IPv4);
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  EXPECT_EQ(PostOnce(server.Url("localhost")), Answer("VERIFIED"));
  EXPECT_TRUE(keptNow());
  EXPECT_EQ(PostOnce(server.Url("localhost")), Answer("VERIFIED"));  // from what was kept
  // A refused connection to the kept address: the name is looked up anew
  // next time, so a changed address is never tried from memory twice.
  TBoundSocket notListening;
  EXPECT_EQ(PostOnce("https://localhost:" + std::to_string(notListening.Port) + "/cgi-bin/webscr"),
            Failure("Socket Error # 10061\r\nConnection refused."));
  EXPECT_FALSE(keptNow());
  // A name that does not resolve is not kept either.
  EXPECT_EQ(PostOnce("https://merrowin-test.invalid/cgi-bin/webscr"),
            Failure("Socket Error # 11001\r\nHost not found."));
  EXPECT_FALSE(
      net::KeptLookUps().Find("merrowin-test.invalid", net::TFamilies::IPv4, 1, std::chrono::steady_clock::now()));
}

TEST(ClientSocket, NameThatDoesNotResolve) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce("https://merrowin-test.invalid/cgi-bin/webscr"),
            Failure("Socket Error # 11001\r\nHost not found."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Margin(5s));
}

TEST(ClientSocket, NeverAnsweringEndpointHitsTheConnectBound) {
  // TCP accepted, no ServerHello ever: the handshake is part of connecting.
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Doing(TMode::NeverAnswer));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(server.Url(), ShortConnect()), Failure("Socket Error # 10060\r\nConnection timed out."));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, Margin(3s));
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST(ClientSocket, TcpConnectThatNeverCompletesHitsTheConnectBound) {
  // A listening socket whose accept queue is full drops further SYNs, so the
  // next connect neither succeeds nor fails on its own.
  TBoundSocket full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(testsupport::ConnectNonBlocking(static_cast<std::uint16_t>(full.Port)));
  std::this_thread::sleep_for(Margin(50ms));  // the fillers fill the accept queue
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(full.Url(), ShortConnect()), Failure("Socket Error # 10060\r\nConnection timed out."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Margin(3s));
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
  EXPECT_LT(took, Margin(3s));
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
  limits.ExchangeDeadline = Margin(1500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostOnce(server.Url(), limits), Failure("Read timed out."));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, limits.ExchangeDeadline - 10ms);
  EXPECT_LT(took, limits.ExchangeDeadline + Margin(2500ms));
}

TEST(ClientSocket, ReadWaitSettingShortensTheWait) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\nx", TServerScript::TAfter::Stall));
  TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
  TIdHTTP client;
  client.SetIOHandler(&handler);
  client.Limits.ReadWait = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PostWith(client, server.Url()), Failure("Read timed out."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Margin(3s));
}

// Runs `post` in a child process whose descriptors are all in use but
// `spare`, and returns its result's text.
std::string InChildOutOfDescriptors(int spare, const std::function<TPostResult()>& post) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    // UBSan checks a failure's type the first time it meets it through a
    // pipe of its own, which a child out of descriptors cannot open: let it
    // meet the types while some are left (the connection layer's, which the
    // client turns into its own, and the client's).
    try {
      throw net::ENetError("warm-up");
    } catch (const net::ENetError& e) {
      (void)e.what();
    }
    try {
      throw EIdException("warm-up");
    } catch (const EIdException& e) {
      (void)e.what();
    }
    const rlimit few{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int i = 0; i < spare && !held.empty(); ++i) {
      ::close(held.back());
      held.pop_back();
    }
    std::string text;
    try {
      text = post().Text;
    } catch (const std::exception& e) {
      text = std::string("unexpected failure: ") + e.what();
    }
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(ClientSocket, DescriptorsUsedUpAreNamedAsSuchNotAsAMissingHostOrTrustStore) {
  const std::string tooMany = "Socket Error # 10024\r\nToo many open files.";
  // The look-up of a name cannot open its files.
  const auto systemRoots = TTlsTrust::ForCAFile("");
  EXPECT_EQ(InChildOutOfDescriptors(0,
                                    [&] {
                                      return PostOnce("https://localhost:1/cgi-bin/webscr", {}, nullptr, systemRoots);
                                    }),
            tooMany);
  // One descriptor is left, for the socket: the trust store cannot be read.
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  const std::string caCopy = TestDir().File("ca-for-the-child.pem");
  testsupport::TTestPki::Shared().WriteCaPem(caCopy);
  EXPECT_EQ(InChildOutOfDescriptors(
                1, [&] { return PostOnce(server.Url("127.0.0.1"), {}, nullptr, TTlsTrust::ForCAFile(caCopy)); }),
            tooMany);
}

}  // namespace
}  // namespace merrowin::validation::loopback
