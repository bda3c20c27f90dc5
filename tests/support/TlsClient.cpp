/*
 * Makes one blocking TLS exchange over IPv4 loopback and reports how it went. The order is fixed:
 * load the CA file, connect the TCP socket, set the name to check, do the handshake, send the
 * request, then read to the end. A failure before the handshake returns the default result, so
 * Verify stays -1.
 */
#include "support/TlsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

namespace merrowin::testsupport {

namespace {

struct TFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};

}  // namespace

TTlsExchange TlsExchange(std::uint16_t port, const std::string& caFile, const std::string& host,
                         std::string_view request, int timeoutMs) {
  TTlsExchange out;
  const std::unique_ptr<SSL_CTX, TFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return out;
  }
  // With peer verification on, a bad chain or a name mismatch fails the handshake itself, so
  // Connected also means the certificate was accepted.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  // 2500 ms becomes 2 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  const std::unique_ptr<SSL, TFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  unsigned char probe[sizeof(in6_addr)] = {};
  const bool asIp = ::inet_pton(AF_INET, host.c_str(), probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), probe) == 1;
  if (asIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set1_host(ssl.get(), host.c_str());
  }
  out.Connected = SSL_connect(ssl.get()) == 1;
  // Read after a failed handshake too, so that the caller can learn why the certificate was
  // refused.
  out.Verify = SSL_get_verify_result(ssl.get());
  if (out.Connected) {
    std::string_view rest = request;
    while (!rest.empty()) {
      const int n = SSL_write(ssl.get(), rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buffer[4096];
    int n = 0;
    while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) out.Read.append(buffer, static_cast<std::size_t>(n));
    SSL_shutdown(ssl.get());
  }
  // The error queue belongs to the thread, so leftovers could mislead a later OpenSSL call there.
  ERR_clear_error();
  ::close(fd);
  return out;
}

}  // namespace merrowin::testsupport
