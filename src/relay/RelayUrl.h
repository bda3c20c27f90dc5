// The URL a notification is forwarded or replayed to: http:// or https://,
// taken apart by the connection layer's SplitUrl, with what a relay adds
// (the scheme's own default port, a bracketed IPv6 host in Host, and whether
// the URL names a target of its own).
#pragma once

#include <string>
#include <string_view>

#include "common/Result.h"

namespace merrowin::relay {

struct TRelayUrl {
  std::string Text;           // the URL as given
  bool Tls = false;           // https
  std::string Host;           // without brackets, for connecting
  int Port = 80;              // as written, else 80 for http and 443 for https
  std::string HostHeader;     // host ("[...]" for IPv6), ":" and the port unless it is the scheme's default
  std::string Target;         // path and query, "/" when the URL has neither
  bool HasOwnTarget = false;  // anything but a fragment follows the host and port, even a lone "/"
};

// Fails (with the reason) for a scheme other than http or https (any case),
// for a URL with credentials ("user:pw@host") and for whatever SplitUrl
// refuses.
common::TResult<TRelayUrl> ParseRelayUrl(std::string_view url);

}  // namespace merrowin::relay
