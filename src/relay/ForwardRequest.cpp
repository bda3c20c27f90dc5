/*
 * Builds the bytes of a forwarded request and tells whether a request already carries a given Via
 * token. BuildForwardRequest passes the sender's headers through a chain of filters, then appends
 * the forward's own headers and the body. ViaValue links the two tasks: the builder writes its
 * text and CarriesVia searches for the same text. No state is kept between calls.
 */
#include "relay/ForwardRequest.h"

#include <algorithm>
#include <array>

#include "common/Text.h"
#include "net/RequestHead.h"

namespace merrowin::relay {
namespace {

// Without the cast, a byte from 0x80 up would be negative where char is signed, and would count as
// a control byte.
bool IsControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Calls `each` with every element of a comma-separated list, blanks trimmed,
// empty ones passed over.
template <typename F>
void ForEachListElement(std::string_view list, F each) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto element = common::TrimBlanks(list.substr(0, comma));
    if (!element.empty()) each(element);
    // Must come before the step below: npos + 1 wraps to 0, so nothing would be removed and the
    // last element would come round for ever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The names the sender's Connection headers list: those headers belong to
// the hop from the sender, not to the request.
std::vector<std::string> NamedInConnection(const std::vector<common::THeaderField>& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) {
    if (!common::EqualsNoCase(h.Name, "Connection")) continue;
    ForEachListElement(h.Value, [&](std::string_view name) { names.emplace_back(name); });
  }
  return names;
}

bool IsNamedIn(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return common::EqualsNoCase(n, name); });
}

}  // namespace

using net::AppendHeader;
using net::OneLine;

bool IsReplacedHeader(std::string_view name) {
  // A sender's Host, Content-Length or Connection would stand beside the one the forward appends,
  // and its Transfer-Encoding would clash with the Content-Length.
  static constexpr std::array<std::string_view, 5> kReplaced = {"Host", "Content-Length", "Connection",
                                                                "Transfer-Encoding", "Expect"};
  for (auto r : kReplaced) {
    if (common::EqualsNoCase(name, r)) return true;
  }
  return false;
}

bool IsHopByHopHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kHopByHop = {"Keep-Alive", "Proxy-Connection",   "TE", "Trailer",
                                                                "Upgrade",    "Proxy-Authorization"};
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view h) { return common::EqualsNoCase(name, h); });
}

std::string ForwardValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Only the first byte of a run writes a blank: "a", CR, LF, "b" becomes "a b".
  bool inRun = false;
  for (char c : value) {
    if (IsControl(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

std::string ViaValue(std::string_view token) { return "1.1 " + std::string(token); }

bool CarriesVia(const std::vector<common::THeaderField>& headers, std::string_view token) {
  if (token.empty()) return false;
  // The mark must fill the element or be followed by a blank: token "ab" matches "1.1 ab" and "1.1
  // ab (x)", but not "1.1 abc". Case counts here, unlike in the header's name.
  const std::string mark = ViaValue(token);
  bool found = false;
  for (const auto& h : headers) {
    if (!common::EqualsNoCase(h.Name, "Via")) continue;
    ForEachListElement(h.Value, [&](std::string_view element) {
      // "<protocol> <received-by>" and maybe a comment after it.
      if (element.starts_with(mark) && (element.size() == mark.size() || element[mark.size()] == ' ')) found = true;
    });
  }
  return found;
}

std::string BuildForwardRequest(const TReceivedRequest& request, const TRelayUrl& to, std::string_view viaToken) {
  std::string out;
  out.reserve(request.Body.size() + 512);
  net::AppendRequestLine(out, OneLine(request.Method), to.Target, "HTTP/1.1");

  // Collected before the loop, because a Connection header may come after the headers it names.
  const std::vector<std::string> connectionNamed = NamedInConnection(request.Headers);
  std::string forwardedFor;
  for (const auto& h : request.Headers) {
    if (!net::IsSendableName(h.Name) || IsReplacedHeader(h.Name) || IsHopByHopHeader(h.Name) ||
        IsNamedIn(connectionNamed, h.Name))
      continue;
    if (common::EqualsNoCase(h.Name, "X-Forwarded-For")) {
      const std::string line = ForwardValue(h.Value);
      // Trimmed before the test, so a value of blanks or control bytes alone adds no empty element
      // to the list.
      const auto value = common::TrimBlanks(line);
      if (!value.empty()) {
        forwardedFor.append(value);
        forwardedFor += ", ";
      }
      continue;
    }
    AppendHeader(out, h.Name, ForwardValue(h.Value));
  }
  // Each kept value already ends in ", ", so the address closes the list without a special case:
  // "a" and "b" from sender "s" give "a, b, s".
  forwardedFor += ForwardValue(request.SenderAddress);

  AppendHeader(out, "Host", to.HostHeader);
  if (net::SendsContentLength(request.Method, request.Body.size())) {
    AppendHeader(out, "Content-Length", std::to_string(request.Body.size()));
  }
  AppendHeader(out, "Connection", "close");
  if (!viaToken.empty()) AppendHeader(out, "Via", ViaValue(viaToken));
  AppendHeader(out, "X-Forwarded-For", forwardedFor);
  net::EndHead(out);
  // Appended unchanged, since Content-Length was taken from this size.
  out += request.Body;
  return out;
}

}  // namespace merrowin::relay
