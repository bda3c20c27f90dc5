// The request `--forward-to` sends for one notification: the same method
// and body, the sender's end-to-end headers, to the forward URL's own
// target, marked with this Merrowin's Via token. Pure.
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

// True for the hop-by-hop headers a proxy never passes on: Keep-Alive,
// Proxy-Connection, TE, Trailer, Upgrade, Proxy-Authorization (any case).
// Connection and Transfer-Encoding are replaced headers already.
bool IsHopByHopHeader(std::string_view name);

// A header value as the forward sends it: every run of control bytes (0x00
// to 0x1F but the tab, and 0x7F) becomes one blank, as a run of CR and LF
// does, so no value can split the request or carry raw control bytes.
std::string ForwardValue(std::string_view value);

// The Via value that marks what this Merrowin forwards: "1.1 " and the
// token (the forward speaks HTTP/1.1).
std::string ViaValue(std::string_view token);

// True when one of the request's Via headers names `token` as the one that
// received it ("1.1 <token>", any element of a comma-separated list): the
// request came from the Merrowin with that token. Never for an empty token.
bool CarriesVia(const std::vector<common::THeaderField>& headers, std::string_view token);

// "<METHOD> <target> HTTP/1.1" CR LF; the sender's headers in their order,
// without the replaced ones, the hop-by-hop ones, the ones named in a
// Connection header, and X-Forwarded-For; then Host, Content-Length (see
// SendsContentLength), "Connection: close", with a Via token "Via: 1.1
// <token>" (after the sender's own Via headers, which are kept), and
// X-Forwarded-For: the sender's own non-empty values of it joined by ", ",
// then ", " and the sender's address (the address alone when it sent none);
// CR LF; the body unchanged. Values go through ForwardValue; a header
// whose name cannot be sent (IsSendableName) is left out.
std::string BuildForwardRequest(const TReceivedRequest& request, const TRelayUrl& to, std::string_view viaToken = {});

}  // namespace merrowin::relay
