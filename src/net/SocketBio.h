// The BIO through which a TLS connection reads and writes its non-blocking
// socket: recv() and send(MSG_NOSIGNAL), so a write to a connection the peer
// has closed fails with EPIPE instead of raising SIGPIPE. The client thus
// works whether or not the program ignores SIGPIPE, and touches no signal
// mask or handler itself.
#pragma once

#include <openssl/bio.h>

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

}  // namespace merrowin::net
