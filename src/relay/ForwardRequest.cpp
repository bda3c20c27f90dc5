#include "relay/ForwardRequest.h"

#include <array>

#include "common/Text.h"
#include "net/RequestHead.h"

namespace merrowin::relay {

using net::AppendHeader;
using net::OneLine;

bool IsReplacedHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReplaced = {"Host", "Content-Length", "Connection",
                                                                 "Transfer-Encoding", "Expect"};
  for (auto r : kReplaced) {
    if (common::EqualsNoCase(name, r)) return true;
  }
  return false;
}

std::string BuildForwardRequest(const TReceivedRequest& request, const TRelayUrl& to) {
  std::string out;
  out.reserve(request.Body.size() + 512);
  net::AppendRequestLine(out, OneLine(request.Method), to.Target, "HTTP/1.1");

  std::string forwardedFor;
  for (const auto& h : request.Headers) {
    if (!net::IsSendableName(h.Name) || IsReplacedHeader(h.Name)) continue;
    if (common::EqualsNoCase(h.Name, "X-Forwarded-For")) {
      const std::string line = OneLine(h.Value);
      const auto value = common::TrimBlanks(line);
      if (!value.empty()) {
        forwardedFor.append(value);
        forwardedFor += ", ";
      }
      continue;
    }
    AppendHeader(out, h.Name, OneLine(h.Value));
  }
  forwardedFor += OneLine(request.SenderAddress);

  AppendHeader(out, "Host", to.HostHeader);
  if (net::SendsContentLength(request.Method, request.Body.size())) {
    AppendHeader(out, "Content-Length", std::to_string(request.Body.size()));
  }
  AppendHeader(out, "Connection", "close");
  AppendHeader(out, "X-Forwarded-For", forwardedFor);
  net::EndHead(out);
  out += request.Body;
  return out;
}

}  // namespace merrowin::relay
