// A small blocking TLS client for loopback tests of the servers Merrowin
// runs: connects to 127.0.0.1, trusts only a CA file, verifies a host name
// (or address), sends bytes and reads to the end. Qt-free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merrowin::testsupport {

struct TTlsExchange {
  bool Connected = false;  // the handshake completed and verified
  long Verify = -1;        // SSL_get_verify_result
  std::string Read;        // every byte read until the server closed
};

// `host` is checked against the certificate (as an address when it reads as
// one). Reads for at most `timeoutMs` in all.
TTlsExchange TlsExchange(std::uint16_t port, const std::string& caFile, const std::string& host,
                         std::string_view request, int timeoutMs = 5000);

}  // namespace merrowin::testsupport
