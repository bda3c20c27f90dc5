#include "validation/Url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/Text.h"

namespace merrowin::validation {
namespace {

using common::Lower;

bool Fail(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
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

std::optional<TUrlParts> SplitUrl(std::string_view url, std::string* why) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      Fail(why, "blank or control byte in the URL");
      return std::nullopt;
    }
  }
  TUrlParts p;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    Fail(why, "no scheme");
    return std::nullopt;
  }
  p.Protocol = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);

  // Fragment, then query, then authority / path.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      Fail(why, "unclosed \"[\" in the host");
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        Fail(why, "bad host");
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    Fail(why, "empty host");
    return std::nullopt;
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Fail(why, "port is not a number");
      return std::nullopt;
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) {
      Fail(why, "port out of range");
      return std::nullopt;
    }
    p.Port = std::to_string(n);
  }
  p.Host = std::string(host);
  const auto lastSlash = path.rfind('/');
  p.Path = std::string(path.substr(0, lastSlash + 1));
  p.Document = std::string(path.substr(lastSlash + 1));
  if (hasQuery) p.Query = std::string(query);
  return p;
}

}  // namespace merrowin::validation
