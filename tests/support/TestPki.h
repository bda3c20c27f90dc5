// Test certificates made at run time with the OpenSSL API, in memory (no
// private key is ever committed): a CA to trust, leaf certificates for
// "localhost" good, expired, for another host, self-signed and signed by a CA
// nobody trusts. Keys are EC P-256, signatures SHA-256. Qt-free.
#pragma once

#include <string>
#include <string_view>

namespace merrowin::testsupport {

// A certificate and its private key, both PEM.
struct TCredential {
  std::string CertPem;
  std::string KeyPem;
};

class TTestPki {
 public:
  TTestPki();  // generates everything (a few milliseconds)

  // One set for the whole test process (generated on first use, thread-safe).
  static const TTestPki& Shared();

  const TCredential& Ca() const { return ca_; }                  // "Merrowin Test CA": the one to trust
  const TCredential& Good() const { return good_; }              // SAN DNS:localhost, IP:127.0.0.1; valid now
  const TCredential& Expired() const { return expired_; }        // same names, expired yesterday
  const TCredential& WrongHost() const { return wrongHost_; }    // SAN DNS:other.invalid only
  const TCredential& SelfSigned() const { return selfSigned_; }  // localhost, signed by its own key
  const TCredential& UntrustedCa() const { return untrustedCa_; }
  const TCredential& UntrustedLeaf() const { return untrustedLeaf_; }  // localhost, by UntrustedCa

  // Writes the CA certificate (PEM) to `path`, for SSLOptions.CAFile / --ca-file.
  void WriteCaPem(const std::string& path) const;

 private:
  TCredential ca_, good_, expired_, wrongHost_, selfSigned_, untrustedCa_, untrustedLeaf_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its files.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteTextFile(const std::string& path, std::string_view bytes);

}  // namespace merrowin::testsupport
