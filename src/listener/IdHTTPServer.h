// The notification listener: a plain-HTTP server that reads one request per
// connection, raises OnCommandGet for GET, HEAD and POST, writes the reply and
// closes the connection. One accepting thread per listening socket, one
// connection thread per open connection (a thread whose connection has
// closed may wait for a later one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/Defaults.h"
#include "common/HeaderField.h"
#include "listener/Limits.h"

namespace merrowin::net {
class TTlsServerContext;
}

namespace merrowin::listener {

// Raised by a request handler when a socket operation of its own failed: the
// listener then abandons the request instead of sending the failure reply.
class EIdSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start failed: binding or creating a listening socket. what() is the
// user-facing message text.
class EIdCouldNotBindSocket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EIdSocketCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why the listener abandoned a request (closed the connection without a
// byte of reply); None: it was not.
enum class TAbandonReason {
  None,
  ClosedBeforeHeaders,  // sender closed before the header block was complete
  EmptyRequestLine,
  NoBlankInRequestLine,
  LineTooLong,            // more than kMaxLineBytes before a LF
  TooManyHeaderLines,     // more than kMaxHeaderLines
  HeaderBlockTooLarge,    // more than MaxHeaderBytes in all
  BodyTooLarge,           // declared or received body over MaxBody
  BodyCutShort,           // sender closed before the declared Content-Length arrived
  NonBasicAuthorization,  // Authorization scheme other than Basic
  // From the connection rather than its bytes:
  Stopped,             // the listener stopped before the request was read
  TooSlow,             // no byte within IdleWait, or RequestDeadline passed
  ConnectionFailed,    // reading failed (the sender reset the connection)
  NoBodyRoom,          // the body found no room within RequestDeadline
  HandlerSocketError,  // the handler raised EIdSocketError
};
inline constexpr std::size_t kAbandonReasons = static_cast<std::size_t>(TAbandonReason::HandlerSocketError) + 1;

enum class THTTPCommandType { Head, Get, Post, Delete, Put, Trace, Options, Other };

// The connection that carried a request.
struct TIdContext {
  std::string PeerIP;  // textual address of the sender
  uint16_t PeerPort = 0;
  int Family = 0;                                      // AF_INET or AF_INET6
  std::chrono::steady_clock::time_point AcceptedAt{};  // when the connection was accepted
};

struct TIdHTTPRequestInfo {
  std::string RawHTTPCommand;  // the request line as read
  std::string Command;         // method, ASCII letters upper-cased
  THTTPCommandType CommandType = THTTPCommandType::Other;
  std::string Version;                           // text after the last blank of the request line
  std::string Target;                            // request target (may be empty)
  std::string Document;                          // path part of the target
  std::string QueryParams;                       // after the first '?'
  std::vector<common::THeaderField> RawHeaders;  // in order, continuation lines joined
  // The body exactly as received: the notification text.
  std::string NotificationText;

  // First header of that name (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// The reply. A handler may change its fields; the listener always closes the
// connection after the reply and always sends Connection "close" (KeepAlive is
// off). HeaderHasBeenWritten true makes the listener skip the status line and
// headers; a non-empty ContentText is still sent as the body.
struct TIdHTTPResponseInfo {
  int ResponseNo = 200;
  std::string ResponseText = "OK";
  std::string ContentType = "text/html";
  std::string ContentText;
  long long ContentLength = -1;  // -1: not set
  std::string ServerSoftware = "Indy/10.1.5";
  bool CloseConnection = true;
  bool HeaderHasBeenWritten = false;
};

using TIdHTTPCommandEvent = std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

class TIdHTTPServer {
 public:
  TIdHTTPServer();
  ~TIdHTTPServer();  // stops first; cannot throw
  TIdHTTPServer(const TIdHTTPServer&) = delete;
  TIdHTTPServer& operator=(const TIdHTTPServer&) = delete;

  // Settings, read when the listener starts (changes while active take
  // effect at the next start).
  uint16_t DefaultPort = common::kDefaultPort;  // 0: the system picks one number both families take
  int ListenQueue = 15;
  TListenerLimits Limits;
  TIdHTTPCommandEvent OnCommandGet;  // may stay empty: every request gets the standard reply
  // Set: every connection is TLS with this context (the handshake after the
  // accept, within the request's deadline); unset: plain HTTP.
  std::shared_ptr<const net::TTlsServerContext> Tls;

  // true starts listening (throws EIdCouldNotBindSocket / EIdSocketCreateError
  // and stays inactive on failure); false stops and waits, without limit, for
  // every connection thread (a running handler included). Call from one
  // thread (the user-interface thread), never from a handler.
  void SetActive(bool active);
  bool Active() const;

  // The port the IPv4 socket is bound to while active (0 while inactive).
  uint16_t BoundPort() const;
  // True when an IPv6 socket is listening too.
  bool ListeningIPv6() const;
  // Requests abandoned for `reason` since the server was made (0 for None).
  std::uint64_t Abandoned(TAbandonReason reason) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace merrowin::listener
