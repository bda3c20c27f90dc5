// Splitting a URL into the parts the request is built from. Pure; no sockets.
#pragma once

#include <string>
#include <string_view>

#include "common/Result.h"

namespace merrowin::net {

struct TUrlParts {
  std::string Protocol;  // lower case: "https"
  std::string Host;      // as written (no brackets); never empty
  std::string Port;      // as written; empty when the URL gives none
  std::string Path;      // "/cgi-bin/": up to and including the last "/"
  std::string Document;  // "webscr": after the last "/" of the path
  std::string Query;     // after "?", without it; the fragment ("#...") is dropped

  int EffectivePort() const;          // Port, else 443 for https, 80 otherwise
  std::string RequestTarget() const;  // Path + Document (+ "?" + Query when present)
  std::string HostHeader() const;     // Host, plus ":" and the port when the port is not 80
};

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; the
// userinfo is dropped. Fails (with the reason) on a missing "://", an empty
// host, a port that is not a number from 1 to 65535, or any byte from 0x00
// to 0x20 or 0x7F in the URL (so no header or request line can be broken by
// it).
common::TResult<TUrlParts> SplitUrl(std::string_view url);

// Whether the URL's authority holds a userinfo ("user:pw@host").
bool HasUserInfo(std::string_view url);

// True for a dotted IPv4 address in the form inet_pton accepts (a.b.c.d).
bool IsIPv4Literal(std::string_view host);

}  // namespace merrowin::net
