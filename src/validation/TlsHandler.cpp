/*
 * Opens, uses and closes a certificate-checked TLS connection over a non-blocking IPv4 socket.
 * Open resolves the host, connects, takes the shared SSL_CTX from the TTlsTrust and runs the
 * handshake; Write and Read then loop around SSL_write and SSL_read. OpenSSL reaches the socket
 * through a custom BIO whose callbacks set retry flags; SSL_get_error reports these as WANT_READ
 * or WANT_WRITE, and Wait polls until the socket is ready or the time is up. The BIO and the
 * connection share bio_, which carries the descriptor, the last errno and the end-of-data mark.
 */
#include "validation/TlsHandler.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "validation/Messages.h"
#include "validation/SocketErrors.h"
#include "validation/Url.h"

namespace merrowin::validation {
namespace {

[[noreturn]] void Raise(std::string_view message) { throw EIdException(std::string(message)); }

// ---- the send()/recv() BIO -------------------------------------------------

using TBioState = TTlsConnection::TBioState;

// May take fewer bytes than `len`; OpenSSL then calls again for the rest. MSG_NOSIGNAL turns a
// write to a closed peer into EPIPE instead of a SIGPIPE that could end the process.
int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<TBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(st->Fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      // Saved at once, because errno may have changed by the time SSL_write or SSL_read returns to
      // the connection.
      st->LastErrno = errno;
    }
    return -1;
  }
}

int BioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<TBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(st->Fd, data, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // No retry flag goes with the 0, so OpenSSL sees an end and not a wait; BIO_CTRL_EOF reports
      // this mark.
      st->Eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      st->LastErrno = errno;
    }
    return -1;
  }
}

long BioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    // Nothing is buffered here, so there is nothing to flush, but OpenSSL flushes during the
    // handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<TBioState*>(BIO_get_data(b))->Eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised. Its data
  // pointer is set later, by Open.
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  // Just the pointer is dropped: the state is a member of the connection, and Close closes the
  // descriptor itself.
  BIO_set_data(b, nullptr);
  return 1;
}

// ---- once per process ------------------------------------------------------

// Set up once per process; a failed set-up is tried again by the next
// validation. gReady publishes gBioMethod (release/acquire).
std::mutex gInitMutex;
std::atomic<bool> gReady{false};
BIO_METHOD* gBioMethod = nullptr;  // lives for the process

// Call with gInitMutex held. gBioMethod is set after every callback is in place, so a half-filled
// method is freed and never published.
bool InitLocked() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return false;
  if (gBioMethod != nullptr) return true;
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "merrowin socket");
  if (m != nullptr && BIO_meth_set_write(m, BioWrite) == 1 && BIO_meth_set_read(m, BioRead) == 1 &&
      BIO_meth_set_ctrl(m, BioCtrl) == 1 && BIO_meth_set_create(m, BioCreate) == 1 &&
      BIO_meth_set_destroy(m, BioDestroy) == 1) {
    gBioMethod = m;
    return true;
  }
  BIO_meth_free(m);  // null is fine
  return false;
}

}  // namespace

void InitTlsLibrary() {
  if (gReady.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gInitMutex);
  // Another thread may have finished the set-up while this one waited for the lock. Relaxed order
  // is enough here, as the mutex already orders the two.
  if (gReady.load(std::memory_order_relaxed)) return;
  if (!InitLocked()) Raise(messages::kCouldNotLoadSslLibrary);
  gReady.store(true, std::memory_order_release);
}

// ---- trust -----------------------------------------------------------------

struct TTlsTrust::TImpl {
  std::string CAFile;
  std::mutex Mutex;
  SSL_CTX* Ctx = nullptr;  // built once under Mutex, then only read

  ~TImpl() { SSL_CTX_free(Ctx); }

  // The lock is held through the whole build, so threads that come at the same time wait and share
  // one context. A throw leaves Ctx null, and the next call builds anew.
  SSL_CTX* Context() {
    std::lock_guard lock(Mutex);
    if (Ctx != nullptr) return Ctx;
    InitTlsLibrary();
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) Raise(messages::kErrorCreatingSslContext);
    // The system's trusted roots; a system without them simply verifies nothing.
    SSL_CTX_set_default_verify_paths(ctx);
    if (!CAFile.empty()) {
      ERR_clear_error();
      if (SSL_CTX_load_verify_locations(ctx, CAFile.c_str(), nullptr) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        Raise(messages::kCouldNotLoadRootCertificate);
      }
    }
    // Makes the handshake itself fail when the server's certificate does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Nothing is resumed: no tickets, no session cache (and no session is
    // ever set on an SSL). A close without close_notify reads as an end of
    // data, like a plain TCP close.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Lets a repeated SSL_write pass its bytes from another address, provided the contents are the
    // same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Ctx = ctx;
    return Ctx;
  }
};

