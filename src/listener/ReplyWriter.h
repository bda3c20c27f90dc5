// The reply writer: the bytes of the reply.
// Pure: no sockets.
#pragma once

#include <string>
#include <string_view>

#include "listener/IdHTTPServer.h"

namespace merrowin::listener {

// The standard reply, byte for byte.
inline constexpr std::string_view kStandardReply =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Server: Indy/10.1.5\r\n"
    "\r\n";

// What a handler that ended with a failure other than a socket error leaves:
// status 500 "Internal Server Error" and the message as the content text.
void SetHandlerFailure(TIdHTTPResponseInfo& reply, std::string_view message);

// The status line, the headers (Connection, Content-Type, Content-Length once
// set, Server) and the empty line, each ended by CR LF: the first write.
std::string ComposeReplyHead(const TIdHTTPResponseInfo& reply);

// The two writes of a reply, in order. Head is empty when the handler has
// already written the headers; Body (a view of reply.ContentText) is empty
// when there is no content text.
struct TReplyWrites {
  std::string Head;
  std::string_view Body;
};

// Sets the content length from a non-empty content text, composes the head
// unless it has been written and marks it written.
TReplyWrites PlanReply(TIdHTTPResponseInfo& reply);

}  // namespace merrowin::listener
