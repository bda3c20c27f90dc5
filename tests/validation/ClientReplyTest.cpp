// Scripted replies from a real TLS server on loopback -> answer text or the
// exact message text; keep-alive; a peer that goes away while we write.
#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace merrowin::validation::loopback {
namespace {

using namespace std::string_literals;
using TMode = TServerScript::TMode;

// Runs the HTTPS client against scripted loopback servers and compares the outcome, answer text or
// failure message, with an exact expected value. A table pairs one script with one result; the
// later tests cover what a row cannot show, such as redirects, the reply record left after a
// failure, kept connections and the size limit. A script holds the server's side of a connection:
// the bytes it sends and how it ends. Checks on how a connection ended come after WaitForFinished,
// because the server notices a close in its own time.
struct TReplyRow {
  const char* Name;
  TServerScript Script;
  TPostResult Expected;
};

// With cleanClose false the server drops the TCP connection without a TLS close_notify first. A
// reply read to close has to give the same answer either way, since the close is what marks its
// end.
TServerScript Reply(std::string bytes, bool cleanClose = true) {
  TServerScript s = TServerScript::Replying(std::move(bytes));
  s.CleanClose = cleanClose;
  return s;
}

TServerScript Mode(TMode mode, bool cleanClose = true) {
  TServerScript s = TServerScript::Doing(mode);
  s.CleanClose = cleanClose;
  return s;
}

TEST(ClientReply, ScriptedRepliesTable) {
  // The s suffix keeps the embedded NUL bytes, which would otherwise end the string at the fourth
  // byte. The length is 16, matching the Content-Length of the row that uses it, and the bytes
  // include a CR LF pair so that any line handling of the body would show.
  const std::string gzip = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x0b\x73\x0d\x0a\x00\xff"s;
  // Truncation is judged by framing. A Content-Length of 20 with 8 bytes delivered still gives
  // those 8 as the answer, but a chunk announced as 8 with 4 delivered is a failure. In the header
  // part, a close straight after the status line fails, while a close after one complete header
  // counts as a reply with an empty body. For the error statuses the expected text is the status
  // line alone, without the body.
  const TReplyRow rows[] = {
      {"200 with Content-Length", Reply(kVerifiedReply), Answer("VERIFIED")},
      {"200 read to close", Reply("HTTP/1.0 200 OK\r\nServer: t\r\n\r\nINVALID\r\nmore"), Answer("INVALID\r\nmore")},
      {"200 read to close, bare TCP close", Reply("HTTP/1.0 200 OK\r\n\r\nINVALID", false), Answer("INVALID")},
      {"Content-Length 20 delivering 8 then close", Reply("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nVERIFIED"),
       Answer("VERIFIED")},
      {"Content-Length 0", Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), Answer("")},
      {"204", Reply("HTTP/1.1 204 No Content\r\n\r\n"), Answer("")},
      {"100 then 200", Reply("HTTP/1.1 100 Continue\r\n\r\n"s + kVerifiedReply), Answer("VERIFIED")},
      {"200 with Location", Reply("HTTP/1.1 200 OK\r\nLocation: /elsewhere\r\nContent-Length: 8\r\n\r\nVERIFIED"),
       Failure("HTTP/1.1 200 OK")},
      {"304", Reply("HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\nbody"),
       Failure("HTTP/1.1 304 Not Modified")},
      {"404", Reply("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>Not Found</h1>"),
       Failure("HTTP/1.1 404 Not Found")},
      {"500", Reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!"),
       Failure("HTTP/1.1 500 Internal Server Error")},
      {"401", Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n"),
       Failure("HTTP/1.1 401 Unauthorized")},
      {"101", Reply("HTTP/1.1 101 Switching Protocols\r\n\r\n"), Failure("HTTP/1.1 101 Switching Protocols")},
      {"one-field status line", Reply("HTTP/1.1\r\n\r\n"), Failure("HTTP/1.1")},
      {"non-number status", Reply("HTTP/1.1 OK fine\r\nContent-Length: 2\r\n\r\nok"), Failure("HTTP/1.1 OK fine")},
      {"chunked", Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nVERI\r\n4\r\nFIED\r\n0\r\n\r\n"),
       Answer("VERIFIED")},
      {"chunked cut off", Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nVERI"),
       Failure("Connection Closed Gracefully.")},
      {"gzip returned raw", Reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 16\r\n\r\n" + gzip),
       Answer(gzip)},
      {"over-long status line", Reply("HTTP/1.1 200 " + std::string(16400, 'x') + "\r\n\r\n"),
       Failure("Max line length exceeded.")},
      {"over-long header line", Reply("HTTP/1.1 200 OK\r\nX-Big: " + std::string(16400, 'y') + "\r\n\r\n"),
       Failure("Max line length exceeded.")},
      {"status line then close", Reply("HTTP/1.1 200 OK\r\n"), Failure("Connection Closed Gracefully.")},
      {"one header then close: headers count", Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), Answer("")},
      {"close after the handshake", Mode(TMode::CloseAfterHandshake), Failure("Connection Closed Gracefully.")},
      {"close after the handshake, bare TCP close", Mode(TMode::CloseAfterHandshake, false),
       Failure("Connection Closed Gracefully.")},
      {"close during the handshake", Mode(TMode::CloseDuringHandshake), Failure("Error connecting with SSL.")},
      {"reset after the request", Mode(TMode::ResetAfterRequest),
       Failure("Socket Error # 10054\r\nConnection reset by peer.")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TTlsTestServer server(TTestPki::Shared().Good(), row.Script);
    EXPECT_EQ(PostOnce(server.Url()), row.Expected);
    // One connection per row, failures included, shows that the client does not quietly try again.
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
}

TEST(ClientReply, RedirectIsNotFollowed) {
  // The target has to exist before the redirecting server, because its URL, with the port it was
  // given, goes into the Location header. It would answer VERIFIED, so a followed redirect would
  // show up in the result as well as in the count.
  TTlsTestServer target(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 302 Found\r\nLocation: " + target.Url() +
                                                "\r\nContent-Length: 5\r\n\r\nmoved"));
  EXPECT_EQ(PostOnce(server.Url()), Failure("HTTP/1.1 302 Found"));
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(target.ConnectionCount(), 0u);
}

