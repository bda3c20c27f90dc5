// The main window module's components and its one event handler. The window
// itself (the activity log `Memo1` on screen) belongs to the user-interface
// side; everything here is free of it and reaches the screen only through
// the hand-over queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/HandOverQueue.h"
#include "common/Defaults.h"
#include "listener/IdHTTPServer.h"
#include "relay/Exchange.h"
#include "relay/RelayUrl.h"
#include "validation/IdHTTP.h"

namespace merrowin {

// What the command line may change; the defaults are the stored settings.
struct TForm1Settings {
  std::uint16_t Port = common::kDefaultPort;
  std::string Endpoint{common::kDefaultEndpoint};
  std::string CAFile;
  std::string ForwardTo;  // --forward-to; empty: no forward
  listener::TListenerLimits ListenerLimits{};
  validation::TClientLimits ClientLimits{};
};

class TForm1 {
 public:
  // Creates the components with their stored settings and starts the
  // listener once all of them are in place. Throws the listener's start
  // failure; nothing keeps listening then.
  TForm1(app::THandOverQueue& shell, TForm1Settings settings);
  // Stops the listener (waiting for every running handler) before the
  // validation client and its TLS handler go. Never throws.
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Closing: stops accepting, ends open connections and returns once no
  // handler runs any more.
  void StopListener();

  // Components, in the order the form declares them.
  std::unique_ptr<listener::TIdHTTPServer> IdHTTPServer1;
  std::unique_ptr<validation::TIdHTTP> http1;
  std::unique_ptr<validation::TIdSSLIOHandlerSocketOpenSSL> OpenSSL;

  // OnCommandGet of IdHTTPServer1: logs the notification, asks the
  // validation endpoint about it and logs the answer; with --forward-to it
  // then sends the request on and logs how that went; a failed validation
  // is reported in a message box, after the forward, so that a forward
  // never waits for the user. Runs on the connection's thread.
  void IdHTTPServer1CommandGet(listener::TIdContext& AContext,
                               listener::TIdHTTPRequestInfo& ARequestInfo,
                               listener::TIdHTTPResponseInfo& AResponseInfo);

  const std::string& Endpoint() const { return settings_.Endpoint; }

 private:
  // Sends the request on to the forward URL and logs the outcome.
  relay::TExchangeOutcome Forward(const listener::TIdContext& context,
                                  const listener::TIdHTTPRequestInfo& request);

  app::THandOverQueue& shell_;
  TForm1Settings settings_;
  std::optional<relay::TRelayUrl> forwardTo_;
  relay::TExchangeSettings forwardSettings_;
};

// The validation text: the notification text followed directly by
// "&cmd=_notify-validate", with no test on the notification text.
std::string ValidationText(const std::string& notificationText);

}  // namespace merrowin
