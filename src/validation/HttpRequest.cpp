/*
 * Turns a form post into the bytes that are sent: the trimmed body, the defaulted header values
 * and the HTTP/1.0 head. The body has to be made first, because its size goes into the head as
 * ContentLength.
 */
#include "validation/HttpRequest.h"

#include "common/Text.h"
#include "net/RequestHead.h"
#include "validation/IdException.h"

namespace merrowin::validation {
namespace {

using common::ContainsNoCase;
using common::EqualsNoCase;

void AddHeader(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw EIdException("Invalid value for the " + std::string(name) + " header.");
  }
  net::AppendHeader(out, name, value);
}

}  // namespace

// The view points into `lines` or `joined`, so both must outlive it. Lines "a=1" and "b=2" fill
// `joined` with "a=1\r\nb=2\r\n", and the view leaves off the last CR LF.
std::string_view FormBodyView(const std::vector<std::string>& lines, std::string& joined) {
  // One line's CR LF is trimmed off again at once: the line alone, trimmed.
  if (lines.size() == 1) return common::TrimBlanksAndControls(lines.front());
  joined.clear();
  for (const auto& l : lines) joined.append(l).append("\r\n");
  return common::TrimBlanksAndControls(joined);
}

std::string DefaultContentType(std::string_view contentType) {
  if (contentType.empty() || EqualsNoCase(contentType, "text/html")) return std::string(kFormContentType);
  return std::string(contentType);
}

std::string WithIdentity(std::string_view acceptEncoding) {
  // A repeated call changes nothing: "gzip" becomes "gzip, identity", which is then returned as it
  // is.
  if (ContainsNoCase(acceptEncoding, "identity")) return std::string(acceptEncoding);
  if (acceptEncoding.empty()) return "identity";
  return std::string(acceptEncoding) + ", identity";
}

std::string BuildRequestHead(const TRequestHead& h) {
  // A blank is refused as well, since blanks separate the three parts of the request line.
  if (h.Target.find_first_of("\r\n ") != std::string::npos) throw EIdException("Invalid request target.");
  std::string out;
  net::AppendRequestLine(out, "POST", h.Target, "HTTP/1.0");
  AddHeader(out, "Content-Type", h.ContentType);
  AddHeader(out, "Content-Length", h.ContentLength);
  AddHeader(out, "Host", h.Host);
  AddHeader(out, "Accept", h.Accept);
  AddHeader(out, "Accept-Encoding", h.AcceptEncoding);
  AddHeader(out, "User-Agent", h.UserAgent);
  AddHeader(out, "Cookie", h.Cookie);
  net::EndHead(out);
  return out;
}

}  // namespace merrowin::validation
