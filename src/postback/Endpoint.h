// The postback endpoint: Merrowin standing in for the service's validation
// endpoint. It listens at a URL beside the notification listener, matches
// every postback there with a notification it was told of (Note), answers
// as the service answers (Answer.h) and hands each postback's verdict to a
// callback. A request to another path gets 404 and changes nothing.
//
// The socket side is the listener's (listener::TIdHTTPServer), with the same
// bounds; https adds TLS with the merchant's own certificate or one made at
// start (Authority.h), whose authority's certificate is written to a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Result.h"
#include "listener/Limits.h"
#include "postback/MatchTable.h"

namespace merrowin::postback {

struct TPostbackEndpointSettings {
  // "http://HOST:PORT/PATH" or "https://HOST:PORT/PATH"; port 0: the system
  // picks one (Url() then gives it). Postbacks go to PATH (its query, if
  // any, is ignored); another path gets 404.
  std::string Url{};
  // https only, both or neither: the merchant's own certificate chain and
  // its private key (PEM files). The key is read into memory, never copied.
  std::string CertFile{};
  std::string KeyFile{};
  // https without CertFile: where the made authority's certificate is
  // written (0600). Empty: DefaultCaFile().
  std::string CaFile{};
  listener::TListenerLimits Limits{};
  TMatchLimits Match{};
  // Set: an exact postback is answered this (true VERIFIED, false INVALID)
  // whatever its notification's noted answer; a postback that is not exact
  // stays INVALID. For notifications with no service answer of their own.
  std::optional<bool> ExactAnswer{};
};

// One postback as the endpoint read and answered it.
struct TPostback {
  TPostbackVerdict Verdict;  // Verdict.Verified is the answer sent
  std::chrono::system_clock::time_point Received;
  TClock::time_point ReceivedAt;  // the same moment, to set against Verdict.Of->NotedAt
  std::string Peer;               // records::FormatPeer()
  std::string Target;             // the request target as sent
  std::string Body;               // as received
};

// Called on the connection's thread, once for every postback, before its
// answer is sent. Must not throw; must not call Stop().
using TPostbackCallback = std::function<void(const TPostback&)>;

class TPostbackEndpoint {
 public:
  // Listens. Fails with the reason on a URL that does not read (scheme other
  // than http or https, no host, bad port), certificate options with http or
  // only one of them, a certificate or key that does not read or match, an
  // authority that cannot be made or written, or a port that cannot be bound.
  static common::TResult<std::unique_ptr<TPostbackEndpoint>> Start(TPostbackEndpointSettings settings,
                                                                   TPostbackCallback onPostback);
  ~TPostbackEndpoint();  // Stop()
  TPostbackEndpoint(const TPostbackEndpoint&) = delete;
  TPostbackEndpoint& operator=(const TPostbackEndpoint&) = delete;

  // The URL with the port bound ("http://127.0.0.1:41234/cgi-bin/webscr").
  const std::string& Url() const;
  // The file the made authority's certificate was written to; empty with
  // http or the merchant's own certificate.
  const std::string& CaFile() const;

  // Makes a notification matchable: its body as received and forwarded, its
  // record's `received`, and the service's answer to Merrowin's own
  // validation of it ("VERIFIED", "INVALID"; nothing when there was none).
  // Thread-safe.
  void Note(std::string body, std::string received, std::optional<std::string> answer);

  // Stops listening and joins every connection thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit TPostbackEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the made authority's certificate goes when no path is given, for an
// endpoint listening on `port`: $XDG_RUNTIME_DIR/merrowin-postback-ca-PORT.pem
// when that directory is set and exists, else merrowin-postback-ca-PORT.pem
// in a new directory (mode 0700) made by mkdtemp under $TMPDIR (/tmp when
// unset). Fails when neither can be had.
common::TResult<std::string> DefaultCaFile(std::uint16_t port);

}  // namespace merrowin::postback
