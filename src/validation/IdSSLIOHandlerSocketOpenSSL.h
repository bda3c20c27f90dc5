// The TLS handler `OpenSSL` (TIdSSLIOHandlerSocketOpenSSL): the validation
// client's connection layer. It holds the run's trust and the connection a
// reply asked to keep alive until the next form post (or its own
// destruction) closes it.
#pragma once

#include <memory>
#include <string>

namespace merrowin::net {
class TTlsTrust;          // TlsTrust.h
class TClientConnection;  // ClientConnection.h
}  // namespace merrowin::net

namespace merrowin::validation {

using net::TClientConnection;
using net::TTlsTrust;

class TIdSSLIOHandlerSocketOpenSSL {
 public:
  struct TSSLOptions {
    std::string CAFile;  // extra trusted roots (PEM), added to the system's
  };

  // `trust`: the run's trusted roots. When null, the first connection uses
  // TTlsTrust::ForCAFile(SSLOptions.CAFile), so the roots are still loaded
  // once per run; an explicit trust wins over SSLOptions.CAFile.
  explicit TIdSSLIOHandlerSocketOpenSSL(std::shared_ptr<TTlsTrust> trust = nullptr);
  ~TIdSSLIOHandlerSocketOpenSSL();  // closes a connection still open
  TIdSSLIOHandlerSocketOpenSSL(const TIdSSLIOHandlerSocketOpenSSL&) = delete;
  TIdSSLIOHandlerSocketOpenSSL& operator=(const TIdSSLIOHandlerSocketOpenSSL&) = delete;

  TSSLOptions SSLOptions;

  // Takes `model`'s settings: its SSL options and its trust.
  void CopySettingsFrom(const TIdSSLIOHandlerSocketOpenSSL& model);

  std::shared_ptr<TTlsTrust> Trust();  // the explicit one, else ForCAFile(SSLOptions.CAFile)

  bool Connected() const;
  void Close();  // closing notification (SSL_shutdown), then the socket

  // The connection itself, for TIdHTTP.
  TClientConnection& Connection();

 private:
  std::shared_ptr<TTlsTrust> trust_;
  std::unique_ptr<TClientConnection> conn_;
};

}  // namespace merrowin::validation
