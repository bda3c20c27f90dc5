// One forward or replay exchange on the wire: the request's bytes to a
// relay URL over the client connection (plain TCP for http, verified TLS
// for https; IPv4 or IPv6), with the validation client's bounds; back come
// the final status line and the first kMaxForwardReplyBody bytes of the
// reply body.
#pragma once

#include <memory>
#include <string_view>

#include "net/Limits.h"
#include "relay/Outcome.h"
#include "relay/RelayUrl.h"

namespace merrowin::net {
class TTlsTrust;
}

namespace merrowin::relay {

struct TExchangeSettings {
  net::TClientLimits Limits{};
  // The trusted roots for https; null: the system's (TTlsTrust::ForCAFile("")).
  std::shared_ptr<net::TTlsTrust> Trust;
};

// Sends `request` as it is (one write) and reads the reply. Never throws
// for a failure of the exchange: with no status line back, the outcome's
// Error holds the client's message text. Once a final status line has come
// back it counts whatever happens to the body: a body beyond the kept part
// is not read further (the close drains what is in flight), and a body that
// fails or stalls ends the exchange within the bounds with what was read.
TExchangeOutcome Exchange(const TRelayUrl& to, std::string_view request, const TExchangeSettings& settings);

}  // namespace merrowin::relay
