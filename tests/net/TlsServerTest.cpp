// The server side of TLS on loopback: a context from PEM in memory, a
// server handshake over an accepted socket answered by the project's own
// verifying client (TClientConnection with the test CA), and bytes both
// ways through the socket BIO.
#include "net/TlsServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Slack.h"
#include "net/ClientConnection.h"
#include "net/NetError.h"
#include "net/TlsTrust.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"

namespace merrowin::net {
namespace {

using namespace std::chrono_literals;
using testsupport::TTestPki;

// What the server side saw of one connection.
struct TServed {
  std::string Handshake;  // "" when it completed, else its failure
  std::string Received;
};

// Accepts one connection on `listenFd`, runs the server handshake and, when
// it completes, reads until "\n" and answers `reply`.
TServed ServeOne(int listenFd, const TTlsServerContext& context, const std::string& reply) {
  TServed served;
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return {"accept failed", {}};
  {
    TTlsServerConnection conn(context, fd);
    const auto deadline = TTlsServerConnection::TClock::now() + Margin(10s);
    const auto shaken = conn.Handshake(deadline);
    if (!shaken) {
      served.Handshake = shaken.Error();
    } else {
      char buf[256];
      while (served.Received.find('\n') == std::string::npos) {
        const auto n = conn.Read(buf, sizeof buf, deadline);
        if (!n || *n == 0) break;
        served.Received.append(buf, *n);
      }
      if (conn.Write(reply, deadline)) conn.Shutdown();
    }
  }
  ::close(fd);
  return served;
}

std::string CaFileFor(const testsupport::TTempDir& dir) {
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  return dir.File("ca.pem");
}

TEST(TlsServer, VerifyingClientCompletesTheHandshakeAndBytesGoBothWays) {
  const auto& pki = TTestPki::Shared();
  // The chain as a server sends it: the leaf, then the CA.
  const auto context = TTlsServerContext::FromPem(pki.Good().CertPem + pki.Ca().CertPem, pki.Good().KeyPem);
  ASSERT_TRUE(context) << context.Error();
  std::uint16_t port = 0;
  const int listenFd = testsupport::ListenOnLoopback(4, &port, "the TLS server test");
  TServed served;
  std::thread server([&] { served = ServeOne(listenFd, **context, std::string(40000, 'r') + "\n"); });

  testsupport::TTempDir dir;
  TTlsTrust trust(CaFileFor(dir));
  std::string answer;
  {
    TClientConnection client;
    const auto deadline = TClock::now() + Margin(10s);
    client.Open("localhost", port, trust, deadline);
    client.Write("hello over tls\n", deadline, Margin(10s));
    char buf[4096];
    for (std::size_t n; (n = client.Read(buf, sizeof buf, deadline, Margin(10s))) > 0;) answer.append(buf, n);
  }
  server.join();
  ::close(listenFd);
  EXPECT_EQ(served.Handshake, "");
  EXPECT_EQ(served.Received, "hello over tls\n");
  EXPECT_EQ(answer, std::string(40000, 'r') + "\n");  // more than one TLS record
}

// A client that does not trust the certificate fails its handshake, and the
// server's handshake fails with a reason instead of hanging.
TEST(TlsServer, UntrustingClientFailsAndTheServerSaysWhy) {
  const auto& pki = TTestPki::Shared();
  const auto context = TTlsServerContext::FromPem(pki.SelfSigned().CertPem, pki.SelfSigned().KeyPem);
  ASSERT_TRUE(context) << context.Error();
  std::uint16_t port = 0;
  const int listenFd = testsupport::ListenOnLoopback(4, &port, "the TLS server test");
  TServed served;
  std::thread server([&] { served = ServeOne(listenFd, **context, "never\n"); });

  testsupport::TTempDir dir;
  TTlsTrust trust(CaFileFor(dir));
  std::string failure;
  {
    TClientConnection client;
    try {
      client.Open("localhost", port, trust, TClock::now() + Margin(10s));
    } catch (const ENetError& e) {
      failure = e.what();
    }
  }
  server.join();
  ::close(listenFd);
  EXPECT_EQ(failure, "Error connecting with SSL.");
  EXPECT_TRUE(served.Handshake.starts_with("TLS handshake: ")) << served.Handshake;
  EXPECT_EQ(served.Received, "");
}

TEST(TlsServer, ContextRefusesWhatDoesNotMakeACredential) {
  const auto& pki = TTestPki::Shared();
  struct TRow {
    const char* Rule;
    std::string Chain;
    std::string Key;
    const char* Reason;
  };
  const std::string noChain = "the certificate chain does not read as PEM certificates";
  const std::string badKey = "the private key does not read as PEM or does not match the certificate";
  const TRow rows[] = {
      {"empty_chain", "", pki.Good().KeyPem, noChain.c_str()},
      {"chain_not_pem", "not a certificate", pki.Good().KeyPem, noChain.c_str()},
      {"key_given_as_chain", pki.Good().KeyPem, pki.Good().KeyPem, noChain.c_str()},
      {"empty_key", pki.Good().CertPem, "", badKey.c_str()},
      {"key_not_pem", pki.Good().CertPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       badKey.c_str()},
      {"key_of_another_certificate", pki.Good().CertPem, pki.Expired().KeyPem, badKey.c_str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Rule);
    const auto context = TTlsServerContext::FromPem(row.Chain, row.Key);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.Error(), row.Reason);
  }
}

}  // namespace
}  // namespace merrowin::net
