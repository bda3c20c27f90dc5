/*
 * Turns PEM text into a server SSL_CTX and runs the accepting side of TLS over a non-blocking
 * socket. Each connection takes one SSL from the context and puts a socket BIO under it, whose
 * state carries the errno used in failure reasons. Handshake, Read and Write follow one pattern:
 * try the OpenSSL call and, when it cannot go on, give its error to WaitFor, which polls until the
 * deadline or turns the error into a reason. Handshake must succeed before Read or Write will run,
 * and a TLS error ends the connection for good.
 */
#include "net/TlsServer.h"

#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/Posix.h"

namespace merrowin::net {
namespace {

using common::Fail;

struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using TMemBio = std::unique_ptr<BIO, TBioFree>;

// The BIO reads the caller's bytes in place, so `pem` must outlive it. BIO_new_mem_buf takes an
// int and reads a negative length as "up to the NUL", hence the bound.
TMemBio MemoryBio(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return TMemBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The chain into `ctx`: the first certificate as the server's, the rest as
// its chain. False when there is none or one does not read.
bool UseChain(SSL_CTX* ctx, std::string_view chainPem) {
  TMemBio bio = MemoryBio(chainPem);
  if (!bio) return false;
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return false;
  const bool used = SSL_CTX_use_certificate(ctx, leaf) == 1;
  // The context holds its own reference by now, so this one goes whether or not the certificate
  // was accepted.
  X509_free(leaf);
  if (!used) return false;
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {  // owns it on success only
      X509_free(extra);
      return false;
    }
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  return true;
}

bool UseKey(SSL_CTX* ctx, std::string_view keyPem) {
  TMemBio bio = MemoryBio(keyPem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return false;
  const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return used && SSL_CTX_check_private_key(ctx) == 1;
}

std::string SystemReason(int err, std::string_view doing) { return std::string(doing) + ": " + common::ErrnoText(err); }

}  // namespace

common::TResult<std::shared_ptr<TTlsServerContext>> TTlsServerContext::FromPem(std::string_view chainPem,
                                                                               std::string_view keyPem) {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return Fail("the TLS library could not be set up");
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail("no TLS server context could be made");
  // From here the shared pointer owns `ctx`, so the failure returns below free it.
  std::shared_ptr<TTlsServerContext> out(new TTlsServerContext(ctx));
  // The same stance as the client's: nothing is resumed, and a close
  // without close_notify reads as an end of data.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Lets a retried write come from another address holding the same bytes, which OpenSSL otherwise
  // refuses as a bad write retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool chain = UseChain(ctx, chainPem);
  // The key comes second because UseKey checks it against the certificate already in the context.
  const bool key = chain && UseKey(ctx, keyPem);
  ERR_clear_error();
  if (!chain) return Fail("the certificate chain does not read as PEM certificates");
  if (!key) return Fail("the private key does not read as PEM or does not match the certificate");
  return out;
}

TTlsServerContext::~TTlsServerContext() { SSL_CTX_free(ctx_); }

SSL* TTlsServerContext::NewSsl() const { return SSL_new(ctx_); }

// A failure here leaves `ssl_` null and throws nothing; Handshake reports it, and the other calls
// refuse because `established_` stays false.
TTlsServerConnection::TTlsServerConnection(const TTlsServerContext& context, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bio_.Fd = fd;
  ssl_ = context.NewSsl();
  if (ssl_ == nullptr) return;
  BIO* bio = nullptr;
  try {
    bio = NewSocketBio(bio_);
  } catch (...) {
    bio = nullptr;  // the handshake reports it
  }
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, bio, bio);  // the SSL owns it now
  SSL_set_accept_state(ssl_);
}

TTlsServerConnection::~TTlsServerConnection() {
  SSL_free(ssl_);
  ERR_clear_error();
}

// Only a TLS error sets `failed_`, which stops later reads, writes and the close_notify; a timeout
// or a failed poll leaves it clear.
common::TStatus TTlsServerConnection::WaitFor(int sslError, TClock::time_point deadline, std::string_view doing) {
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    // Rounded up, so that 0.4 ms left polls for 1 ms and does not count as timed out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    if (left <= std::chrono::milliseconds::zero()) return Fail(std::string(doing) + ": timed out");
    // The event follows the error, not the caller: TLS may have to write during a read, or read
    // during a write.
    const int r = common::PollFor(bio_.Fd, sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
    if (r < 0) return Fail(SystemReason(errno, doing));
    if (r == 0) return Fail(std::string(doing) + ": timed out");
    return common::Done();
  }
  failed_ = true;
  ERR_clear_error();
  if (sslError == SSL_ERROR_SYSCALL && bio_.LastErrno != 0) return Fail(SystemReason(bio_.LastErrno, doing));
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN)
    return Fail(std::string(doing) + ": the peer closed the connection");
  return Fail(std::string(doing) + ": TLS failure");
}

common::TStatus TTlsServerConnection::Handshake(TClock::time_point deadline) {
  if (ssl_ == nullptr) return Fail("no TLS server connection could be made");
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry there would turn a
    // plain wait into a failure.
    ERR_clear_error();
    bio_.LastErrno = 0;
    const int r = SSL_accept(ssl_);
    if (r == 1) {
      established_ = true;
      return common::Done();
    }
    const auto waited = WaitFor(SSL_get_error(ssl_, r), deadline, "TLS handshake");
    if (!waited) return waited;
  }
}

common::TResult<std::size_t> TTlsServerConnection::Read(char* buf, std::size_t cap, TClock::time_point deadline) {
  if (!established_ || failed_) return Fail("TLS read: no connection");
  const int want = static_cast<int>(std::min<std::size_t>(cap, INT_MAX));
  for (;;) {
    const TTlsIo io = TlsRead(ssl_, bio_, buf, want);
    if (io.Result > 0) return static_cast<std::size_t>(io.Result);
    const int e = io.Error;
    // A close_notify and a bare end of the stream both count as the end of data. This must come
    // before WaitFor, which would set `failed_` and report them as errors.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && bio_.LastErrno == 0)) return std::size_t{0};
    const auto waited = WaitFor(e, deadline, "TLS read");
    if (!waited) return Fail(waited.Error());
  }
}

common::TStatus TTlsServerConnection::Write(std::string_view bytes, TClock::time_point deadline) {
  if (!established_ || failed_) return Fail("TLS write: no connection");
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    // After a wait `bytes` is unchanged, so the same data and length are offered again, as OpenSSL
    // requires of a retried write.
    const TTlsIo io = TlsWrite(ssl_, bio_, bytes.data(), chunk);
    if (io.Result > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(io.Result));
      continue;
    }
    const auto waited = WaitFor(io.Error, deadline, "TLS write");
    if (!waited) return waited;
  }
  return common::Done();
}

void TTlsServerConnection::Shutdown() {
  if (ssl_ == nullptr || !established_ || failed_) return;
  ERR_clear_error();
  // Called once, so it does not wait for the peer's close_notify. OpenSSL forbids the call after a
  // fatal error, hence the test of `failed_`.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace merrowin::net
