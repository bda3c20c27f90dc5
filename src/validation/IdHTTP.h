// The validation client `http1` (TIdHTTP): one HTTPS POST per form post on a
// fresh TLS connection through its TLS handler `OpenSSL`
// (IdSSLIOHandlerSocketOpenSSL.h), returning the reply body or failing with
// an EIdException whose what() is the message text.
//
// Built on POSIX sockets and OpenSSL 3 (libssl) called directly. The
// byte-level parts are pure functions in HttpRequest.h and Cookies.h, and
// in the connection layer (src/net) Url.h and ReplyReader.h; the socket and
// TLS in net/ClientConnection.h, the trusted roots and the certificate
// checks in net/TlsTrust.h; the bounds in net/Limits.h. The connection's
// failures (net::ENetError) leave Post as EIdException with the same text.
//
// Cheap per call: a client and a handler may be created for every
// notification (CopySettingsFrom). What is expensive is shared for the run:
// the trusted roots (TTlsTrust, one SSL_CTX per CA file) and the cookie store
// (TCookieStore), both by std::shared_ptr.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/HeaderField.h"
#include "net/Limits.h"
#include "validation/IdException.h"
#include "validation/IdSSLIOHandlerSocketOpenSSL.h"

namespace merrowin::net {
class TClientConnection;  // ClientConnection.h
struct TUrlParts;         // Url.h
}  // namespace merrowin::net

namespace merrowin::validation {

class TCookieStore;  // one per run, shared by every client (Cookies.h)

using net::TClientLimits;

// Every setting of a client, in one struct: the per-call client takes its
// model's whole (CopySettingsFrom), so a setting added here is copied
// without a list to keep.
struct TIdHTTPSettings {
  struct TIdHTTPRequest {
    std::string Accept = "text/html, */*";
    std::string UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    std::string ContentType;
    std::string AcceptEncoding;  // gains "identity" at the first post, kept after
  };
  TIdHTTPRequest Request;
  bool AllowCookies = true;
  // The bounds of every wait and size: the one knob of each (tests shorten them).
  TClientLimits Limits;
};

class TIdHTTP : public TIdHTTPSettings {
 public:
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

  TIdHTTPResponse Response;

  void SetIOHandler(TIdSSLIOHandlerSocketOpenSSL* handler);  // not owned

  // The per-call client's one recipe: takes `model`'s settings whole
  // (TIdHTTPSettings), shares its cookie store, and gives the attached
  // handler (or the client's own) the settings of model's handler. The
  // connection and the reply record stay this client's own. `model` is only
  // read, so many threads may copy it at once.
  void CopySettingsFrom(const TIdHTTP& model);

  // Sends the parameter list as a form post to `url` (https only) and returns
  // the reply body; throws EIdException with the message text on every
  // failure. Runs on the caller's thread; one post at a time per client.
  std::string Post(const std::string& url, const std::vector<std::string>& params);

  const std::shared_ptr<TCookieStore>& Cookies() const { return cookies_; }

 private:
  TIdSSLIOHandlerSocketOpenSSL& Handler();  // the attached one, else the client's own
  // The phases of a post: the request head for the URL, the exchange on the
  // connection, and the reply read into Response and the cookie store (the
  // body, or the failure's text thrown).
  std::string RequestHeadFor(const net::TUrlParts& url, std::size_t bodySize);
  std::string Exchange(const net::TUrlParts& url, std::string_view head, std::string_view body);
  struct TReplyRead {
    bool Success = false;   // the final reply's judgement
    bool KeepOpen = false;  // it asked to be kept alive and the peer has not closed
    std::string Body;
  };
  void ReadReply(net::TClientConnection& conn, const net::TUrlParts& url,
                 std::chrono::steady_clock::time_point deadline, TReplyRead& reply);

  std::shared_ptr<TCookieStore> cookies_;
  TIdSSLIOHandlerSocketOpenSSL* ioHandler_ = nullptr;
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> ownHandler_;  // used when none is attached
};

}  // namespace merrowin::validation
