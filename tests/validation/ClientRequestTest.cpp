// What goes on the wire: the exact request bytes, one write for the head and
// one for the body, the Accept-Encoding kept single, cookies on later posts.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Slack.h"
#include "net/ClientConnection.h"
#include "net/NetError.h"

namespace merrowin::validation::loopback {
namespace {

// Checks the client's requests byte for byte as the server received them, together with the TLS
// details around them: how the bytes are split over writes, the server name and session reuse.
// Most tests post once or more, wait for that many connections to finish, and then compare the
// server's records with a head built for the body length and port. The wait must come first, since
// the records are filled in while the server is still running. Others cover settings copied from a
// model client, cookies carried between posts, and requests refused before a byte is sent.
TEST(ClientRequest, ExactBytesForBodiesOfNBytes) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{21}, std::size_t{300}, std::size_t{40000}}) {
    SCOPED_TRACE(n);
    // The suffix is 21 characters long, so n = 300 gives 279 x's and the suffix, n = 21 the suffix
    // alone, and n = 1 just its first character, "&".
    std::string body = std::string(n > 21 ? n - 21 : 0, 'x') + std::string("&cmd=_notify-validate").substr(0, n);
    ASSERT_EQ(body.size(), n);
    TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
    // Leading blanks are the body rule's to remove; the logged text keeps them.
    EXPECT_EQ(PostOnce(server.Url(), {}, nullptr, TestTrust(), {" \t\r\n" + body}), Answer("VERIFIED"));
    ASSERT_TRUE(server.WaitForFinished(1));
    const auto c = server.Connections();
    ASSERT_EQ(c.size(), 1u);
    const std::string head = ExpectedValidationHead(n, server.Port());
    EXPECT_EQ(c[0].Received, head + body);
    // The head in one write (one TLS record), the body in the writes after it.
    ASSERT_GE(c[0].Reads.size(), 2u);
    EXPECT_EQ(c[0].Reads[0], head);
    // A TLS record holds at most 16384 bytes of plaintext. Up to that size the body must arrive as
    // a single read; 40000 bytes need at least three records, so there only the head's own read is
    // checked.
    if (n <= 16384) {
      EXPECT_EQ(c[0].Reads.size(), 2u);
      EXPECT_EQ(c[0].Reads[1], body);
    }
    EXPECT_EQ(c[0].ServerName, "localhost");  // SNI for a name
    EXPECT_FALSE(c[0].SessionReused);
  }
}

TEST(ClientRequest, IpLiteralHostHeaderAndNoSni) {
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  EXPECT_EQ(PostOnce(server.Url("127.0.0.1")), Answer("VERIFIED"));
  ASSERT_TRUE(server.WaitForFinished(1));
  const auto c = server.Connections();
  EXPECT_EQ(c[0].Received, ExpectedValidationHead(24, server.Port(), "", "127.0.0.1") + "a=1&cmd=_notify-validate");
  // SNI carries host names, not addresses, so a client given an IP literal leaves it out and the
  // server records an empty name.
  EXPECT_EQ(c[0].ServerName, "");
}

TEST(ClientRequest, SecondPostSendsIdentityOnceAndNoResumption) {
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
  // The same client makes both posts, so anything the first leaves in its request record would
  // show in the second. If the post added "identity" to Accept-Encoding each time, the second head
  // would no longer match.
  TIdHTTP client;
  client.Request.ContentType = "application/x-www-form-urlencoded";
  client.SetIOHandler(&handler);
  EXPECT_EQ(PostWith(client, server.Url()), Answer("VERIFIED"));
  EXPECT_EQ(PostWith(client, server.Url()), Answer("VERIFIED"));
  EXPECT_EQ(client.Request.AcceptEncoding, "identity");
  ASSERT_TRUE(server.WaitForFinished(2));
  const auto c = server.Connections();
  ASSERT_EQ(c.size(), 2u);
  const std::string expected = ExpectedValidationHead(24, server.Port()) + "a=1&cmd=_notify-validate";
  EXPECT_EQ(c[0].Received, expected);
  EXPECT_EQ(c[1].Received, expected);
  EXPECT_FALSE(c[1].SessionReused);  // a full handshake every time
}

