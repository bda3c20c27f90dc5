/*
 * Pairs one connection with the trust it is opened against, forwarding state and closing to the
 * connection and looking the trust up when first asked for.
 */
#include "validation/IdSSLIOHandlerSocketOpenSSL.h"

#include "net/ClientConnection.h"
#include "net/TlsTrust.h"

namespace merrowin::validation {

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(std::shared_ptr<TTlsTrust> trust)
    : trust_(std::move(trust)), conn_(std::make_unique<TClientConnection>()) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() = default;

void TIdSSLIOHandlerSocketOpenSSL::CopySettingsFrom(const TIdSSLIOHandlerSocketOpenSSL& model) {
  SSLOptions = model.SSLOptions;
  // A null trust is copied as null, and Trust() then looks it up from the copied CAFile.
  trust_ = model.trust_;
}

std::shared_ptr<TTlsTrust> TIdSSLIOHandlerSocketOpenSSL::Trust() {
  // Once trust_ is set, changing CAFile has no effect here.
  if (!trust_) trust_ = TTlsTrust::ForCAFile(SSLOptions.CAFile);
  return trust_;
}

bool TIdSSLIOHandlerSocketOpenSSL::Connected() const { return conn_->IsOpen(); }
void TIdSSLIOHandlerSocketOpenSSL::Close() { conn_->Close(); }
TClientConnection& TIdSSLIOHandlerSocketOpenSSL::Connection() { return *conn_; }

}  // namespace merrowin::validation
