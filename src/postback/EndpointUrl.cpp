/*
 * Parses an http or https URL by cutting pieces off the front of one view, scheme first, then
 * authority, then path, and writes such parts back as text. The parser strips an IPv6 host's
 * brackets and the writer restores them for a host with a colon, so the two must change together.
 */
#include "postback/EndpointUrl.h"

#include "common/Text.h"

namespace merrowin::postback {

common::TResult<TEndpointUrl> ParseEndpointUrl(std::string_view url) {
  using common::Fail;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return Fail("the postback URL holds a blank or a control byte");
  }
  TEndpointUrl out;
  std::string_view rest = url;
  if (common::StartsWithNoCase(rest, "https://")) {
    out.Https = true;
    rest.remove_prefix(8);
  } else if (common::StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail("the postback URL must start with http:// or https://");
  }
  // With none of these present the authority is all that is left, and the path comes out empty.
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return Fail("the postback URL must not hold a user name");

  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because the search for the last colon would cut "[::1]" inside the
  // address.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("the postback URL's IPv6 address has no closing \"]\"");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fail("the postback URL's host does not read");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
    if (!after.empty() && port.empty()) return Fail("the postback URL's port is empty");
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return Fail("the postback URL's port is empty");
  }
  if (host.empty()) return Fail("the postback URL has no host");
  out.Host.assign(host);

  // A bare ":" was refused above, so an empty port here means that none was written.
  if (port.empty()) {
    out.Port = out.Https ? 443 : 80;
  } else {
    unsigned value = 0;
    for (const char c : port) {
      // Five digits at most keep the value within 99999, so the sum cannot overflow before the
      // range check; "000080" is refused too.
      if (!common::IsDigit(c) || port.size() > 5)
        return Fail("the postback URL's port must be a number from 0 to 65535");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return Fail("the postback URL's port must be a number from 0 to 65535");
    out.Port = static_cast<std::uint16_t>(value);
  }

  // What is left is empty or starts with "/", "?" or "#": "/a?b=1" gives "/a", while "?b=1" gives
  // an empty path and so "/".
  const std::size_t pathEnd = rest.find_first_of("?#");
  out.Path.assign(rest.substr(0, pathEnd));
  if (out.Path.empty()) out.Path = "/";
  return out;
}

std::string EndpointUrlText(const TEndpointUrl& url, std::uint16_t port) {
  std::string text = url.Https ? "https://" : "http://";
  const bool v6 = url.Host.find(':') != std::string::npos;
  if (v6) text += '[';
  text += url.Host;
  if (v6) text += ']';
  text += ':';
  // The caller's port, not url.Port, which may be 0.
  text += std::to_string(port);
  text += url.Path;
  return text;
}

}  // namespace merrowin::postback
