// The program's defaults, which the command line may change: one
// definition each, read by the components and by the options' help.
#pragma once

#include <cstdint>
#include <string_view>

namespace merrowin::common {

// The listener's port, IPv4 and IPv6.
inline constexpr std::uint16_t kDefaultPort = 82;

// The payment service's sandbox validation endpoint.
inline constexpr std::string_view kDefaultEndpoint = "https://ipnpb.sandbox.paypal.com/cgi-bin/webscr";

}  // namespace merrowin::common
