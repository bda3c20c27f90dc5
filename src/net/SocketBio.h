// The BIO through which a TLS connection reads and writes its non-blocking
// socket: recv() and send(MSG_NOSIGNAL), so a write to a connection the peer
// has closed fails with EPIPE instead of raising SIGPIPE. The client thus
// works whether or not the program ignores SIGPIPE, and touches no signal
// mask or handler itself.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace merrowin::net {

// What the BIO shares with its connection; owned by the connection, which
// outlives the BIO's use of it.
struct TSocketBioState {
  int Fd = -1;
  int LastErrno = 0;  // the errno of the last failing send() or recv(); 0: none
  bool Eof = false;   // recv() has seen the peer's close
};

// A new BIO over state.Fd, or null when it cannot be made. The state is not
// owned. Throws "Could not load SSL library." when the BIO's method cannot be
// set up (tried again by the next call).
BIO* NewSocketBio(TSocketBioState& state);

// One SSL_read or SSL_write of a connection over the socket BIO.
struct TTlsIo {
  int Result = 0;              // what the call returned: above 0, the bytes moved
  int Error = SSL_ERROR_NONE;  // SSL_get_error of a result of 0 or below
};

// The call with OpenSSL's error queue and state.LastErrno cleared first, so
// that the error and LastErrno speak of this call alone. What to wait for,
// and what a failure says, is the caller's.
TTlsIo TlsRead(SSL* ssl, TSocketBioState& state, char* buf, int want);
TTlsIo TlsWrite(SSL* ssl, TSocketBioState& state, const char* bytes, int size);

}  // namespace merrowin::net
