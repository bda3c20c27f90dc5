/*
 * Connects OpenSSL to a non-blocking socket: SSL_read and SSL_write reach BioRead() and
 * BioWrite(), which work on the descriptor in the shared TSocketBioState. A call that would block
 * sets a retry flag, which SSL_get_error turns into a want-read or want-write result; other
 * failures leave their errno in the state. The state must stay alive while the BIO is in use.
 */
#include "net/SocketBio.h"

#include <sys/socket.h>

#include <cerrno>

#include <openssl/err.h>

#include "net/NetError.h"
#include "net/Texts.h"

namespace merrowin::net {
namespace {

int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<TSocketBioState*>(BIO_get_data(b));
  // A flag left from an earlier call would make a real failure look like one to retry.
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(st->Fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      // Saved at once, because later library calls may overwrite errno before the connection looks
      // at it.
      st->LastErrno = errno;
    }
    return -1;
  }
}

int BioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<TSocketBioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(st->Fd, data, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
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
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes 0 as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<TSocketBioState*>(BIO_get_data(b))->Eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  // Drops the link only; the descriptor is not closed here.
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* MakeMethod() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "merrowin socket");
  if (m != nullptr && BIO_meth_set_write(m, BioWrite) == 1 && BIO_meth_set_read(m, BioRead) == 1 &&
      BIO_meth_set_ctrl(m, BioCtrl) == 1 && BIO_meth_set_create(m, BioCreate) == 1 &&
      BIO_meth_set_destroy(m, BioDestroy) == 1)
    return m;
  BIO_meth_free(m);  // null is fine
  Raise(texts::kCouldNotLoadSslLibrary);
}

// Made once per process and kept for it. A failed attempt throws, which
// leaves the static unset, so the next call tries again.
const BIO_METHOD* Method() {
  static BIO_METHOD* const method = MakeMethod();
  return method;
}

}  // namespace

BIO* NewSocketBio(TSocketBioState& state) {
  BIO* bio = BIO_new(Method());
  if (bio != nullptr) BIO_set_data(bio, &state);
  return bio;
}

TTlsIo TlsRead(SSL* ssl, TSocketBioState& state, char* buf, int want) {
  ERR_clear_error();
  state.LastErrno = 0;
  TTlsIo io;
  io.Result = SSL_read(ssl, buf, want);
  // Must follow the call directly on the same thread, since it also looks at that thread's error
  // queue.
  if (io.Result <= 0) io.Error = SSL_get_error(ssl, io.Result);
  return io;
}

TTlsIo TlsWrite(SSL* ssl, TSocketBioState& state, const char* bytes, int size) {
  ERR_clear_error();
  state.LastErrno = 0;
  TTlsIo io;
  io.Result = SSL_write(ssl, bytes, size);
  if (io.Result <= 0) io.Error = SSL_get_error(ssl, io.Result);
  return io;
}

}  // namespace merrowin::net