TEST(ClientRequest, ContentTypeDefaultAndUserAgentKept) {
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
  TIdHTTP client;
  client.Request.ContentType = "text/html";  // replaced by the form post's default
  client.SetIOHandler(&handler);
  EXPECT_EQ(PostWith(client, server.Url()), Answer("VERIFIED"));
  EXPECT_EQ(client.Request.ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(client.Request.UserAgent, "Mozilla/3.0 (compatible; Indy Library)");
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_EQ(server.Connections()[0].Received, ExpectedValidationHead(24, server.Port()) + "a=1&cmd=_notify-validate");
}

TEST(ClientRequest, PerCallClientTakesEveryModelSetting) {
  // A model unlike the defaults in every setting the copy must take: its
  // request record, its limits, its read time-out, its cookie store and its
  // handler's CA file (no explicit trust).
  TTlsTestServer server(
      TTestPki::Shared().Good(),
      std::vector<TServerScript>{TServerScript::Replying(kVerifiedReply),
                                 TServerScript::Replying("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nVERIFIED!"),
                                 TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\nx", TServerScript::TAfter::Stall)});
  auto store = std::make_shared<TCookieStore>();
  TCookie cookie;
  cookie.Name = "c";
  cookie.Value = "1";
  cookie.Domain = "localhost";
  cookie.HostOnly = true;
  store->Add(cookie, TCookieStore::Now());
  TClientLimits limits;
  // Exactly the length of VERIFIED, so the first reply just fits and the 9 bytes of the second do
  // not, which proves that the limit was copied.
  limits.MaxReply = 8;
  TIdSSLIOHandlerSocketOpenSSL modelHandler;
  modelHandler.SSLOptions.CAFile = CaFile();
  TIdHTTP model(store, limits);
  model.SetIOHandler(&modelHandler);
  model.Request.Accept = "text/plain";
  model.Request.UserAgent = "Agent/1";
  // Set on the model's own limits after construction, so the copy must take the current value. The
  // third reply has no length and then stalls, which leaves the client waiting for more until this
  // time-out ends the post.
  model.Limits.ReadWait = std::chrono::milliseconds(200);

  // Each call uses a new client with no handler set by hand. The connection can be trusted only if
  // the copy also takes the CA file from the model's handler.
  auto post = [&] {
    TIdHTTP client;
    client.CopySettingsFrom(model);
    return PostWith(client, server.Url());
  };
  EXPECT_EQ(post(), Answer("VERIFIED"));
  EXPECT_EQ(post(), Failure("Reply too large."));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(), Failure("Read timed out."));  // 200 ms, not the 30 s of the limits
  EXPECT_LT(std::chrono::steady_clock::now() - start, Margin(std::chrono::seconds(3)));
  ASSERT_TRUE(server.WaitForFinished(3));
  // Written out in full because Accept and User-Agent differ from the default head. The cookie
  // shows that the model's store is in use, and 24 is the 3 bytes of "a=1" plus the 21 of the
  // suffix.
  EXPECT_EQ(server.Connections()[0].Received,
            "POST /cgi-bin/webscr HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 24\r\n"
            "Host: localhost:" +
                std::to_string(server.Port()) +
                "\r\n"
                "Accept: text/plain\r\n"
                "Accept-Encoding: identity\r\n"
                "User-Agent: Agent/1\r\n"
                "Cookie: c=1\r\n\r\n"
                "a=1&cmd=_notify-validate");
  EXPECT_EQ(model.Request.AcceptEncoding, "");  // the model itself is never changed
}

TEST(ClientRequest, RequestTooLargeForOneWriteSendsNothing) {
  // Over 2 GiB of address space for the request, mapped but never touched.
  const std::size_t size = (std::size_t{1} << 31) + 1;
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(bytes, MAP_FAILED);
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  {
    // The inner scope closes the connection before the mapping is released and before the wait
    // below, which needs the client's side to be gone.
    TClientConnection conn;
    const auto deadline = net::TClock::now() + std::chrono::seconds(10);
    conn.Open("localhost", server.Port(), *TestTrust(), deadline);
    try {
      conn.Write(std::string_view(static_cast<const char*>(bytes), size), deadline, std::chrono::seconds(10));
      ADD_FAILURE() << "no failure";
    } catch (const net::ENetError& e) {
      EXPECT_STREQ(e.what(), "Request too large.");
    }
  }
  EXPECT_EQ(::munmap(bytes, size), 0);
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_EQ(server.Connections()[0].Received, "");
}

// Follows a cookie store through three posts. From the first exchange early, sess and sec survive,
// early even though it came with the interim 100 reply. The others are not sent back: gone has
// expired, foreign names another domain, near names "host", which ends "localhost" but not at a
// dot, deep has a path outside /cgi-bin/webscr, and empty has no value.
TEST(ClientRequest, CookieHeaderOnALaterPost) {
  const std::string setCookies =
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: sess=abc; Path=/\r\n"
      "Set-Cookie: gone=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
      "Set-Cookie: foreign=1; Domain=example.com; Path=/\r\n"
      "Set-Cookie: near=1; Domain=host; Path=/\r\n"
      "set-cookie2: deep=1; Path=/other/\r\n"
      "Set-Cookie: empty=; Path=/\r\n"
      "Set-Cookie: sec=s; Secure\r\n"
      "Content-Length: 8\r\n\r\nVERIFIED";
  TTlsTestServer server(
      TTestPki::Shared().Good(),
      std::vector<TServerScript>{TServerScript::Replying("HTTP/1.1 100 Continue\r\nSet-Cookie: early=e\r\n\r\n" +
                                                         setCookies),
                                 TServerScript::Replying("HTTP/1.1 404 Not Found\r\nSet-Cookie: sess=new\r\n\r\n"),
                                 TServerScript::Replying(kVerifiedReply)});
  // The posts share this store, which is what carries the cookies from one call to the next.
  auto store = std::make_shared<TCookieStore>();
  EXPECT_EQ(PostOnce(server.Url(), {}, store), Answer("VERIFIED"));
  EXPECT_EQ(PostOnce(server.Url(), {}, store), Failure("HTTP/1.1 404 Not Found"));
  EXPECT_EQ(PostOnce(server.Url(), {}, store), Answer("VERIFIED"));
  ASSERT_TRUE(server.WaitForFinished(3));
  const auto c = server.Connections();
  ASSERT_EQ(c.size(), 3u);
  const std::string body = "a=1&cmd=_notify-validate";
  EXPECT_EQ(c[0].Received, ExpectedValidationHead(24, server.Port()) + body);  // no Cookie header on the first
  EXPECT_EQ(c[1].Received, ExpectedValidationHead(24, server.Port(), "early=e; sess=abc; sec=s") + body);
  // A failure reply's cookies are taken in too (replacement in place).
  EXPECT_EQ(c[2].Received, ExpectedValidationHead(24, server.Port(), "early=e; sess=new; sec=s") + body);
}

// A client made without a store has none until a reply arrives, and then keeps the one it created,
// so its own second post sends the cookie back. The single script answers both connections.
TEST(ClientRequest, StoreCreatedAtTheFirstReply) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n\r\nok"));
  TIdSSLIOHandlerSocketOpenSSL handler(TestTrust());
  TIdHTTP client;
  client.SetIOHandler(&handler);
  EXPECT_EQ(client.Cookies(), nullptr);
  EXPECT_EQ(PostWith(client, server.Url()), Answer("ok"));
  ASSERT_NE(client.Cookies(), nullptr);
  EXPECT_EQ(client.Cookies()->Cookies().size(), 1u);
  EXPECT_EQ(PostWith(client, server.Url()), Answer("ok"));
  ASSERT_TRUE(server.WaitForFinished(2));
  EXPECT_EQ(server.Connections()[1].Received,
            ExpectedValidationHead(24, server.Port(), "a=1") + "a=1&cmd=_notify-validate");
}

TEST(ClientRequest, OnlyHttpsIsUsed) {
  // The scheme is checked before connecting; otherwise the text would be a socket error for port
  // 1.
  const TPostResult r = PostOnce("http://localhost:1/cgi-bin/webscr");
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Text, "Unsupported URL scheme (only https is supported): http://localhost:1/cgi-bin/webscr");
  const TPostResult bad = PostOnce("https://bad host/cgi-bin/webscr");
  EXPECT_FALSE(bad.Ok);
  // rfind with position 0 tests for a prefix. The rest of the message is left open and printed if
  // the check fails.
  EXPECT_EQ(bad.Text.rfind("Invalid URL: ", 0), 0u) << bad.Text;
}

}  // namespace
}  // namespace merrowin::validation::loopback
