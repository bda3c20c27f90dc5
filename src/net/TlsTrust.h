// The trusted roots of a run and the TLS set-up that rests on them: the
// system's default verify paths plus the certificates of an optional CA file
// (PEM, may hold several), in one SSL_CTX that every connection's SSL is made
// from. Creating a trust loads nothing; the first connection that uses it
// initialises OpenSSL (once per process) and builds the context, which is
// then only read. A failed load is tried again by the next connection.
//
// Every connection still gets a fresh SSL with a full handshake (session
// cache off, no tickets, no session ever set), so nothing is resumed.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace merrowin::net {

class TTlsTrust {
 public:
  explicit TTlsTrust(std::string caFile = {});
  ~TTlsTrust();
  TTlsTrust(const TTlsTrust&) = delete;
  TTlsTrust& operator=(const TTlsTrust&) = delete;

  // The run's trust for a CA file ("" for the system roots alone): the same
  // object for the same path for the rest of the process.
  static std::shared_ptr<TTlsTrust> ForCAFile(const std::string& caFile);

  // A new client SSL for a connection to `host`, with the certificate and
  // host-name checks set up; the caller frees it (SSL_free). Builds the
  // context on first use. Throws ENetError: "Could not load SSL library.",
  // "Error creating SSL context.", "Could not load the system's trusted root
  // certificates.", "Could not load the trusted root certificates." (the CA
  // file), "Error connecting with SSL." (no host to verify against).
  SSL* NewSsl(const std::string& host);

  // After a completed handshake: the chain verified and the peer presented a
  // certificate.
  static bool PeerVerified(const SSL* ssl);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace merrowin::net