TTlsTrust::TTlsTrust(std::string caFile) : impl_(std::make_unique<TImpl>()) { impl_->CAFile = std::move(caFile); }
TTlsTrust::~TTlsTrust() = default;
const std::string& TTlsTrust::CAFile() const { return impl_->CAFile; }
// Builds the context ahead of the first connection, so a CA file that cannot be loaded throws here
// and not in Open.
void TTlsTrust::Load() { impl_->Context(); }

std::shared_ptr<TTlsTrust> TTlsTrust::ForCAFile(const std::string& caFile) {
  struct TRegistry {
    std::mutex Mutex;
    std::map<std::string, std::shared_ptr<TTlsTrust>> Trusts;
  };
  // Never destroyed: its contexts stay valid until the process ends, after
  // OpenSSL's own exit handler.
  static auto* registry = new TRegistry;
  // Guards the map alone. Creating a TTlsTrust just stores the path; the files are read later
  // under that trust's own mutex, so a slow load does not hold up lookups.
  std::lock_guard lock(registry->Mutex);
  auto& t = registry->Trusts[caFile];
  if (!t) t = std::make_shared<TTlsTrust>(caFile);
  return t;
}

// ---- resolving -------------------------------------------------------------

unsigned int ResolveIPv4(const std::string& host) {
  if (host.empty()) RaiseSocketError(MapGaiError(EAI_NONAME, 0));
  in_addr a{};
  // Both ways of resolving return the address in network byte order, so Open stores it in sin_addr
  // unconverted.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) RaiseSocketError(MapGaiError(rc, errno));
  unsigned int addr = 0;
  bool found = false;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
      sockaddr_in sin{};
      std::memcpy(&sin, p->ai_addr, sizeof sin);
      addr = sin.sin_addr.s_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(res);
  if (!found) RaiseSocketError(MapGaiError(EAI_NODATA, 0));
  return addr;
}

// ---- the connection --------------------------------------------------------

TTlsConnection::TTlsConnection() = default;
TTlsConnection::~TTlsConnection() { Close(); }

bool TTlsConnection::Wait(TWaitFor what, TClock::time_point end) {
  for (;;) {
    const auto left = end - TClock::now();
    if (left <= TClock::duration::zero()) return false;
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until
    // `end`. The cap keeps a distant `end` within poll's int.
    const auto ms = std::min<std::chrono::milliseconds::rep>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX);
    pollfd p{fd_, static_cast<short>(what == TWaitFor::Read ? POLLIN : POLLOUT), 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r > 0) return true;  // ready, or an error / hang-up that the next call reports
    // After a timeout or EINTR the loop works out the remaining time afresh, so signals cannot
    // stretch the wait.
    if (r < 0 && errno != EINTR) RaiseErrno(errno);
  }
}

// `wait` starts anew at each call while `deadline` stays fixed: with 10 s of wait and 4 s to the
// deadline, the result is 4 s away.
TClock::time_point TTlsConnection::WaitEnd(TClock::time_point deadline, std::chrono::milliseconds wait) {
  return std::min(deadline, TClock::now() + wait);
}

