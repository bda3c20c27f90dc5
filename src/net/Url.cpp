/*
 * Cuts a URL into the parts a request is built from by looking for delimiters, with nothing
 * decoded. SplitUrl refuses blanks and control bytes, takes the scheme, and has SplitAfterScheme
 * separate authority, path and query before SplitAuthority and CheckedPort settle the host and
 * port. The structs in between hold views into the caller's text; TUrlParts owns its strings.
 */
#include "net/Url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/Text.h"

namespace merrowin::net {
namespace {

using common::Fail;
using common::Lower;

// The URL without its scheme, split into authority, path and query.
struct TAfterScheme {
  std::string_view Authority;
  std::string_view Path;  // "/" when the URL has none
  std::string_view Query;
  bool HasQuery = false;
};

// Cutting from the back keeps a delimiter inside a later part from counting: "h/a?u=/b#c?d" gives
// authority "h", path "/a" and query "u=/b".
TAfterScheme SplitAfterScheme(std::string_view rest) {
  // Fragment, then query, then authority / path.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  TAfterScheme out;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.Query = rest.substr(q + 1);
    out.HasQuery = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  out.Authority = rest.substr(0, slash);
  out.Path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  return out;
}

struct THostPort {
  std::string_view Host;
  std::string_view Port;
};

// The host (brackets taken off an IPv6 literal) and the port as written;
// whatever precedes the last "@" is dropped.
common::TResult<THostPort> SplitAuthority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  THostPort out{authority, {}};
  // An IPv6 literal has colons of its own, so its port is looked for after the bracket:
  // "[::1]:8080" gives "::1" and "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("unclosed \"[\" in the host");
    out.Host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("bad host");
      out.Port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so "fe80::1" without brackets gives the port ":1", which CheckedPort
    // refuses.
    out.Host = authority.substr(0, colon);
    out.Port = authority.substr(colon + 1);
  }
  if (out.Host.empty()) return Fail("empty host");
  return out;
}

// The port as the decimal number it is, from 1 to 65535.
common::TResult<std::string> CheckedPort(std::string_view port) {
  // Five digits at most keep stoi from overflowing. An empty text would pass this test and make
  // stoi throw, so callers must not give one.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail("port is not a number");
  const int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return Fail("port out of range");
  // Written back from the number, so leading zeros go: "0080" becomes "80".
  return std::to_string(n);
}

}  // namespace

int TUrlParts::EffectivePort() const {
  if (!Port.empty()) return std::stoi(Port);  // validated by SplitUrl
  return Protocol == "https" ? 443 : 80;
}

std::string TUrlParts::RequestTarget() const {
  std::string t = Path + Document;
  if (!Query.empty()) t += "?" + Query;
  return t;
}

std::string TUrlParts::HostHeader() const {
  const int port = EffectivePort();
  return port == 80 ? Host : Host + ":" + std::to_string(port);
}

bool IsIPv4Literal(std::string_view host) {
  if (host.empty() || host.size() > 15) return false;
  in_addr a{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

// Only the authority is searched, so an "@" in the path or query does not count.
bool HasUserInfo(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const TAfterScheme after = SplitAfterScheme(url.substr(sep + 3));
  return after.Authority.find('@') != std::string_view::npos;
}

common::TResult<TUrlParts> SplitUrl(std::string_view url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return Fail("blank or control byte in the URL");
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("no scheme");
  const TAfterScheme after = SplitAfterScheme(url.substr(sep + 3));
  const auto hostPort = SplitAuthority(after.Authority);
  if (!hostPort) return Fail(hostPort.Error());

  TUrlParts p;
  p.Protocol = Lower(url.substr(0, sep));
  if (!hostPort->Port.empty()) {
    auto port = CheckedPort(hostPort->Port);
    if (!port) return Fail(port.Error());
    p.Port = std::move(*port);
  }
  p.Host = std::string(hostPort->Host);
  // The path holds at least one slash, so this finds one: "/a/b" gives Path "/a/" and Document
  // "b".
  const auto lastSlash = after.Path.rfind('/');
  p.Path = std::string(after.Path.substr(0, lastSlash + 1));
  p.Document = std::string(after.Path.substr(lastSlash + 1));
  if (after.HasQuery) p.Query = std::string(after.Query);
  return p;
}

}  // namespace merrowin::net
