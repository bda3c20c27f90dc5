// The request side of a form post as bytes (the body rule and the request as sent). Pure; no sockets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merrowin::validation {

// Body rule: every line followed by CR LF, then every byte 0x00..0x20 removed
// from the start and from the end; nothing else changed. Without a copy
// where none is needed: for one line (the handler's one parameter) a view
// into it; otherwise the lines are joined into `joined` and the view is into
// that.
std::string_view FormBodyView(const std::vector<std::string>& lines, std::string& joined);

// The content type of a form post, and what the handler sets before each post.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// An empty content type, or "text/html" in any case, becomes kFormContentType.
std::string DefaultContentType(std::string_view contentType);

// Accept-Encoding rule: "identity" is appended (after ", " when the value is
// not empty) unless the value already contains it (in any case).
std::string WithIdentity(std::string_view acceptEncoding);

struct TRequestHead {
  std::string Target;  // "/cgi-bin/webscr"
  std::string ContentType;
  std::string ContentLength;  // decimal
  std::string Host;           // host, ":" and port when the port is not 80
  std::string Accept;
  std::string AcceptEncoding;
  std::string UserAgent;
  std::string Cookie;  // empty: no Cookie header
};

// "POST <target> HTTP/1.0" CR LF, then Content-Type, Content-Length, Host,
// Accept, Accept-Encoding, User-Agent, Cookie in that order, each
// "Name: value" CR LF and left out when its value is empty, then CR LF.
// There is never an Authorization header: the client has no credentials.
// Throws EIdException when a value holds a CR or LF (which would break the
// request apart).
std::string BuildRequestHead(const TRequestHead& head);

}  // namespace merrowin::validation
