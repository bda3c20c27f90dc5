// The validation client `http1` (TIdHTTP): one HTTPS POST per form post on a
// fresh TLS connection through its TLS handler `OpenSSL`
// (IdSSLIOHandlerSocketOpenSSL.h), returning the reply body or failing with
// an EIdException whose what() is the message text.
//
// Built on POSIX sockets and OpenSSL 3 (libssl) called directly. The
// byte-level parts are pure functions in Url.h, HttpRequest.h,
// ReplyReader.h and Cookies.h; the socket and TLS in ClientConnection.h, the
// trusted roots and the certificate checks in TlsTrust.h; every bound in
// Limits.h.
//
// Cheap per call: a client and a handler may be created for every
// notification (CopySettingsFrom). What is expensive is shared for the run:
// the trusted roots (TTlsTrust, one SSL_CTX per CA file) and the cookie store
// (TCookieStore), both by std::shared_ptr.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/HeaderField.h"
#include "validation/IdException.h"
#include "validation/IdSSLIOHandlerSocketOpenSSL.h"
#include "validation/Limits.h"

namespace merrowin::validation {

class TCookieStore;  // one per run, shared by every client (Cookies.h)

class TIdHTTP {
 public:
  struct TIdHTTPRequest {
    std::string Accept = "text/html, */*";
    std::string UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    std::string ContentType;
    std::string AcceptEncoding;  // gains "identity" at the first post, kept after
  };
  // The reply record, refilled by every exchange (the final reply's).
  struct TIdHTTPResponse {
    std::string ResponseText;  // the status line, without its line end
    int ResponseCode = -1;
    std::vector<common::THeaderField> RawHeaders;
  };

  // `cookies` is the run's shared store (created at the first reply when
  // null); `limits` the bounds (tests shorten them).
  explicit TIdHTTP(std::shared_ptr<TCookieStore> cookies = nullptr, TClientLimits limits = {});
  ~TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;

  TIdHTTPRequest Request;
  TIdHTTPResponse Response;
  bool AllowCookies = true;
  int ConnectTimeout = 0;  // ms; 0: only TClientLimits::ConnectTimeout applies

  void SetReadTimeout(int ms);  // 0: only TClientLimits::ReadWait applies
  void SetIOHandler(TIdSSLIOHandlerSocketOpenSSL* handler);  // not owned

  // The per-call client's one recipe: takes every setting of `model` (the
  // request record, AllowCookies, the time-outs, the limits), shares its
  // cookie store, and gives the attached handler (or the client's own) the
  // settings of model's handler. The connection and the reply record stay
  // this client's own. `model` is only read, so many threads may copy it at
  // once. A new setting belongs here too.
  void CopySettingsFrom(const TIdHTTP& model);

  // Sends the parameter list as a form post to `url` (https only) and returns
  // the reply body; throws EIdException with the message text on every
  // failure. Runs on the caller's thread; one post at a time per client.
  std::string Post(const std::string& url, const std::vector<std::string>& params);

  const std::shared_ptr<TCookieStore>& Cookies() const { return cookies_; }

 private:
  TIdSSLIOHandlerSocketOpenSSL& Handler();  // the attached one, else the client's own

  std::shared_ptr<TCookieStore> cookies_;
  TClientLimits limits_;
  int readTimeout_ = 0;
  TIdSSLIOHandlerSocketOpenSSL* ioHandler_ = nullptr;
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> ownHandler_;  // used when none is attached
};

}  // namespace merrowin::validation
