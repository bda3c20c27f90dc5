// The reply bytes and the start-failure texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "listener/IdHTTPServer.h"
#include "listener/ListeningSockets.h"
#include "listener/ReplyWriter.h"

namespace merrowin::listener {
namespace {

// Table rows pair a handler with the exact bytes its reply must turn into. The row test gives a
// fresh TIdHTTPResponseInfo to the handler, which may change it, then passes it to PlanReply and
// compares the head and body separately. The remaining tests pin the constant standard reply
// against a composed one, and the texts built from errno values when a socket cannot be created or
// bound.
struct TReplyRow {
  std::string Name;
  std::function<void(TIdHTTPResponseInfo&)> Handler;
  std::string Head;
  std::string Body;
};

TEST(ReplyWriter, Rows) {
  // Content-Length appears only when there is a body: "boom!" gives 5, an empty message gives no
  // such line. It counts raw bytes, so "a", CR, LF and 0xE9 make 4.
  const std::vector<TReplyRow> rows = {
      {"standard reply", [](TIdHTTPResponseInfo&) {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Server: Indy/10.1.5\r\n\r\n",
       ""},
      {"failure with a message", [](TIdHTTPResponseInfo& r) { SetHandlerFailure(r, "boom!"); },
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 5\r\nServer: Indy/10.1.5\r\n\r\n",
       "boom!"},
      {"failure with an empty message", [](TIdHTTPResponseInfo& r) { SetHandlerFailure(r, ""); },
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Server: Indy/10.1.5\r\n\r\n",
       ""},
      {"failure message with CR LF and 8-bit bytes", [](TIdHTTPResponseInfo& r) { SetHandlerFailure(r, "a\r\n\xe9"); },
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 4\r\nServer: Indy/10.1.5\r\n\r\n",
       "a\r\n\xe9"},
      {"handler content text", [](TIdHTTPResponseInfo& r) { r.ContentText = "hi"; },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 2\r\nServer: Indy/10.1.5\r\n\r\n",
       "hi"},
      {"keep-alive asked for still closes", [](TIdHTTPResponseInfo& r) { r.CloseConnection = false; },
       std::string(kStandardReply), ""},
      {"headers already written: body only",
       [](TIdHTTPResponseInfo& r) {
         // With the flag set beforehand the head must come back empty, or the client would receive
         // a second set of headers inside the body.
         r.HeaderHasBeenWritten = true;
         r.ContentText = "late";
       },
       "", "late"},
      {"headers already written, nothing else", [](TIdHTTPResponseInfo& r) { r.HeaderHasBeenWritten = true; }, "", ""},
  };
  for (const TReplyRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TIdHTTPResponseInfo reply;
    row.Handler(reply);
    const TReplyWrites writes = PlanReply(reply);
    EXPECT_EQ(writes.Head, row.Head);
    EXPECT_EQ(writes.Body, row.Body);
    // Holds whether the handler set the flag or PlanReply did, so planning the same reply again
    // would not repeat the head.
    EXPECT_TRUE(reply.HeaderHasBeenWritten);
  }
}

TEST(ReplyWriter, StandardReplyConstant) {
  EXPECT_EQ(kStandardReply,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Server: Indy/10.1.5\r\n\r\n");
  // An untouched response object must compose to the same bytes as the constant, so a change to a
  // default has to be made in both places.
  TIdHTTPResponseInfo fresh;
  EXPECT_EQ(ComposeReplyHead(fresh), kStandardReply);
}

TEST(StartFailureText, Bind) {
  // EACCES alone has its own text; the other four codes tried, even EINVAL and EPERM, share this
  // one.
  const std::string inUse = "Could not bind socket. Address and port are already in use.";
  EXPECT_EQ(BindErrorText(EADDRINUSE), inUse);
  EXPECT_EQ(BindErrorText(EADDRNOTAVAIL), inUse);
  EXPECT_EQ(BindErrorText(EINVAL), inUse);
  EXPECT_EQ(BindErrorText(EPERM), inUse);
  EXPECT_EQ(BindErrorText(EACCES), "Could not bind socket. Permission denied.");
}

TEST(StartFailureText, SocketCreation) {
  // The number is the errno value itself and the second line is the system's text for it. 24 and
  // 97 are the Linux values, so these expectations are tied to that platform.
  EXPECT_EQ(SocketCreateErrorText(EMFILE), "Socket Error # 24\r\nToo many open files");
  EXPECT_EQ(SocketCreateErrorText(EAFNOSUPPORT), "Socket Error # 97\r\nAddress family not supported by protocol");
}

}  // namespace
}  // namespace merrowin::listener
