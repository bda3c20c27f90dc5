// The pieces both TLS test servers (TlsTestServer.h and the robustness
// suite's hostile endpoint) are built from: their context, the raw first
// record, one whole request, and a sleep the stop cuts short. Qt-free.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "support/TestPki.h"

namespace merrowin::testsupport {

// Length of a whole HTTP request (head + Content-Length body) at the start of
// `data`, or 0 while it is incomplete.
std::size_t RequestLength(std::string_view data);

// A TLS server context holding `credential`; `who` names the caller in the
// error thrown when the credential does not load. The caller frees it.
SSL_CTX* NewServerContext(const TCredential& credential, const char* who);

// The client's first TLS record (its ClientHello), read raw from the TCP
// socket: the 5-byte header, whose last two bytes are the length, and the
// rest. Shorter when the client goes first.
std::string ReadTlsRecord(int fd);

// Reads one whole request (head + Content-Length body) into `got`, handing
// each SSL_read's bytes (at most one record) to `each`; false when the client
// closed or failed first.
bool ReadTlsRequest(SSL* ssl, std::string& got, const std::function<void(std::string_view)>& each = {});

// SSL_write uses write(): a client that has gone must not end the test
// process with SIGPIPE. Blocks it in the calling thread (and the threads it
// starts later).
void BlockSigPipe();

// A pipe whose one write wakes every Sleep at once, for good.
class TWakePipe {
 public:
  TWakePipe();
  ~TWakePipe();
  TWakePipe(const TWakePipe&) = delete;
  TWakePipe& operator=(const TWakePipe&) = delete;
  void Wake();
  // Sleeps for d; false at once (or as soon as it comes) after Wake.
  bool Sleep(std::chrono::milliseconds d) const;
  int Fd() const { return fds_[0]; }  // readable once woken

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace merrowin::testsupport
