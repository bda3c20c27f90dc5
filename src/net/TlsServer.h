// The server side of TLS: a context made from a certificate chain and its
// private key given as PEM in memory (a certificate made at start needs no
// file), and one server connection over an accepted socket, which reads and
// writes through the same socket BIO as the client (SocketBio.h), so a write
// to a peer that has closed fails with EPIPE and never raises SIGPIPE.
//
// Failures return a common::TResult with the reason; nothing here throws
// for a failure of the peer. Every wait is a poll() bounded by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "common/Result.h"
#include "net/SocketBio.h"

namespace merrowin::net {

class TTlsServerContext {
 public:
  // `chainPem`: the server's certificate, then any intermediates, PEM;
  // `keyPem`: its private key, PEM (unencrypted). Fails when either does
  // not read or the key does not match the certificate.
  static common::TResult<std::shared_ptr<TTlsServerContext>> FromPem(std::string_view chainPem,
                                                                     std::string_view keyPem);
  ~TTlsServerContext();
  TTlsServerContext(const TTlsServerContext&) = delete;
  TTlsServerContext& operator=(const TTlsServerContext&) = delete;

  // A new server SSL (the caller frees it); null when one cannot be made.
  SSL* NewSsl() const;

 private:
  explicit TTlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TTlsServerConnection {
 public:
  using TClock = std::chrono::steady_clock;

  // Over a connected socket `fd`, which stays the caller's (never closed
  // here); the socket is made non-blocking. The context must outlive the
  // connection.
  TTlsServerConnection(const TTlsServerContext& context, int fd);
  ~TTlsServerConnection();
  TTlsServerConnection(const TTlsServerConnection&) = delete;
  TTlsServerConnection& operator=(const TTlsServerConnection&) = delete;

  // The server handshake, before `deadline`.
  common::TStatus Handshake(TClock::time_point deadline);
  // What the peer sent (up to `cap` bytes); 0 once the peer has closed.
  common::TResult<std::size_t> Read(char* buf, std::size_t cap, TClock::time_point deadline);
  // All of `bytes`, before `deadline`.
  common::TStatus Write(std::string_view bytes, TClock::time_point deadline);
  // Sends close_notify (after a completed handshake and no failure).
  void Shutdown();

 private:
  // Waits for what SSL_get_error asks for; a failure's reason otherwise.
  common::TStatus WaitFor(int sslError, TClock::time_point deadline, std::string_view doing);

  SSL* ssl_ = nullptr;
  TSocketBioState bio_;
  bool established_ = false;
  bool failed_ = false;
};

}  // namespace merrowin::net
