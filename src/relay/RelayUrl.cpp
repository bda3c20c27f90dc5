#include "relay/RelayUrl.h"

#include "net/Url.h"

namespace merrowin::relay {

common::TResult<TRelayUrl> ParseRelayUrl(std::string_view url) {
  auto parts = net::SplitUrl(url);
  if (!parts) return common::Fail(parts.Error());
  if (parts->Protocol != "http" && parts->Protocol != "https") return common::Fail("not an http:// or https:// URL");
  // The request never carries them (no Authorization is sent): refused, so
  // that they are not dropped without a word.
  if (net::HasUserInfo(url)) return common::Fail("credentials (user:password@) in the URL are not supported");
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
