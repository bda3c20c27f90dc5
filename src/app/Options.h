// The command line. With no arguments the program behaves as it always has:
// a window, port 82, the payment service's sandbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowin::app {

inline constexpr std::string_view kSandboxEndpoint =
    "https://ipnpb.sandbox.paypal.com/cgi-bin/webscr";

struct TOptions {
  std::uint16_t Port = 82;
  std::string Endpoint{kSandboxEndpoint};
  std::string CAFile;  // extra trusted roots (PEM); empty: the system's only
  bool Console = false;
  bool Help = false;
  bool Version = false;
};

struct TParseResult {
  std::optional<TOptions> Options;  // empty on error
  std::string Error;                // one line saying what is wrong
};

TParseResult ParseOptions(const std::vector<std::string_view>& args);

// The usage text printed by --help and after an argument error.
std::string UsageText(std::string_view program);

}  // namespace merrowin::app