TEST(ClientReply, ReplyRecordAfterAFailure) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 500 Internal Server Error\r\nX-A: 1\r\n\r\nsecret"));
  // The test owns the handler and the client here so that it can look at both after the post. The
  // handler is declared first and therefore outlives the client that holds a pointer to it.
  TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
  TIdHTTP client;
  client.SetIOHandler(&handler);
  const TPostResult r = PostWith(client, server.Url());
  EXPECT_EQ(r, Failure("HTTP/1.1 500 Internal Server Error"));  // the body is not part of it
  EXPECT_EQ(client.Response.ResponseCode, 500);
  EXPECT_EQ(client.Response.ResponseText, "HTTP/1.1 500 Internal Server Error");
  // An ASSERT, because the next line indexes the first header and must not run on an empty list.
  ASSERT_EQ(client.Response.RawHeaders.size(), 1u);
  EXPECT_EQ(client.Response.RawHeaders[0].Name, "X-A");
  EXPECT_FALSE(handler.Connected());
}

// Keep-Alive decides whether the connection stays open after a reply, not whether it is used
// again: the second post opens a new connection in either case. The header value is matched
// without regard to case or surrounding blanks, Proxy-Connection counts too, and without such a
// header the connection is closed.
TEST(ClientReply, KeepAliveThenASecondPostOnANewConnection) {
  const struct {
    const char* Header;
    bool Kept;
  } rows[] = {
      {"Connection: Keep-Alive", true},
      {"Proxy-Connection:  keep-alive ", true},
      {"Connection: close", false},
      {"X-None: 1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Header);
    // The first connection stalls after its reply instead of closing. Whether the handler is still
    // connected then depends on the client's decision and not on a close by the server. The second
    // script serves the second connection.
    TTlsTestServer server(TTestPki::Shared().Good(),
                          std::vector<TServerScript>{TServerScript::Replying("HTTP/1.1 200 OK\r\n"s + row.Header +
                                                                                 "\r\nContent-Length: 2\r\n\r\nok",
                                                                             TServerScript::TAfter::Stall),
                                                     TServerScript::Replying(kVerifiedReply)});
    TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
    TIdHTTP client;
    client.SetIOHandler(&handler);
    EXPECT_EQ(PostWith(client, server.Url()), Answer("ok"));
    EXPECT_EQ(handler.Connected(), row.Kept);
    if (row.Kept) {
      // Still open: the server has not seen the client go.
      EXPECT_FALSE(server.Connections()[0].ClientClosed);
      EXPECT_FALSE(server.Connections()[0].Finished);
    } else {
      EXPECT_TRUE(server.WaitForFinished(1));
    }
    // For the kept rows this post also has to close the old connection; the wait for two finished
    // connections below would fail if it stayed open.
    EXPECT_EQ(PostWith(client, server.Url()), Answer("VERIFIED"));
    EXPECT_FALSE(handler.Connected());
    ASSERT_TRUE(server.WaitForFinished(2));
    const auto c = server.Connections();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].ClientClosed);
    const std::string expected = ExpectedValidationHead(24, server.Port()) + "a=1&cmd=_notify-validate";
    EXPECT_EQ(c[0].Received, expected);  // nothing sent on the old connection again
    EXPECT_EQ(c[1].Received, expected);
  }
}

