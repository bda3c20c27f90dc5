// The postback endpoint's URL taken apart. Pure; no sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace merrowin::postback {

struct TEndpointUrl {
  bool Https = false;
  std::string Host;        // as written, without an IPv6 address's brackets
  std::uint16_t Port = 0;  // 0: the system picks
  std::string Path;        // from its "/" up to any "?" or "#"; "/" when none
};

// Reads "http://HOST[:PORT][/PATH]" or "https://..." (scheme in any case;
// no port: 80 or 443; port 0 allowed). Fails with the reason on another
// scheme, a user name, an empty host, a port that is not 0 to 65535, or a
// byte from 0x00 to 0x20 or 0x7F.
common::TResult<TEndpointUrl> ParseEndpointUrl(std::string_view url);

// The URL again, with `port` in it: "https://[::1]:8443/cgi-bin/webscr".
std::string EndpointUrlText(const TEndpointUrl& url, std::uint16_t port);

}  // namespace merrowin::postback
