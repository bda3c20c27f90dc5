/*
 * Generates throwaway certificates with OpenSSL: a CA that tests can trust, a good leaf under it,
 * and leaves that each fail validation in one way. MakeCert builds and signs from a TCertPlan, and
 * Pem turns the result into text, so no OpenSSL object outlives the constructor. Shared() does
 * this once per process. The file also holds the small helpers for writing files and for a
 * temporary directory.
 */
#include "support/TestPki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace merrowin::testsupport {
namespace {

// One deleter with an overload per type, so the same struct serves the three unique_ptr aliases.
struct TFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree>;
using TCert = std::unique_ptr<X509, TFree>;
using TBio = std::unique_ptr<BIO, TFree>;

// Turns OpenSSL's return codes into exceptions that name the step.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TTestPki: ") + what);
}

TKey NewKey() {
  // The argument after "EC" is a variadic curve name read as char*, hence the cast; the string is
  // not modified.
  TKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")));
  Check(k != nullptr, "key generation");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  // The context supplies the certificates that some values are computed from: "hash" takes the
  // subject's public key, so the key must be set before this is called.
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
}

// The plans below are filled in by position, so changing the field order changes their meaning
// without a compile error wherever the types still fit.
struct TCertPlan {
  std::string CommonName;
  std::string SubjectAltName;  // empty for a CA
  bool IsCa = false;
  long NotBeforeSeconds = -3600;  // relative to now
  long NotAfterSeconds = 7 * 24 * 3600;
};

// Makes a certificate for `key`; signed by issuerKey/issuerCert, or by
// itself when issuerCert is null.
TCert MakeCert(const TCertPlan& plan, EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey) {
  // Distinct serials keep certificates of one issuer apart. The increment comes first, so the
  // first certificate gets 1001.
  static std::atomic<long> serial{1000};
  TCert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  Check(X509_set_version(x, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial) == 1, "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(x), plan.NotBeforeSeconds) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(x), plan.NotAfterSeconds) != nullptr, "notAfter");
  Check(X509_set_pubkey(x, key) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Merrowin tests"),
                                   -1, -1, 0) == 1,
        "O");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(plan.CommonName.c_str()), -1, -1, 0) == 1,
        "CN");
  // A self-issued certificate uses its own subject as issuer, so the subject name has to be
  // complete by now.
  X509* issuer = issuerCert != nullptr ? issuerCert : x;
  Check(X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1, "issuer");
  // A CA may sign certificates and carries no host name; a leaf may act as a TLS server and
  // carries its names in the subjectAltName, where clients look for them.
  if (plan.IsCa) {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(x, issuer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuer, NID_ext_key_usage, "serverAuth");
    AddExt(x, issuer, NID_subject_alt_name, plan.SubjectAltName.c_str());
  }
  // Signed last, because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, so success is above zero rather than exactly 1.
  Check(X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data
  // The data belongs to the BIO and has no terminating zero, so it is copied by length while the
  // BIO lives.
  return std::string(data, static_cast<std::size_t>(n));
}

TCredential Pem(X509* cert, EVP_PKEY* key) {
  TCredential c;
  TBio b1(BIO_new(BIO_s_mem()));
  Check(b1 && PEM_write_bio_X509(b1.get(), cert) == 1, "PEM cert");
  c.CertPem = BioText(b1.get());
  TBio b2(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  Check(b2 && PEM_write_bio_PrivateKey(b2.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  c.KeyPem = BioText(b2.get());
  return c;
}

constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

TTestPki::TTestPki() {
  TKey caKey = NewKey();
  TCert caCert = MakeCert({"Merrowin Test CA", "", true, -3600, 30L * 24 * 3600}, caKey.get(), nullptr, nullptr);
  ca_ = Pem(caCert.get(), caKey.get());

  // Each leaf gets a fresh key, and its PEM holds the leaf alone, without the issuer's
  // certificate.
  auto leaf = [&](const TCertPlan& plan, X509* issuer, EVP_PKEY* issuerKey) {
    TKey k = NewKey();
    TCert c = MakeCert(plan, k.get(), issuer, issuerKey);
    return Pem(c.get(), k.get());
  };
  good_ = leaf({"localhost", kLocalNames, false, -3600, 7L * 24 * 3600}, caCert.get(), caKey.get());
  // Valid from 48 hours ago until 24 hours ago, so the dates are the sole fault: the names and the
  // issuer match those of good_.
  expired_ = leaf({"localhost", kLocalNames, false, -2L * 24 * 3600, -24L * 3600}, caCert.get(), caKey.get());
  // In date and signed by the test CA, but its name does not match localhost or 127.0.0.1.
  wrongHost_ = leaf({"other.invalid", "DNS:other.invalid", false, -3600, 7L * 24 * 3600}, caCert.get(), caKey.get());
  // Null issuer arguments make MakeCert sign it with its own key.
  selfSigned_ = leaf({"localhost", kLocalNames, false, -3600, 7L * 24 * 3600}, nullptr, nullptr);

  TKey otherKey = NewKey();
  TCert otherCa = MakeCert({"Untrusted Test CA", "", true, -3600, 30L * 24 * 3600}, otherKey.get(), nullptr, nullptr);
  untrustedCa_ = Pem(otherCa.get(), otherKey.get());
  // Right names and dates, but signed by a second CA, so a client that trusts just ca_ finds no
  // path to it.
  untrustedLeaf_ = leaf({"localhost", kLocalNames, false, -3600, 7L * 24 * 3600}, otherCa.get(), otherKey.get());
}

const TTestPki& TTestPki::Shared() {
  // Built on first use; C++ makes the initialisation of a local static thread-safe, so parallel
  // callers share one set.
  static const TTestPki pki;
  return pki;
}

// Writes the certificate without the CA's key, which is what a trust store needs.
void TTestPki::WriteCaPem(const std::string& path) const { WriteTextFile(path, ca_.CertPem); }

void WriteTextFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, because buffered bytes may reach the disk only here and a full disk
  // would show no sooner.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
  // so it needs a writable string, which then holds the real path.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/merrowin-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TTempDir::~TTempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor;
  // the result is ignored, so leftovers do not fail a test.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace merrowin::testsupport
