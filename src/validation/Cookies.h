// The cookie store of the run and
// the pure parts it is built on: Set-Cookie parsing, cookie dates, domain and
// path matching. Domain matching is RFC 6265's (identical, or the host ends
// with "." and the domain, never a suffix for an IP address), for intake and
// output alike; it replaces plain "ends with"/"occurs within" tests,
// which would let a cookie for "l.com" or "ample.com" through to
// "example.com".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/HeaderField.h"
#include "validation/Limits.h"

namespace merrowin::validation {

using TCookieTime = std::chrono::sys_seconds;

struct TCookie {
  std::string Name;  // compared without regard to case
  std::string Value;
  std::string Domain;  // lower case, no leading "."
  std::string Path = "/";
  std::optional<TCookieTime> Expires;  // none: kept for the run
  bool Secure = false;
  bool HostOnly = false;  // no Domain attribute: only for the very host that set it
};

// Limits.h has the defaults.
struct TCookieLimits {
  std::size_t MaxCookieBytes = kMaxCookieBytes;  // name, value and attributes (the header value)
  std::size_t MaxCookies = kMaxCookies;
};

// Cookie dates by RFC 6265 section 5.1.1, which takes RFC 1123
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37
// GMT"), asctime ("Sun Nov  6 08:49:37 1994") and Netscape ("Sun,
// 06-Nov-1994 08:49:37 GMT"). Two-digit years: 70-99 are 19xx, 00-69 20xx.
// Always UTC. nullopt for anything that is not a valid date.
std::optional<TCookieTime> ParseCookieDate(std::string_view text);

// RFC 6265 domain-match; both arguments in lower case.
bool DomainMatch(std::string_view host, std::string_view domain);

// The cookie's path is a prefix of the request's directory ("/cgi-bin/").
bool PathMatch(std::string_view requestDirectory, std::string_view cookiePath);

// One Set-Cookie / Set-Cookie2 header value set by a reply to `requestHost`,
// received at `now`. nullopt when the cookie is dropped: larger than
// maxBytes, no "=" or an empty name in its first piece, a control byte other
// than a tab in its name or value, or a Domain that does not domain-match the
// host (or is a single label other than the host).
// Expiry: Expires when it parses, else Max-Age counted from `now` (0 or
// negative: already expired), else none.
std::optional<TCookie> ParseSetCookie(std::string_view headerValue, std::string_view requestHost, TCookieTime now,
                                      std::size_t maxBytes = kMaxCookieBytes);

// One store for the run, shared by every client object. Reading (building the
// Cookie header) takes the lock shared; intake and expiry removal take it
// exclusively.
class TCookieStore {
 public:
  explicit TCookieStore(TCookieLimits limits = {});

  static TCookieTime Now();

  // Cookie intake for one reply's headers (every Set-cookie and Set-cookie2).
  void TakeIn(std::string_view requestHost, const std::vector<common::THeaderField>& headers, TCookieTime now);
  // Adds one cookie: replaces the one of the same name (any case) and domain
  // in its place, else appends it; an already expired one only removes.
  void Add(TCookie cookie, TCookieTime now);

  // Cookie output: removes every expired cookie, then joins "name=value" of
  // every cookie that matches the host and the directory and has a value,
  // with "; ", in stored order. Empty when none matches.
  std::string CookieHeader(std::string_view requestHost, std::string_view requestDirectory, TCookieTime now);

  std::vector<TCookie> Cookies() const;  // a copy, in stored order

 private:
  static bool Expired(const TCookie& c, TCookieTime now) { return c.Expires && *c.Expires <= now; }

  TCookieLimits limits_;
  mutable std::shared_mutex mutex_;
  std::vector<TCookie> cookies_;
};

}  // namespace merrowin::validation
