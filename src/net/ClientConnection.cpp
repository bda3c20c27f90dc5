#include "net/ClientConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/Posix.h"
#include "net/KeptLookUps.h"
#include "net/Limits.h"
#include "net/NetError.h"
#include "net/SocketAddress.h"
#include "net/SocketErrors.h"
#include "net/Texts.h"
#include "net/TlsTrust.h"

namespace merrowin::net {
namespace {

// ---- resolving -------------------------------------------------------------

// Whether a failed look-up failed for want of descriptors: its own errno
// (saved at once), or a probe made before it returned or after.
bool LookUpRanOutOfDescriptors(int savedErrno, bool outBefore) {
  return savedErrno == EMFILE || savedErrno == ENFILE || outBefore || OutOfDescriptors();
}

// The addresses to try for `host` and `port`: a literal as it is (no
// look-up, which would open files), else what the name's look-up gave a
// moment ago, else what getaddrinfo() gives of the families asked for, in its
// order (IPv4 only: the first address alone). Throws the socket error text
// (11001 "Host not found." for a name that does not resolve; "Too many open
// files." for a look-up that ran out of descriptors).
std::vector<TAddress> Resolve(const std::string& host, int port, TFamilies families) {
  if (host.empty()) RaiseSocketError(MapGaiError(EAI_NONAME, 0));
  if (auto literal = AddressOfLiteral(host, port, families)) return {*literal};
  if (auto kept = KeptLookUps().Find(host, families, port, TClock::now())) return std::move(*kept);

  addrinfo hints{};
  hints.ai_family = families == TFamilies::IPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const bool outBefore = OutOfDescriptors();
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  const int savedErrno = errno;
  if (rc != 0) {
    if (LookUpRanOutOfDescriptors(savedErrno, outBefore)) RaiseErrno(EMFILE);
    RaiseSocketError(MapGaiError(rc, savedErrno));
  }
  std::vector<TAddress> found;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_addr == nullptr) continue;
    if (p->ai_family != AF_INET && !(families == TFamilies::Any && p->ai_family == AF_INET6)) continue;
    if (auto a = AddressOf(p->ai_addr, p->ai_addrlen, port)) found.push_back(*a);
    if (families == TFamilies::IPv4 && !found.empty()) break;
  }
  freeaddrinfo(res);
  if (found.empty()) RaiseSocketError(MapGaiError(EAI_NODATA, 0));
  KeptLookUps().Keep(host, families, found, TClock::now());
  return found;
}

}  // namespace

// ---- the connection --------------------------------------------------------

TClientConnection::TClientConnection() = default;
TClientConnection::~TClientConnection() { Close(); }

bool TClientConnection::Wait(TWaitFor what, TClock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
  if (left <= std::chrono::milliseconds::zero()) return false;
  const int r = common::PollFor(fd_, what == TWaitFor::Read ? POLLIN : POLLOUT, left);
  if (r < 0) RaiseErrno(errno);
  return r > 0;  // ready, or an error / hang-up that the next call reports
}

TClock::time_point TClientConnection::WaitEnd(TClock::time_point deadline, std::chrono::milliseconds wait) {
  return std::min(deadline, TClock::now() + wait);
}

void TClientConnection::Connect(const std::string& host, int port, TClock::time_point deadline, TFamilies families) {
  Close();
  bio_ = TSocketBioState{};
  peerClosed_ = false;
  fatal_ = false;
  established_ = false;
  // A name may give an IPv6 and an IPv4 address while the peer listens on
  // one only: each is tried in turn until one connects; the last one's
  // failure is the connection's. The deadline ends them all.
  const std::vector<TAddress> addresses = Resolve(host, port, families);
  for (std::size_t i = 0;; ++i) {
    try {
      ConnectTo(addresses[i], deadline);
      return;
    } catch (const ENetError&) {
      if (i + 1 == addresses.size() || TClock::now() >= deadline) {
        KeptLookUps().Forget(host, families);  // the next connection looks the name up again
        throw;
      }
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
}

void TClientConnection::ConnectTo(const TAddress& addr, TClock::time_point deadline) {
  fd_ = ::socket(addr.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) RaiseErrno(errno);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr.Storage), addr.Length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) RaiseErrno(errno);
    if (!Wait(TWaitFor::Write, deadline)) throw ENetError(WinsockErrorText(kWsaTimedOut));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) RaiseErrno(errno);
    if (err != 0) RaiseErrno(err);
  }
}

void TClientConnection::OpenPlain(const std::string& host, int port, TClock::time_point deadline, TFamilies families) {
  try {
    Connect(host, port, deadline, families);
    established_ = true;
  } catch (...) {
    fatal_ = true;
    Close();
    throw;
  }
}

