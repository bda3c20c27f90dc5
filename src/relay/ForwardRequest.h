// The request `--forward-to` sends for one notification: the same method
// and body, the sender's headers, to the forward URL's own target. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/HeaderField.h"
#include "relay/RelayUrl.h"

namespace merrowin::relay {

struct TReceivedRequest {
  std::string Method;                         // as the listener read it: "POST"
  std::vector<common::THeaderField> Headers;  // the sender's, in the order received
  std::string Body;                           // the notification text, byte for byte
  std::string SenderAddress;                  // "127.0.0.1", "::1" (no port)
};

// True for the headers the forward sets itself or never sends: Host,
// Content-Length, Connection, Transfer-Encoding, Expect (any case).
// X-Forwarded-For is not one of them: it is carried into the one combined
// header the forward ends with.
bool IsReplacedHeader(std::string_view name);

// "<METHOD> <target> HTTP/1.1" CR LF; the sender's headers in their order,
// without the replaced ones and without X-Forwarded-For; then Host,
// Content-Length (see SendsContentLength), "Connection: close" and
// X-Forwarded-For: the sender's own non-empty values of it joined by ", ",
// then ", " and the sender's address (the address alone when it sent none); CR LF; the
// body unchanged. Values go through OneLine; a header whose name cannot be
// sent (IsSendableName) is left out.
std::string BuildForwardRequest(const TReceivedRequest& request, const TRelayUrl& to);

}  // namespace merrowin::relay
