#include "net/TlsTrust.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "net/NetError.h"
#include "net/SocketErrors.h"
#include "net/Texts.h"
#include "net/Url.h"

namespace merrowin::net {
namespace {

// OpenSSL's own set-up, thread-safe and idempotent; a failure is tried again
// by the next connection.
void InitTlsLibrary() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    Raise(texts::kCouldNotLoadSslLibrary);
}

// The one place where a connection's TLS verification is set up: the peer's
// chain must verify against the trust (SSL_VERIFY_PEER, so a failed check
// fails the handshake), and its certificate must name `host`: the IPv4
// address for a dotted address, else the DNS name with no partial wildcards
// ("w*.example.com"). A name also goes out as SNI; an address does not.
bool SetUpVerification(SSL* ssl, const std::string& host) {
  if (host.empty()) return false;  // never verify against no name
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (IsIPv4Literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1 &&
         // SSL_set_tlsext_host_name, without its C cast
         SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) == 1;
}

}  // namespace

// The check after the handshake, beside its set-up: SSL_VERIFY_PEER has
// already failed a handshake whose chain or name does not verify.
bool TTlsTrust::PeerVerified(const SSL* ssl) {
  return SSL_get_verify_result(ssl) == X509_V_OK && SSL_get0_peer_certificate(ssl) != nullptr;
}

struct TTlsTrust::TImpl {
  std::string CAFile;
  std::mutex Mutex;
  SSL_CTX* Ctx = nullptr;  // built once under Mutex, then only read

  ~TImpl() { SSL_CTX_free(Ctx); }

  SSL_CTX* Context() {
    std::lock_guard lock(Mutex);
    if (Ctx != nullptr) return Ctx;
    InitTlsLibrary();
    ERR_clear_error();
    // The version-flexible client method: the library's default versions and
    // ciphers; no client certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) Raise(texts::kErrorCreatingSslContext);
    auto fail = [ctx](std::string_view message) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      Raise(message);
    };
    // OpenSSL 3 reports only a failure to set up its lookups here; a missing
    // bundle file or directory is not one (it verifies nothing later).
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) fail(texts::kCouldNotLoadSystemRoots);
    if (!CAFile.empty() && SSL_CTX_load_verify_locations(ctx, CAFile.c_str(), nullptr) != 1) {
      if (OutOfDescriptors()) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        RaiseErrno(EMFILE);
      }
      fail(texts::kCouldNotLoadRootCertificate);
    }
    // Nothing is resumed: no tickets, no session cache (and no session is
    // ever set on an SSL). A close without close_notify reads as an end of
    // data, like a plain TCP close.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Ctx = ctx;
    return Ctx;
  }
};

TTlsTrust::TTlsTrust(std::string caFile) : impl_(std::make_unique<TImpl>()) { impl_->CAFile = std::move(caFile); }
TTlsTrust::~TTlsTrust() = default;

std::shared_ptr<TTlsTrust> TTlsTrust::ForCAFile(const std::string& caFile) {
  struct TRegistry {
    std::mutex Mutex;
    std::map<std::string, std::shared_ptr<TTlsTrust>> Trusts;
  };
  // Never destroyed: its contexts stay valid until the process ends, after
  // OpenSSL's own exit handler.
  static auto* registry = new TRegistry;
  std::lock_guard lock(registry->Mutex);
  auto& t = registry->Trusts[caFile];
  if (!t) t = std::make_shared<TTlsTrust>(caFile);
  return t;
}

SSL* TTlsTrust::NewSsl(const std::string& host) {
  SSL_CTX* ctx = impl_->Context();
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) Raise(texts::kErrorCreatingSslContext);
  if (!SetUpVerification(ssl, host)) {
    SSL_free(ssl);
    ERR_clear_error();
    Raise(texts::kErrorConnectingWithSsl);
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

}  // namespace merrowin::net