void TClientConnection::Open(const std::string& host, int port, TTlsTrust& trust, TClock::time_point deadline,
                             TFamilies families) {
  try {
    Connect(host, port, deadline, families);

    // The TLS library and the shared context come in here, after the TCP
    // connection has been opened.
    ssl_ = trust.NewSsl(host);
    ERR_clear_error();
    bio_.Fd = fd_;
    BIO* bio = NewSocketBio(bio_);
    if (bio == nullptr) Raise(texts::kErrorCreatingSslContext);
    SSL_set_bio(ssl_, bio, bio);  // the SSL owns it now

    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(e == SSL_ERROR_WANT_READ ? TWaitFor::Read : TWaitFor::Write, deadline))
          throw ENetError(WinsockErrorText(kWsaTimedOut));
        continue;
      }
      Raise(texts::kErrorConnectingWithSsl);  // verification failures included
    }
    if (!TTlsTrust::PeerVerified(ssl_)) Raise(texts::kErrorConnectingWithSsl);
    established_ = true;
  } catch (...) {
    fatal_ = true;
    Close();
    ERR_clear_error();
    throw;
  }
}

void TClientConnection::WritePlain(std::string_view bytes, TClock::time_point deadline,
                                   std::chrono::milliseconds wait) {
  bool waitRanOut = false;
  common::TWritten written;
  try {
    written = common::WriteFully(fd_, bytes, {true, 0}, [&] {
      waitRanOut = !Wait(TWaitFor::Write, WaitEnd(deadline, wait));
      return waitRanOut ? ETIMEDOUT : 0;
    });
  } catch (...) {
    fatal_ = true;  // the wait itself failed
    throw;
  }
  if (written.Error == 0) return;
  fatal_ = true;
  if (waitRanOut) throw ENetError(WinsockErrorText(kWsaTimedOut));
  RaiseErrno(written.Error);
}

std::size_t TClientConnection::ReadPlain(char* buf, std::size_t cap, TClock::time_point deadline,
                                         std::chrono::milliseconds wait) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      peerClosed_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fatal_ = true;
      RaiseErrno(errno);
    }
    if (!Wait(TWaitFor::Read, WaitEnd(deadline, wait))) Raise(texts::kReadTimedOut);
  }
}

void TClientConnection::Write(std::string_view bytes, TClock::time_point deadline, std::chrono::milliseconds wait) {
  if (fd_ < 0 || !established_) RaiseErrno(ENOTCONN);
  closeBy_ = deadline;
  if (bytes.empty()) return;
  if (ssl_ == nullptr) return WritePlain(bytes, deadline, wait);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) Raise(texts::kRequestTooLarge);
  for (;;) {
    const TTlsIo io = TlsWrite(ssl_, bio_, bytes.data(), static_cast<int>(bytes.size()));
    if (io.Result > 0) return;  // without partial writes SSL_write takes all or nothing
    const int e = io.Error;
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      if (!Wait(e == SSL_ERROR_WANT_READ ? TWaitFor::Read : TWaitFor::Write, WaitEnd(deadline, wait))) {
        fatal_ = true;
        throw ENetError(WinsockErrorText(kWsaTimedOut));
      }
      continue;
    }
    fatal_ = true;
    if (e == SSL_ERROR_SYSCALL) RaiseErrno(bio_.LastErrno != 0 ? bio_.LastErrno : EPIPE);
    // A TLS failure after the handshake (a bad record, an alert): the TLS
    // text, the only one there is for TLS; socket failures keep theirs.
    Raise(texts::kErrorConnectingWithSsl);
  }
}

std::size_t TClientConnection::Read(char* buf, std::size_t cap, TClock::time_point deadline,
                                    std::chrono::milliseconds wait) {
  if (fd_ < 0 || !established_ || peerClosed_) return 0;
  closeBy_ = deadline;
  if (ssl_ == nullptr) return ReadPlain(buf, cap, deadline, wait);
  const int want = static_cast<int>(std::min<std::size_t>(cap, INT32_MAX));
  for (;;) {
    const TTlsIo io = TlsRead(ssl_, bio_, buf, want);
    if (io.Result > 0) return static_cast<std::size_t>(io.Result);
    const int e = io.Error;
    switch (e) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (!Wait(e == SSL_ERROR_WANT_READ ? TWaitFor::Read : TWaitFor::Write, WaitEnd(deadline, wait)))
          Raise(texts::kReadTimedOut);
        continue;
      case SSL_ERROR_ZERO_RETURN:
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
        Raise(texts::kErrorConnectingWithSsl);  // a TLS failure, as in Write
    }
  }
}

void TClientConnection::FeedReply(TReplyReader& reader, TClock::time_point deadline, std::chrono::milliseconds wait) {
  char buf[kReadBufferBytes];
  const std::size_t n = Read(buf, sizeof buf, deadline, wait);
  if (n == 0)
    reader.FeedEof();
  else
    reader.Feed(std::string_view(buf, n));
}

void TClientConnection::Close() {
  const bool orderly = fd_ >= 0 && established_ && !fatal_;
  if (ssl_ != nullptr) {
    if (orderly) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // sends close_notify; the peer's own is read below
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    if (orderly) DrainBeforeClose();
    ::close(fd_);
    fd_ = -1;
  }
  established_ = false;
  closeBy_ = TClock::time_point::max();
}

void TClientConnection::DrainBeforeClose() noexcept {
  // The endpoint sees an orderly end (close_notify, then a FIN) and no reset.
  if (::shutdown(fd_, SHUT_WR) != 0) return;
  const auto end = std::min(closeBy_, TClock::now() + kCloseDrainWait);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return;
    if (n > 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
    if (left <= std::chrono::milliseconds::zero() || common::PollFor(fd_, POLLIN, left) <= 0) return;
  }
}

}  // namespace merrowin::net
