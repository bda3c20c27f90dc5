/*
 * Checks that MakeAuthority produces a CA and a server certificate that a TLS client can use. The
 * PEM texts are first parsed and verified with OpenSSL directly, then the CA certificate is
 * written to a file, and last a test server presents the server certificate to clients that trust
 * that file. The made authority is therefore the one input to the verification, file and handshake
 * steps. Each step has its refusals tested too: bad hosts, an unwritable path, a wrong name and a
 * foreign CA.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "postback/Answer.h"
#include "postback/Authority.h"
#include "support/TestPki.h"
#include "support/TlsClient.h"
#include "support/TlsServerParts.h"
#include "support/TlsTestServer.h"

namespace merrowin::postback {
namespace {

// One deleter for the four OpenSSL types, chosen by overload. unique_ptr doesn't call it for a
// null pointer, so a failed parse needs no special case.
struct TFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// The memory BIO reads the string's bytes in place, so it is freed here while `pem` is still
// alive. Text that doesn't parse gives an empty pointer, which the caller has to check for.
std::unique_ptr<X509, TFree> ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, TFree> x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

std::unique_ptr<EVP_PKEY, TFree> ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, TFree> k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

// X509_verify_cert of the server certificate against the CA alone, for a
// TLS server.
int Verify(const TMadeAuthority& made) {
  // Returns X509_V_OK (0) or OpenSSL's error code, and -1 when a certificate doesn't parse, so
  // that a parse failure can't pass for a verified chain.
  const auto ca = ReadCert(made.CaCertPem);
  const auto leaf = ReadCert(made.ServerCertPem);
  if (!ca || !leaf) return -1;
  const std::unique_ptr<X509_STORE, TFree> store(X509_STORE_new());
  // The store takes its own reference, so `ca` still frees its own.
  X509_STORE_add_cert(store.get(), ca.get());
  // Declared after the store and the leaf, so it is destroyed before them. The context points to
  // both without owning them.
  const std::unique_ptr<X509_STORE_CTX, TFree> ctx(X509_STORE_CTX_new());
  // The null argument means that no intermediate certificates are supplied: the CA in the store
  // must have signed the server certificate itself.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  // With this purpose a chain also fails when its key usage or extended key usage rules out a TLS
  // server.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) return X509_STORE_CTX_get_error(ctx.get());
  return X509_V_OK;
}

TEST(Authority, SignsAServerCertificateForTheHostAndTheLoopbackNames) {
  const common::TResult<TMadeAuthority> made = MakeAuthority("merchant.example");
  ASSERT_TRUE(made.Ok()) << made.Error();
  EXPECT_EQ(Verify(*made), X509_V_OK);
  const auto leaf = ReadCert(made->ServerCertPem);
  ASSERT_TRUE(leaf);
  // A length of 0 makes OpenSSL measure the name itself. The result is 1 for a match, 0 for none
  // and negative for an error, so the tests compare with the exact number.
  EXPECT_EQ(X509_check_host(leaf.get(), "merchant.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "other.invalid", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.2", 0), 0);
  // ECDSA P-256 keys, each the pair of its certificate.
  const auto key = ReadKey(made->ServerKeyPem);
  const auto caKey = ReadKey(made->CaKeyPem);
  ASSERT_TRUE(key && caKey);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  EXPECT_EQ(X509_check_private_key(ReadCert(made->CaCertPem).get(), caKey.get()), 1);
  // The crossed pair must fail, which shows that the CA and the server have different keys.
  EXPECT_EQ(X509_check_private_key(leaf.get(), caKey.get()), 0);
  // The CA is a CA, the server certificate is not.
  EXPECT_EQ(X509_check_ca(ReadCert(made->CaCertPem).get()), 1);
  // X509_check_ca has several non-zero results. 1 means an X.509 v3 certificate whose basic
  // constraints mark it as a CA, and 0 means not a CA.
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
}

TEST(Authority, EachStartMakesItsOwnAuthority) {
  // Both use the same host, so the differences checked below can't come from the name.
  const auto a = MakeAuthority("localhost");
  const auto b = MakeAuthority("localhost");
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_NE(a->CaKeyPem, b->CaKeyPem);
  EXPECT_NE(a->CaCertPem, b->CaCertPem);
  // One's server certificate does not verify against the other's CA.
  TMadeAuthority crossed = *a;
  crossed.CaCertPem = b->CaCertPem;
  EXPECT_NE(Verify(crossed), X509_V_OK);
}

TEST(Authority, TakesAnAddressForTheHost) {
  // The list has IPv4, IPv6 with and without brackets, and the two loopback addresses, where the
  // host repeats a name the certificate carries anyway.
  for (const char* host : {"192.0.2.7", "2001:db8::5", "[2001:db8::5]", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const auto made = MakeAuthority(host);
    ASSERT_TRUE(made.Ok()) << made.Error();
    EXPECT_EQ(Verify(*made), X509_V_OK);
    std::string bare(host);
    // X509_check_ip_asc takes the address without brackets: "[2001:db8::5]" is 13 characters, and
    // the 11 from index 1 are "2001:db8::5".
    if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    const auto leaf = ReadCert(made->ServerCertPem);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), bare.c_str(), 0), 1);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  }
}

TEST(Authority, RefusesAHostItCannotName) {
  // In OpenSSL's text form of a subjectAltName a comma starts another entry, so
  // "a,DNS:evil.example" would read as two names. "[]" has brackets with no address between them.
  for (const char* host : {"", "a,DNS:evil.example", "a b", "host/path", "[]"}) {
    SCOPED_TRACE(host);
    const auto made = MakeAuthority(host);
    ASSERT_FALSE(made.Ok());
    EXPECT_NE(made.Error().find("cannot make a certificate for the host"), std::string::npos);
  }
}

TEST(AuthorityFile, IsTheCaCertificateReadableByItsOwnerOnly) {
  const auto made = MakeAuthority("localhost");
  ASSERT_TRUE(made.Ok());
  testsupport::TTempDir dir;
  const std::string path = dir.File("postback-ca.pem");
  // A file already there, readable by all, is rewritten and closed to others.
  testsupport::WriteTextFile(path, "old text that is longer than nothing");
  // Set explicitly because the umask may have narrowed the mode at creation. The mode given to
  // open() applies just to a new file, so an existing one must be closed to others in a separate
  // step.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const common::TStatus written = WriteCaCertificate(path, made->CaCertPem);
  ASSERT_TRUE(written.Ok()) << written.Error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), made->CaCertPem);
  // A PEM private key has "PRIVATE" in its header line, so this shows that no key was written
  // along with the certificate.
  EXPECT_EQ(text.str().find("PRIVATE"), std::string::npos);

  const common::TStatus nowhere = WriteCaCertificate(dir.File("no/such/dir/ca.pem"), made->CaCertPem);
  ASSERT_FALSE(nowhere.Ok());
  EXPECT_NE(nowhere.Error().find("No such file or directory"), std::string::npos) << nowhere.Error();
}

// The test TLS server with the made certificate, answering each request
// with the postback endpoint's reply.
testsupport::TTlsTestServer ServerWith(const TMadeAuthority& made) {
  return testsupport::TTlsTestServer({made.ServerCertPem, made.ServerKeyPem},
                                     testsupport::TServerScript::Replying(PostbackReplyBytes(true)));
}

// An OpenSSL client trusting only the CA file, verifying `host` (as an
// address when it reads as one), posting an empty body.
testsupport::TTlsExchange Handshake(std::uint16_t port, const std::string& caFile, const std::string& host) {
  return testsupport::TlsExchange(port, caFile, host,
                                  "POST /cgi-bin/webscr HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n");
}

TEST(AuthorityTls, AClientTrustingTheWrittenCaFileCompletesTheHandshake) {
  // Writing to a connection that the peer has closed raises SIGPIPE, which by default would end
  // the whole test program.
  testsupport::BlockSigPipe();
  const auto made = MakeAuthority("merchant.example");
  ASSERT_TRUE(made.Ok());
  testsupport::TTempDir dir;
  const std::string caFile = dir.File("ca.pem");
  ASSERT_TRUE(WriteCaCertificate(caFile, made->CaCertPem).Ok());
  const char* const hosts[] = {"merchant.example", "localhost", "127.0.0.1", "::1"};
  const testsupport::TTlsTestServer server = ServerWith(*made);
  // One server takes the four connections in turn, so its single certificate has to satisfy each
  // of these names.
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    const testsupport::TTlsExchange h = Handshake(server.Port(), caFile, host);
    EXPECT_TRUE(h.Connected);
    EXPECT_EQ(h.Verify, X509_V_OK);
    EXPECT_EQ(h.Read, PostbackReplyBytes(true));
  }
}

TEST(AuthorityTls, AClientRefusesItForAnotherHostOrWithoutTheCa) {
  testsupport::BlockSigPipe();
  const auto made = MakeAuthority("merchant.example");
  // Made for the same host, so it differs from the first in its CA and keys and not in the name.
  const auto other = MakeAuthority("merchant.example");
  ASSERT_TRUE(made.Ok() && other.Ok());
  testsupport::TTempDir dir;
  const std::string caFile = dir.File("ca.pem");
  const std::string otherCa = dir.File("other.pem");
  ASSERT_TRUE(WriteCaCertificate(caFile, made->CaCertPem).Ok());
  ASSERT_TRUE(WriteCaCertificate(otherCa, other->CaCertPem).Ok());
  const testsupport::TTlsTestServer server = ServerWith(*made);
  const testsupport::TTlsExchange wrongHost = Handshake(server.Port(), caFile, "other.invalid");
  EXPECT_FALSE(wrongHost.Connected);
  EXPECT_EQ(wrongHost.Verify, X509_V_ERR_HOSTNAME_MISMATCH);
  // "localhost" is in the certificate, so the name can't be the cause here. The error says that no
  // issuer was found, not that a signature failed: OpenSSL looks an issuer up by subject name and
  // key identifier, and the other CA doesn't fit.
  const testsupport::TTlsExchange wrongCa = Handshake(server.Port(), otherCa, "localhost");
  EXPECT_FALSE(wrongCa.Connected);
  EXPECT_EQ(wrongCa.Verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace merrowin::postback
