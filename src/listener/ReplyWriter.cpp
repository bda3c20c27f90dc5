/*
 * Turns a reply record into the bytes to send, without sending them. PlanReply settles the content
 * length first, because ComposeReplyHead prints whatever length it finds, and then marks the head
 * as written so that a second plan yields the body alone.
 */
#include "listener/ReplyWriter.h"

namespace merrowin::listener {

void SetHandlerFailure(TIdHTTPResponseInfo& reply, std::string_view message) {
  reply.ResponseNo = 500;
  reply.ResponseText = "Internal Server Error";
  reply.ContentText.assign(message);
}

std::string ComposeReplyHead(const TIdHTTPResponseInfo& reply) {
  std::string head;
  head.reserve(160 + reply.ResponseText.size() + reply.ContentType.size() + reply.ServerSoftware.size());
  head.append("HTTP/1.1 ").append(std::to_string(reply.ResponseNo));
  head.append(" ").append(reply.ResponseText).append("\r\n");
  // KeepAlive is off: the connection always closes after the reply.
  head.append("Connection: close\r\n");
  if (!reply.ContentType.empty()) {
    head.append("Content-Type: ").append(reply.ContentType).append("\r\n");
  }
  // A length still at -1 sends no Content-Length line; the close of the connection then ends the
  // reply.
  if (reply.ContentLength >= 0) {
    head.append("Content-Length: ").append(std::to_string(reply.ContentLength)).append("\r\n");
  }
  if (!reply.ServerSoftware.empty()) {
    head.append("Server: ").append(reply.ServerSoftware).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

TReplyWrites PlanReply(TIdHTTPResponseInfo& reply) {
  TReplyWrites writes;
  if (!reply.HeaderHasBeenWritten) {
    // A non-empty text overrides a length the handler set; with an empty text the handler's length
    // stands.
    if (!reply.ContentText.empty()) {
      reply.ContentLength = static_cast<long long>(reply.ContentText.size());
    }
    writes.Head = ComposeReplyHead(reply);
    reply.HeaderHasBeenWritten = true;
  }
  // Only a view: `reply` must outlive the writes, its ContentText unchanged.
  writes.Body = reply.ContentText;
  return writes;
}

}  // namespace merrowin::listener
