#include "relay/RelayUrl.h"

#include "validation/Url.h"

namespace merrowin::relay {

std::optional<TRelayUrl> ParseRelayUrl(std::string_view url, std::string* why) {
  auto parts = validation::SplitUrl(url, why);
  if (!parts) return std::nullopt;
  if (parts->Protocol != "http" && parts->Protocol != "https") {
    if (why != nullptr) *why = "not an http:// or https:// URL";
    return std::nullopt;
  }
  TRelayUrl u;
  u.Text = std::string(url);
  u.Tls = parts->Protocol == "https";
  u.Host = parts->Host;
  u.Port = parts->EffectivePort();
  const bool v6 = u.Host.find(':') != std::string::npos;
  u.HostHeader = v6 ? "[" + u.Host + "]" : u.Host;
  if (u.Port != (u.Tls ? 443 : 80)) u.HostHeader += ":" + std::to_string(u.Port);

  // SplitUrl gives "/" for a URL without a path; whether one was written is
  // read from the text after the authority (SplitUrl has refused blanks).
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto end = rest.find_first_of("/?");
  u.HasOwnTarget = end != std::string_view::npos;
  u.Target = u.HasOwnTarget ? std::string(rest.substr(end)) : "/";
  if (!u.Target.empty() && u.Target.front() == '?') u.Target.insert(0, "/");
  return u;
}

}  // namespace merrowin::relay