// The reply asks for keep-alive and the server stalls, so neither side has a reason to close when
// the post ends. The close seen by the server must come from the handler being torn down.
TEST(ClientReply, KeptConnectionClosesWithTheHandler) {
  TTlsTestServer server(
      TTestPki::Shared().Good(),
      TServerScript::Replying("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
                              TServerScript::TAfter::Stall));
  EXPECT_EQ(PostOnce(server.Url()), Answer("ok"));
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_TRUE(server.Connections()[0].ClientClosed);
}

TEST(ClientReply, PeerGoneWhileWritingIsNoSigpipe) {
  // A 4 MiB body to a server that closes right after the handshake without
  // reading: the writes fail with EPIPE or ECONNRESET (or the read after them
  // sees the close first); the process must not get SIGPIPE.
  for (const bool clean : {true, false}) {
    TTlsTestServer server(TTestPki::Shared().Good(), Mode(TMode::AbortAfterHandshake, clean));
    // The default SIGPIPE action would end the whole test process, so getting past this call is
    // already part of the check.
    const TPostResult r = PostOnce(server.Url(), {}, nullptr, TestTrust(), {std::string(4 << 20, 'x')});
    EXPECT_FALSE(r.Ok);
    // Which text appears depends on timing: whether a write or the following read meets the close
    // first, and whether the close arrives as a reset.
    EXPECT_TRUE(r.Text == "Socket Error # 10054\r\nConnection reset by peer." ||
                r.Text == "Socket Error # 10058\r\nBroken pipe." || r.Text == "Connection Closed Gracefully.")
        << r;
  }
}

TEST(ClientReply, ReplyTooLarge) {
  TClientLimits limits;
  // The limit is inclusive and counts the body alone. The first reply is 19 bytes of status line
  // and blank line plus 1000 of body, 1019 in all, and passes; one more body byte fails.
  limits.MaxReply = 1000;
  {
    TTlsTestServer server(TTestPki::Shared().Good(),
                          TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'a')));
    EXPECT_EQ(PostOnce(server.Url(), limits), Answer(std::string(1000, 'a')));
  }
  {
    TTlsTestServer server(TTestPki::Shared().Good(),
                          TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'a')));
    EXPECT_EQ(PostOnce(server.Url(), limits), Failure("Reply too large."));
  }
  {
    // An endless chunked body (here: longer than the limit, then the server stalls).
    std::string chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk carries 0x10 = 16 bytes, so the 63rd brings the body to 1008, past the limit of
    // 1000. No closing zero chunk follows, so the client must give up while reading; waiting for
    // the end would run into the stall and give a time-out message instead.
    for (int i = 0; i < 200; ++i) chunks += "10\r\n0123456789abcdef\r\n";
    TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(chunks, TServerScript::TAfter::Stall));
    EXPECT_EQ(PostOnce(server.Url(), limits), Failure("Reply too large."));
  }
  {
    // The default bound: 1 MiB.
    TTlsTestServer server(TTestPki::Shared().Good(),
                          TServerScript::Replying("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" +
                                                  std::string(1048577, 'b')));
    // No limits are passed, so the default applies, and the body is one byte over it: 1048576 + 1.
    EXPECT_EQ(PostOnce(server.Url()), Failure("Reply too large."));
  }
}

}  // namespace
}  // namespace merrowin::validation::loopback
