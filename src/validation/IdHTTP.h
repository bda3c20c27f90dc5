// The validation client `http1` (TIdHTTP) and its TLS handler `OpenSSL`
// (TIdSSLIOHandlerSocketOpenSSL): one HTTPS POST per form post
// on a fresh TLS connection, returning the reply body or failing with an
// EIdException whose what() is the message text.
//
// Built on POSIX sockets and OpenSSL 3 (libssl) called directly. The
// byte-level parts are pure functions in Url.h, HttpRequest.h,
// ReplyReader.h and Cookies.h; the sockets and TLS are in TlsHandler.h.
//
// Cheap per call: a client and a handler may be created for every
// notification. What is expensive is shared for the run:
//  - the trusted roots: one TTlsTrust per CA file holds one SSL_CTX, built on
//    the first connection that uses it (system default paths plus the CA
//    file) and afterwards only read (SSL_new); every connection still gets a
//    fresh SSL with a full handshake (session cache off, no tickets, no
//    session ever set), so nothing is resumed;
//  - the cookie store (TCookieStore, Cookies.h), shared by std::shared_ptr.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "validation/ReplyReader.h"

namespace merrowin::validation {

// Every failure of a form post; what() is the message text shown to the user.
class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCookieStore;  // one per run, shared by every client (Cookies.h)
class TTlsConnection;  // one open TLS connection (TlsHandler.h)

// Bounds on the waits and sizes the client allows itself. Tests shorten them through the TIdHTTP constructor.
struct TClientLimits {
  // TCP connect plus TLS handshake; past it: "Socket Error # 10060\r\nConnection timed out.".
  std::chrono::milliseconds ConnectTimeout{15'000};
  // One wait for the socket after connecting; past it: "Read timed out."
  // while reading the reply, "Socket Error # 10060\r\nConnection timed out."
  // while sending the request (what Windows Sockets reports for a send time-out).
  std::chrono::milliseconds ReadWait{30'000};
  // The whole form post from its start; past it: "Read timed out." while
  // reading the reply, the connect time-out text while connecting or
  // sending.
  std::chrono::milliseconds ExchangeDeadline{60'000};
  // Reply body bytes (and chunked framing bytes); more: "Reply too large.".
  std::size_t MaxReply = std::size_t{1} << 20;
  // All status and header lines of one exchange; more: "Reply too large.".
  std::size_t MaxHeaderBytes = std::size_t{1} << 20;
};

// The trusted roots of a run: the system's default verify paths plus the
// certificates of an optional CA file (PEM, may hold several). Creating one
// loads nothing; the first connection that uses it initialises OpenSSL (once
// per process, std::call_once) and builds its SSL_CTX, which is then only
// read. A failed load ("Could not load the trusted root certificates.", "Error creating
// SSL context.") is tried again by the next connection.
class TTlsTrust {
 public:
  explicit TTlsTrust(std::string caFile = {});
  ~TTlsTrust();
  TTlsTrust(const TTlsTrust&) = delete;
  TTlsTrust& operator=(const TTlsTrust&) = delete;

  const std::string& CAFile() const;
  // Builds the context now instead of at the first connection; throws EIdException.
  void Load();

  // The run's trust for a CA file ("" for the system roots alone): the same
  // object for the same path for the rest of the process.
  static std::shared_ptr<TTlsTrust> ForCAFile(const std::string& caFile);

  struct TImpl;
  TImpl& Impl() const { return *impl_; }

 private:
  std::unique_ptr<TImpl> impl_;
};

// The TLS handler `OpenSSL`: the client's connection layer. It holds the
// connection a reply asked to keep alive until the next form post (or its
// own destruction) closes it.
class TIdSSLIOHandlerSocketOpenSSL {
 public:
  enum class TSSLMethod { sslvSSLv23 };  // version-flexible: TLS_client_method()
  enum class TSSLMode { sslmClient };
  struct TSSLOptions {
    TSSLMethod Method = TSSLMethod::sslvSSLv23;
    TSSLMode Mode = TSSLMode::sslmClient;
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
  // Connection settings copied in from the client when it is attached (and
  // Host/Port from the URL by each form post).
  std::string Host;
  int Port = 0;
  int ConnectTimeout = 0;
  int ReadTimeout = 0;

  void SetTrust(std::shared_ptr<TTlsTrust> trust);
  std::shared_ptr<TTlsTrust> Trust();  // the explicit one, else ForCAFile(SSLOptions.CAFile)

  bool Connected() const;
  void Close();  // closing notification (SSL_shutdown), then the socket

  // The connection itself, for TIdHTTP (TlsHandler.h).
  TTlsConnection& Connection();

 private:
  std::shared_ptr<TTlsTrust> trust_;
  std::unique_ptr<TTlsConnection> conn_;
};

class TIdHTTP {
 public:
  struct TIdHTTPRequest {
    std::string Accept = "text/html, */*";
    std::string UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    std::string ContentType;
    long long ContentLength = -1;  // set to the body's length by every post
    bool BasicAuthentication = false;
    std::string AcceptEncoding;  // gains "identity" at the first post, kept after
  };
  // The reply record, refilled by every exchange (the final reply's).
  struct TIdHTTPResponse {
    std::string ResponseText;  // the status line, without its line end
    int ResponseCode = -1;
    std::vector<THeaderField> RawHeaders;
  };

  // `cookies` is the run's shared store (created at the first reply when
  // null); `limits` the bounds (tests shorten them).
  explicit TIdHTTP(std::shared_ptr<TCookieStore> cookies = nullptr, TClientLimits limits = {});
  ~TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;

  TIdHTTPRequest Request;
  TIdHTTPResponse Response;
  bool HandleRedirects = false;  // redirects are never followed, whatever this says
  bool AllowCookies = true;
  int ConnectTimeout = 0;  // ms; 0: only TClientLimits::ConnectTimeout applies

  void SetReadTimeout(int ms);  // stored here and on the attached handler; 0: only the limits apply
  int ReadTimeout() const { return readTimeout_; }
  void SetIOHandler(TIdSSLIOHandlerSocketOpenSSL* handler);  // copies connection settings in; not owned
  TIdSSLIOHandlerSocketOpenSSL* IOHandler() const { return ioHandler_; }

  // Sends the parameter list as a form post to `url` (https only) and returns
  // the reply body; throws EIdException with the message text on every
  // failure. Runs on the caller's thread; one post at a time per client.
  std::string Post(const std::string& url, const std::vector<std::string>& params);

  const std::shared_ptr<TCookieStore>& Cookies() const { return cookies_; }
  const TClientLimits& Limits() const { return limits_; }

 private:
  std::shared_ptr<TCookieStore> cookies_;
  TClientLimits limits_;
  int readTimeout_ = 0;
  TIdSSLIOHandlerSocketOpenSSL* ioHandler_ = nullptr;
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> ownHandler_;  // used when none is attached
};

}  // namespace merrowin::validation
