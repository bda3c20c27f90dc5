/*
 * Makes a self-signed CA and a server certificate signed by it, gives both back with their keys as
 * PEM text, and writes a certificate to disk on request. MakeAuthority checks the host, builds the
 * list of alternative names, makes two keys and calls MakeCert twice, the CA first because the
 * server certificate needs its name, key and key identifier. OpenSSL objects live in owning
 * pointers until their PEM text is copied out, and a failing step ends the whole run with a
 * reason.
 */
#include "postback/Authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>

#include "common/Posix.h"

namespace merrowin::postback {

namespace {

// One deleter for the four OpenSSL types, so that an early return frees whatever was made so far.
struct TFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree>;
using TCert = std::unique_ptr<X509, TFree>;
using TBio = std::unique_ptr<BIO, TFree>;

// A CA lasts ten years, the server certificate 397 days (what clients
// accept of a server certificate at most); both start an hour back, for
// clocks a little behind.
constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
constexpr long kBackdateSeconds = 3600;

// Parses the text only, with no name lookup; 16 bytes hold an IPv6 address, the larger of the two
// forms.
bool IsIp(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The narrow character set also protects the alternative name list, where a comma starts a new
// entry: "a,DNS:b" is refused here instead of becoming two names.
bool IsDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The context lets "hash" read the subject's key and "keyid" the issuer's identifier, so the
// public key must be set before this is called. X509_add_ext adds a copy, so the extension is
// freed here either way.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A random positive serial of 127 bits, as RFC 5280 asks of an issuer.
bool SetSerial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the number positive; setting the lowest bit of this byte keeps it
  // from being zero, so a first byte of 0x80 becomes 0x01.
  bytes[0] &= 0x7F;
  bytes[0] |= 0x01;
  const std::unique_ptr<BIGNUM, TFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

// A certificate for `key` named `commonName`; signed by issuerKey as
// issuerCert, or by itself when issuerCert is null.
TCert MakeCert(const std::string& commonName, const std::string& subjectAltName, long days, EVP_PKEY* key,
               X509* issuerCert, EVP_PKEY* issuerKey) {
  TCert cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  X509* issuer = issuerCert != nullptr ? issuerCert : x;
  X509_NAME* name = X509_get_subject_name(x);
  const auto* org = reinterpret_cast<const unsigned char*>("Merrowin");
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  const bool isCa = issuerCert == nullptr;
  // Version 2 is how X.509 writes v3, which extensions need. The chain stops at the first failure,
  // and its order matters: the issuer name is copied last because a CA is its own issuer, and its
  // subject must be filled in by then.
  bool ok = X509_set_version(x, 2) == 1 && SetSerial(x) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -kBackdateSeconds) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(days), 0, nullptr) != nullptr &&
            X509_set_pubkey(x, key) == 1 && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1;
  if (ok && isCa) {
    // With pathlen:0 the CA can sign server certificates but no further CA below it.
    ok = AddExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(x, issuer, NID_subject_key_identifier, "hash");
  } else if (ok) {
    // "keyid:always" fails unless the issuer has a subject key identifier, which is why the CA
    // branch adds one.
    ok = AddExt(x, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, issuer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(x, issuer, NID_ext_key_usage, "serverAuth") && AddExt(x, issuer, NID_subject_key_identifier, "hash") &&
         AddExt(x, issuer, NID_authority_key_identifier, "keyid:always") &&
         AddExt(x, issuer, NID_subject_alt_name, subjectAltName);
  }
  // Signing comes last, as the signature covers every field and extension set above. X509_sign
  // returns the signature's size, with 0 for failure.
  if (!ok || X509_sign(x, issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The data pointer belongs to the BIO, so the bytes are copied before the caller frees it. An
// empty result stands for failure.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string CertPem(X509* x) {
  const TBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return {};
  return BioText(bio.get());
}

// No cipher is passed, so the key's text is unencrypted.
std::string KeyPem(EVP_PKEY* k) {
  const TBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return BioText(bio.get());
}

}  // namespace

common::TResult<TMadeAuthority> MakeAuthority(std::string_view hostIn) {
  std::string host(hostIn);
  // "[::1]" becomes "::1", the form that both inet_pton and the "IP:" entry take.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool ip = IsIp(host);
  if (!ip && !IsDnsName(host)) return common::Fail("cannot make a certificate for the host \"" + host + "\"");

  // The host first, then the loopback names, each whole entry once.
  std::string san;
  for (const std::string& e : {(ip ? "IP:" : "DNS:") + host, std::string("DNS:localhost"), std::string("IP:127.0.0.1"),
                               std::string("IP:::1")}) {
    // Compares entry by entry, as a plain search would find "DNS:localhost" inside
    // "DNS:localhost.lan" and drop it. For the host "localhost" the second entry is skipped,
    // leaving three.
    bool seen = false;
    std::size_t start = 0;
    while (start <= san.size() && !san.empty()) {
      const std::size_t comma = san.find(',', start);
      const std::size_t end = comma == std::string::npos ? san.size() : comma;
      if (san.compare(start, end - start, e) == 0) seen = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (seen) continue;
    if (!san.empty()) san += ',';
    san += e;
  }

  const TKey caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")));
  const TKey serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")));
  if (!caKey || !serverKey) return common::Fail("cannot make a key for the postback endpoint's certificate");
  // The CA's key is passed twice, as the certified key and as the signing key; the null issuer
  // selects the CA extensions.
  const TCert ca = MakeCert("Merrowin postback CA", "", kCaDays, caKey.get(), nullptr, caKey.get());
  if (!ca) return common::Fail("cannot make the postback endpoint's certificate authority");
  const TCert server = MakeCert(host, san, kServerDays, serverKey.get(), ca.get(), caKey.get());
  if (!server) return common::Fail("cannot make the postback endpoint's certificate for \"" + host + "\"");

  // The order must follow the struct's fields: all four are strings, so a swap would still
  // compile.
  TMadeAuthority made{CertPem(ca.get()), KeyPem(caKey.get()), CertPem(server.get()), KeyPem(serverKey.get())};
  if (made.CaCertPem.empty() || made.CaKeyPem.empty() || made.ServerCertPem.empty() || made.ServerKeyPem.empty()) {
    return common::Fail("cannot write the postback endpoint's certificates as PEM");
  }
  return made;
}

common::TStatus WriteCaCertificate(const std::string& path, std::string_view pem) {
  // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link, so no other file
  // is truncated through it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail("cannot write " + path + ": " + common::ErrnoText(errno));
  // A file that was there keeps its mode through open(); make it 0600.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // `err` keeps the first failure. The descriptor is closed in every case, and an error from
  // close() counts when nothing failed before it, since a write may fail only then.
  if (err == 0) err = common::WriteAll(fd, pem);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return common::Fail("cannot write " + path + ": " + common::ErrnoText(err));
  return common::Done();
}

}  // namespace merrowin::postback