void TTlsConnection::Open(const std::string& host, int port, TTlsTrust& trust, TClock::time_point deadline) {
  Close();
  bio_ = TBioState{};
  peerClosed_ = false;
  fatal_ = false;
  established_ = false;
  const std::string timedOut = SocketErrorText(kWsaTimedOut);

  try {
    const unsigned int addr = ResolveIPv4(host);
    // Non-blocking, so that connect, send and recv return at once and the waiting is left to Wait.
    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) RaiseErrno(errno);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    sin.sin_addr.s_addr = addr;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
      // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
      // and connect is not called again.
      if (errno != EINPROGRESS && errno != EINTR) RaiseErrno(errno);
      if (!Wait(TWaitFor::Write, deadline)) throw EIdException(timedOut);
      // Writable means that the attempt has ended, not that it succeeded; SO_ERROR tells which.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) RaiseErrno(errno);
      if (err != 0) RaiseErrno(err);
    }

    // The TLS library and the shared context come in here, after the TCP
    // connection has been opened.
    SSL_CTX* ctx = trust.Impl().Context();
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) Raise(messages::kErrorCreatingSslContext);
    // gBioMethod is set by now, because Context() runs InitTlsLibrary before it builds a context.
    BIO* bio = BIO_new(gBioMethod);
    if (bio == nullptr) Raise(messages::kErrorCreatingSslContext);
    bio_.Fd = fd_;
    // The BIO keeps the address of bio_, so this object must stay where it is while ssl_ lives.
    BIO_set_data(bio, &bio_);
    SSL_set_bio(ssl_, bio, bio);  // the SSL owns it now

    if (host.empty()) Raise(messages::kErrorConnectingWithSsl);  // never verify against no name
    bool paramsOk;
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only.
    if (IsIPv4Literal(host)) {
      paramsOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      paramsOk = SSL_set1_host(ssl_, host.c_str()) == 1 && 
                 // SSL_set_tlsext_host_name, without its C cast
                 SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char*>(host.c_str())) == 1;
    }
    if (!paramsOk) Raise(messages::kErrorConnectingWithSsl);
    SSL_set_connect_state(ssl_);

    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
      // WANT_READ look like a TLS failure.
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(e == SSL_ERROR_WANT_READ ? TWaitFor::Read : TWaitFor::Write, deadline))
          throw EIdException(timedOut);
        continue;
      }
      fatal_ = true;
      Raise(messages::kErrorConnectingWithSsl);  // verification failures included
    }
    // The verify result is also X509_V_OK when the peer sent no certificate, hence the second
    // test.
    if (SSL_get_verify_result(ssl_) != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) {
      fatal_ = true;
      Raise(messages::kErrorConnectingWithSsl);
    }
    established_ = true;
  } catch (...) {
    // Set before Close so that no close_notify is tried on an unfinished handshake. Close copes
    // with a failure at any step, as it tests ssl_ and fd_ separately.
    fatal_ = true;
    Close();
    ERR_clear_error();
    throw;
  }
}

void TTlsConnection::Write(std::string_view bytes, TClock::time_point deadline, std::chrono::milliseconds wait) {
  if (ssl_ == nullptr) RaiseErrno(ENOTCONN);
  // SSL_write has no defined result for zero bytes.
  if (bytes.empty()) return;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) Raise(messages::kReplyTooLarge);
  for (;;) {
    ERR_clear_error();
    bio_.LastErrno = 0;
    const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (r > 0) return;  // without partial writes SSL_write takes all or nothing
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      // Either direction can be needed, as TLS may have to read before it can go on writing. The
      // repeated call passes the same bytes, as OpenSSL requires.
      if (!Wait(e == SSL_ERROR_WANT_READ ? TWaitFor::Read : TWaitFor::Write, WaitEnd(deadline, wait))) {
        fatal_ = true;
        throw EIdException(SocketErrorText(kWsaTimedOut));
      }
      continue;
    }
    fatal_ = true;
    // Without a saved errno the failure is reported as EPIPE, a broken connection.
    if (e == SSL_ERROR_SYSCALL) RaiseErrno(bio_.LastErrno != 0 ? bio_.LastErrno : EPIPE);
    // A TLS failure after the handshake (a bad record, an alert): the TLS
    // text, the only one there is for TLS; socket failures keep theirs.
    Raise(messages::kErrorConnectingWithSsl);
  }
}

std::size_t TTlsConnection::Read(char* buf, std::size_t cap, TClock::time_point deadline,
                                 std::chrono::milliseconds wait) {
  // A connection that is not open reads as ended, whereas Write throws for it.
  if (ssl_ == nullptr || peerClosed_) return 0;
  const int want = static_cast<int>(std::min<std::size_t>(cap, INT32_MAX));
  for (;;) {
    ERR_clear_error();
    bio_.LastErrno = 0;
    const int r = SSL_read(ssl_, buf, want);
    if (r > 0) return static_cast<std::size_t>(r);
    const int e = SSL_get_error(ssl_, r);
    switch (e) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (!Wait(e == SSL_ERROR_WANT_READ ? TWaitFor::Read : TWaitFor::Write, WaitEnd(deadline, wait)))
          Raise(messages::kReadTimedOut);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        // fatal_ stays false after an orderly end, so Close still sends its own close_notify.
        peerClosed_ = true;
        return 0;
      case SSL_ERROR_SYSCALL:
        if (bio_.LastErrno != 0) {
          fatal_ = true;
          RaiseErrno(bio_.LastErrno);
        }
        fatal_ = true;  // a bare close: the end of the data
        peerClosed_ = true;
        return 0;
      default:
        fatal_ = true;
        Raise(messages::kErrorConnectingWithSsl);  // a TLS failure, as in Write
    }
  }
}

// Can be called repeatedly. The SSL goes before the descriptor, because close_notify is sent
// through the BIO on that socket. peerClosed_ is kept until the next Open.
void TTlsConnection::Close() {
  if (ssl_ != nullptr) {
    // SSL_shutdown must not be called before the handshake is done or after a fatal error.
    if (established_ && !fatal_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  established_ = false;
}

}  // namespace merrowin::validation
