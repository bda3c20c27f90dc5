// Certificate verification against the system roots plus the CA file, and
// host-name verification.
#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace merrowin::validation::loopback {
namespace {

TEST(ClientTls, VerificationTable) {
  const auto& pki = TTestPki::Shared();
  const std::string sslError = "Error connecting with SSL.";
  const struct {
    const char* Name;
    const testsupport::TCredential& Credential;
    const char* Host;
    bool TrustTestCa;
    TPostResult Expected;
  } rows[] = {
      {"good", pki.Good(), "localhost", true, Answer("VERIFIED")},
      {"good, by IP address", pki.Good(), "127.0.0.1", true, Answer("VERIFIED")},
      {"good, but the CA file not given", pki.Good(), "localhost", false, Failure(sslError)},
      {"expired", pki.Expired(), "localhost", true, Failure(sslError)},
      {"wrong host", pki.WrongHost(), "localhost", true, Failure(sslError)},
      {"wrong host, by IP address", pki.WrongHost(), "127.0.0.1", true, Failure(sslError)},
      {"self-signed", pki.SelfSigned(), "localhost", true, Failure(sslError)},
      {"untrusted CA", pki.UntrustedLeaf(), "localhost", true, Failure(sslError)},
  };
  const auto systemOnly = TTlsTrust::ForCAFile("");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TTlsTestServer server(row.Credential, TServerScript::Replying(kVerifiedReply));
    EXPECT_EQ(PostOnce(server.Url(row.Host), {}, nullptr, row.TrustTestCa ? TestTrust() : systemOnly), row.Expected);
    ASSERT_TRUE(server.WaitForFinished(1));
    // A failed verification sends nothing of the request.
    if (!row.Expected.Ok) {
      EXPECT_EQ(server.Connections()[0].Received, "");
    }
  }
}

TEST(ClientTls, CaFileThroughSslOptions) {
  // No explicit trust: the handler takes the run's trust for SSLOptions.CAFile.
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  TIdSSLIOHandlerSocketOpenSSL handler;
  handler.SSLOptions.CAFile = CaFile();
  TIdHTTP client;
  client.SetIOHandler(&handler);
  EXPECT_EQ(PostWith(client, server.Url()), Answer("VERIFIED"));
  EXPECT_EQ(handler.Trust(), TTlsTrust::ForCAFile(CaFile()));  // one per run and file
  TIdSSLIOHandlerSocketOpenSSL other;
  other.SSLOptions.CAFile = CaFile();
  EXPECT_EQ(other.Trust(), handler.Trust());
}

TEST(ClientTls, CaFileWithSeveralCertificates) {
  testsupport::TTempDir dir;
  const auto& pki = TTestPki::Shared();
  const std::string path = dir.File("bundle.pem");
  testsupport::WriteTextFile(path, pki.UntrustedCa().CertPem + pki.Ca().CertPem);
  auto trust = std::make_shared<TTlsTrust>(path);
  for (const auto* cred : {&pki.Good(), &pki.UntrustedLeaf()}) {
    TTlsTestServer server(*cred, TServerScript::Replying(kVerifiedReply));
    EXPECT_EQ(PostOnce(server.Url(), {}, nullptr, trust), Answer("VERIFIED"));
  }
}

TEST(ClientTls, UnreadableCaFile) {
  testsupport::TTempDir dir;
  testsupport::WriteTextFile(dir.File("empty.pem"), "not a certificate\n");
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  for (const std::string& path : {dir.File("missing.pem"), dir.File("empty.pem")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(PostOnce(server.Url(), {}, nullptr, std::make_shared<TTlsTrust>(path)),
              Failure("Could not load the trusted root certificates."));
  }
}

TEST(ClientTls, AnEndpointThatClosesFirstSeesAnOrderlyEndNotAReset) {
  // The endpoint sends its close_notify right after the answer. A client
  // that closed with those bytes still unread would make its kernel answer
  // with a reset; every validation must end in close_notify and a FIN.
  constexpr std::size_t kPosts = 20;
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying(kVerifiedReply, TServerScript::TAfter::AwaitClientClose));
  for (std::size_t i = 0; i < kPosts; ++i) ASSERT_EQ(PostOnce(server.Url()), Answer("VERIFIED"));
  ASSERT_TRUE(server.WaitForFinished(kPosts));
  const auto records = server.Connections();
  for (std::size_t i = 0; i < kPosts; ++i) {
    EXPECT_TRUE(records[i].ClientClosed) << i;
    EXPECT_FALSE(records[i].EndedWithReset) << i;
  }
}

}  // namespace
}  // namespace merrowin::validation::loopback
