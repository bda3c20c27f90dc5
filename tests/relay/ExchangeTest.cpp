// The forward and replay exchange on real loopback sockets: the bytes that
// reach a handler of the test's own (plain, TLS with the test CA, and
// behind nginx), and what the line and the record say for each way the
// handler can answer or fail.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "RuleName.h"
#include "Slack.h"
#include "net/TlsTrust.h"
#include "relay/Exchange.h"
#include "relay/ForwardRequest.h"
#include "relay/Outcome.h"
#include "relay/RelayLimits.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::relay {
namespace {

using namespace std::chrono_literals;
using testsupport::EveryByte;
using testsupport::THandlerScript;
using testsupport::THttpTestServer;

// A notification body that a re-encoding forwarder would break.
const std::string kHostileBody =
    "payment_date=09%3A15%3A02+Dec+24%2C+2026+PST&payer_email=a%2Bb@example.com&x=1+2\r\n" + EveryByte() + "\r\n+%2B";

// A non-fatal check, since a fatal one cannot be used in a function that returns a value. A bad
// text is reported and an empty URL goes back.
TRelayUrl Url(const std::string& text) {
  auto u = ParseRelayUrl(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : TRelayUrl{};
}

// Builds the request with BuildForwardRequest and sends it with Exchange, so the tests cover both
// together. Without settings the default limits and trust apply.
TExchangeOutcome Forward(const TRelayUrl& to, const TReceivedRequest& rq, TExchangeSettings settings = {}) {
  return Exchange(to, BuildForwardRequest(rq, to), settings);
}

struct TBytesRow {
  const char* rule;
  TReceivedRequest request;
  std::string expectedHead;  // with "{port}" for the handler's port
  friend void PrintTo(const TBytesRow& r, std::ostream* os) { *os << r.rule; }
};

class ForwardBytes : public testing::TestWithParam<TBytesRow> {};

// What arrives is exactly the head the header rule gives and the body as
// received, whatever its bytes.
TEST_P(ForwardBytes, ArriveExactly) {
  THttpTestServer handler;
  // The query belongs to the configured URL and must show up in the request line, as the expected
  // heads spell it out.
  const TRelayUrl to = Url(handler.Url("/ipn?via=merrowin"));
  const TExchangeOutcome outcome = Forward(to, GetParam().request);
  // Only the start is compared, because the time in the brackets differs from run to run.
  EXPECT_EQ(ForwardLogLine(outcome).rfind("Forwarded: 200 OK (", 0), 0u) << ForwardLogLine(outcome);
  ASSERT_TRUE(handler.WaitForRequests(1));
  std::string head = GetParam().expectedHead;
  // 6 is the length of "{port}". Each expected head must contain it, or replace throws on the
  // position not found.
  head.replace(head.find("{port}"), 6, std::to_string(handler.Port()));
  // One comparison over head and body, so an extra, missing or reordered header fails as surely as
  // a changed byte.
  EXPECT_EQ(handler.Requests().at(0), head + GetParam().request.Body);
  // Waits for the connection's end first, since a reset could still come after the request has
  // been read.
  ASSERT_TRUE(handler.WaitForFinished(1));
  EXPECT_EQ(handler.Resets(), 0u) << "the forward ends with an orderly close";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ForwardBytes,
    testing::Values(
        TBytesRow{"EveryByteCrLfPlusAndEscapedPlus",
                  {"POST",
                   {{"Host", "merchant.example"},
                    {"Content-Type", "application/x-www-form-urlencoded; charset=windows-1252"},
                    {"Content-Length", "999"},
                    {"Connection", "keep-alive"},
                    {"Expect", "100-continue"},
                    {"User-Agent", "PayPal IPN ( https://www.paypal.com/ipn )"},
                    {"transfer-encoding", "identity"},
                    {"X-Trace", "a+b %2B"}},
                   kHostileBody,
                   "127.0.0.1"},
                  "POST /ipn?via=merrowin HTTP/1.1\r\n"
                  "Content-Type: application/x-www-form-urlencoded; charset=windows-1252\r\n"
                  "User-Agent: PayPal IPN ( https://www.paypal.com/ipn )\r\n"
                  "X-Trace: a+b %2B\r\n"
                  "Host: 127.0.0.1:{port}\r\n"
                  "Content-Length: " +
                      std::to_string(kHostileBody.size()) +
                      "\r\n"
                      "Connection: close\r\n"
                      "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
        TBytesRow{"SendersForwardedForComesFirst",
                  {"POST", {{"X-Forwarded-For", "198.51.100.7"}, {"Content-Type", "text/plain"}}, "a=1", "::1"},
                  "POST /ipn?via=merrowin HTTP/1.1\r\n"
                  "Content-Type: text/plain\r\n"
                  "Host: 127.0.0.1:{port}\r\n"
                  "Content-Length: 3\r\n"
                  "Connection: close\r\n"
                  "X-Forwarded-For: 198.51.100.7, ::1\r\n\r\n"},
        TBytesRow{"GetWithoutBodyAnnouncesNone",
                  {"GET", {{"Host", "merchant"}}, "", "127.0.0.1"},
                  "GET /ipn?via=merrowin HTTP/1.1\r\n"
                  "Host: 127.0.0.1:{port}\r\n"
                  "Connection: close\r\n"
                  "X-Forwarded-For: 127.0.0.1\r\n\r\n"}),
    RuleName());

// The plain notification for tests where the outcome matters, not the bytes sent.
const TReceivedRequest kNotification{"POST",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     "txn_id=1",
                                     "127.0.0.1"};

// Short bounds, so the stalling handler is given up on quickly.
TExchangeSettings ShortBounds() {
  TExchangeSettings s;
  s.Limits.ConnectTimeout = 2s;
  // Well below the deadline, so a silent handler ends in "Read timed out." after about 300 ms
  // instead of holding the test for 3 s.
  s.Limits.ReadWait = 300ms;
  s.Limits.ExchangeDeadline = 3s;
  return s;
}

// A row gives the handler's script and what both the log line and the record must say about it.
// The JSON members can hold a value or null, so they are compared directly with the record's
// fields. A null status marks a failure and selects how the line is compared.
struct TOutcomeRow {
  const char* rule;
  THandlerScript script;
  std::string line;  // the log line up to " (" for a status, whole for a failure
  nlohmann::ordered_json status, reason, error, body;
  friend void PrintTo(const TOutcomeRow& r, std::ostream* os) { *os << r.rule; }
};

class ForwardExchange : public testing::TestWithParam<TOutcomeRow> {};

TEST_P(ForwardExchange, LineAndRecordSaySo) {
  const TOutcomeRow& row = GetParam();
  THttpTestServer handler(row.script);
  const auto started = std::chrono::steady_clock::now();
  const TExchangeOutcome outcome = Forward(Url(handler.Url()), kNotification, ShortBounds());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s + Margin(1s));  // the exchange's own bound
  const std::string line = ForwardLogLine(outcome);
  if (row.status.is_null()) {
    EXPECT_EQ(line, row.line);
  } else {
    // The two characters more are the " (", which pin where the text ends: "Forwarded: 204" alone
    // would also accept a line that goes on with a reason.
    EXPECT_EQ(line.substr(0, row.line.size() + 2), row.line + " (") << line;
    EXPECT_TRUE(line.ends_with(" ms)")) << line;
  }
  // The record is made from the same outcome as the line, so the two cannot describe different
  // exchanges.
  const auto record = records::ForwardJson(ForwardFields(handler.Url(), outcome));
  EXPECT_EQ(record["url"], handler.Url());
  EXPECT_EQ(record["status"], row.status);
  EXPECT_EQ(record["reason"], row.reason);
  // The record keeps the error as it is, with CR LF inside; the log line shows the same text on
  // one line with a blank instead.
  EXPECT_EQ(record["error"], row.error);
  EXPECT_EQ(record["body"], row.body);
  EXPECT_EQ(record["ms"], outcome.Elapsed.count());
}

// The reply goes out as given, without a length or status being added, so a row can also send a
// broken or an empty one.
THandlerScript Replying(std::string reply) { return {THandlerScript::TMode::Reply, std::move(reply)}; }

// Once a final status has arrived the forward counts as answered, even if the body stops at 4 of
// 100 bytes; the part is kept. Before that, a reset, a stall or a close is a failure with null
// status, reason and body. Interim 1xx replies are skipped, however many and whatever their code,
// except 101: it ends the exchange with its own status line as the error, and the 200 after it is
// not used. A status without a reason gives an empty string, not null.
INSTANTIATE_TEST_SUITE_P(
    Rules, ForwardExchange,
    testing::Values(
        TOutcomeRow{"Answers200", Replying("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), "Forwarded: 200 OK", 200,
                    "OK", nullptr, "ok"},
        TOutcomeRow{"Answers500", Replying("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"),
                    "Forwarded: 500 Internal Server Error", 500, "Internal Server Error", nullptr, "oops"},
        TOutcomeRow{"AnswersWithoutReasonOrLength", Replying("HTTP/1.0 204\r\n\r\n"), "Forwarded: 204", 204, "",
                    nullptr, ""},
        TOutcomeRow{"StatusThenClosesMidBody", Replying("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"),
                    "Forwarded: 200 OK", 200, "OK", nullptr, "part"},
        TOutcomeRow{"Resets",
                    {THandlerScript::TMode::Reset, ""},
                    "Forwarded: failed: Socket Error # 10054 Connection reset by peer.",
                    nullptr,
                    nullptr,
                    "Socket Error # 10054\r\nConnection reset by peer.",
                    nullptr},
        TOutcomeRow{"Stalls",
                    {THandlerScript::TMode::Stall, ""},
                    "Forwarded: failed: Read timed out.",
                    nullptr,
                    nullptr,
                    "Read timed out.",
                    nullptr},
        TOutcomeRow{"ClosesWithoutAnswer", Replying(""), "Forwarded: failed: Connection Closed Gracefully.", nullptr,
                    nullptr, "Connection Closed Gracefully.", nullptr},
        TOutcomeRow{"EveryInterimReplyBeforeTheFinalIsSkipped",
                    Replying("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                             "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                             "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"),
                    "Forwarded: 201 Created", 201, "Created", nullptr, "ok"},
        TOutcomeRow{"AnInterimReplyWithAnOddCodeIsSkippedToo",
                    Replying("HTTP/1.1 199 Whatever\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                    "Forwarded: 200 OK", 200, "OK", nullptr, "ok"},
        TOutcomeRow{"SwitchingProtocolsEndsTheExchangeAsAFailure",
                    Replying("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"),
                    "Forwarded: failed: HTTP/1.1 101 Switching Protocols", nullptr, nullptr,
                    "HTTP/1.1 101 Switching Protocols", nullptr}),
    RuleName());

// The replay's line reports the final status too, after any interim ones.
TEST(ForwardExchange, ReplayLineReportsTheFinalStatus) {
  THttpTestServer handler(Replying("HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const auto outcome = Forward(Url(handler.Url()), kNotification, ShortBounds());
  // Tab-separated: the time and id passed in, then the handler's status line whole, with its HTTP
  // version, unlike the forward's log line.
  EXPECT_EQ(ReplayLine("2026-12-24T10:00:00Z", "T1", outcome), "2026-12-24T10:00:00Z\tT1\tHTTP/1.1 200 OK");
  EXPECT_TRUE(AnsweredWith2xx(outcome));
}

// A reply to HEAD has no body, whatever its Content-Length says: the
// exchange ends at the head even though the handler keeps the connection
// open (otherwise it would last the whole read wait).
TEST(ForwardExchange, ReplyToHeadHasNoBody) {
  // Announces 100 bytes, sends none and keeps the connection open, so a client waiting for a body
  // would hang until its read wait ends.
  THttpTestServer handler({THandlerScript::TMode::ReplyAndHold, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"});
  TExchangeSettings settings;
  // Long on purpose: finishing in less than this shows that no body was waited for, even on a slow
  // machine.
  settings.Limits.ReadWait = Margin(20s);
  settings.Limits.ExchangeDeadline = Margin(40s);
  const TReceivedRequest head{"HEAD", {}, "", "127.0.0.1"};
  const auto outcome = Forward(Url(handler.Url()), head, settings);
  // Fatal, because the next line dereferences the status line.
  ASSERT_TRUE(outcome.StatusLine) << outcome.Error;
  EXPECT_EQ(*outcome.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(outcome.ReplyBody, "");
  EXPECT_LT(outcome.Elapsed, settings.Limits.ReadWait) << "the sender was held for the body";
  ASSERT_TRUE(handler.WaitForRequests(1));
  EXPECT_TRUE(handler.Requests().at(0).starts_with("HEAD /ipn HTTP/1.1\r\n")) << handler.Requests().at(0);
  // The same head to a GET is read for its body, which the close cuts short.
  THttpTestServer getHandler(Replying("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"));
  // The counterpart: for GET the announced body is read, and the close after 4 bytes leaves
  // "part".
  const auto got = Forward(Url(getHandler.Url()), {"GET", {}, "", "127.0.0.1"}, ShortBounds());
  EXPECT_EQ(got.ReplyBody, "part");
}

// IPv6: a bracketed literal is connected to over AF_INET6, with the
// bracketed host in Host; a name still resolves (here to 127.0.0.1).
TEST(ForwardExchange, ReachesIPv6LiteralsAndNames) {
  THandlerScript v6 = Replying("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
  // Has to be set before the server is made from the script.
  v6.OnIPv6 = true;
  THttpTestServer handler(v6);
  // Makes sure the handler really is on IPv6; otherwise the rest could pass over IPv4 and prove
  // nothing.
  ASSERT_EQ(handler.Url().rfind("http://[::1]:", 0), 0u);
  const auto outcome = Forward(Url(handler.Url()), kNotification, ShortBounds());
  EXPECT_EQ(ForwardLogLine(outcome).rfind("Forwarded: 200 OK (", 0), 0u) << ForwardLogLine(outcome);
  EXPECT_EQ(outcome.ReplyBody, "v6");
  ASSERT_TRUE(handler.WaitForRequests(1));
  // The line breaks on both sides make this a whole header line, so the brackets and the port have
  // to be there exactly.
  EXPECT_NE(handler.Requests().at(0).find("\r\nHost: [::1]:" + std::to_string(handler.Port()) + "\r\n"),
            std::string::npos)
      << handler.Requests().at(0);

  THttpTestServer byName;
  const auto named =
      Forward(Url("http://localhost:" + std::to_string(byName.Port()) + "/ipn"), kNotification, ShortBounds());
  EXPECT_EQ(ForwardLogLine(named).rfind("Forwarded: 200 OK (", 0), 0u) << ForwardLogLine(named);
}

TEST(ForwardExchange, RefusedConnectionFailsWithTheSocketText) {
  std::uint16_t port = 0;
  // Listening briefly yields a port number that the system had free. After the close a connection
  // to it is refused at once instead of running into the connect timeout.
  const int fd = testsupport::ListenOnLoopback(1, &port, "a port to refuse");
  ::close(fd);  // nothing listens there now
  const auto outcome = Forward(Url("http://127.0.0.1:" + std::to_string(port) + "/"), kNotification, ShortBounds());
  // A refusal carries the socket text with the number 10061, joined into one line.
  EXPECT_EQ(ForwardLogLine(outcome), "Forwarded: failed: Socket Error # 10061 Connection refused.");
}

// A reply body beyond the kept 64 KiB does not fail the forward: the status
// counts and the first 64 KiB are kept, whether its length is declared or
// the body runs to the close.
TEST(ForwardExchange, LargeReplyBodyKeepsItsFirst64KiB) {
  std::string body(200 * 1024, 'x');
  // A repeating alphabet instead of one letter, so a piece lost, doubled or shifted within the
  // kept part shows. Position 65535 holds 'p', as 65535 % 26 is 15.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // The first head declares 204800 bytes; the second gives no length, so the body ends with the
  // connection. Both must keep the same first part.
  for (const std::string& head : {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                                  std::string("HTTP/1.1 200 OK\r\n\r\n")}) {
    THttpTestServer handler(Replying(head + body));
    const auto outcome = Forward(Url(handler.Url()), kNotification, ShortBounds());
    ASSERT_TRUE(outcome.StatusLine) << outcome.Error;
    EXPECT_EQ(*outcome.StatusLine, "HTTP/1.1 200 OK");
    // An exact comparison: keeping one byte more or less than the limit fails.
    EXPECT_EQ(outcome.ReplyBody, body.substr(0, kMaxForwardReplyBody));
    // What was left unread is drained at the close: the handler sees no reset.
    ASSERT_TRUE(handler.WaitForFinished(1));
    EXPECT_EQ(handler.Resets(), 0u);
  }
}

// https: verified against the test CA, the same bytes inside the TLS.
TEST(ForwardTls, TrustedHandlerGetsTheSameBytes) {
  testsupport::TTempDir dir;
  // The file has to exist before the trust below is made from its path.
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  testsupport::TTlsTestServer server(testsupport::TTestPki::Shared().Good(),
                                     testsupport::TServerScript::Replying(
                                         "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"));
  // The name localhost is used instead of an address, and the same name has to appear in the Host
  // header.
  const TRelayUrl to = Url(server.Url("localhost", "/ipn"));
  TExchangeSettings settings;
  settings.Trust = std::make_shared<net::TTlsTrust>(dir.File("ca.pem"));
  // The sender's address is not a loopback one, so the X-Forwarded-For expected below can only
  // come from the request, not from the test's own connection.
  const TReceivedRequest rq{"POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, kHostileBody, "10.1.2.3"};
  const auto outcome = Forward(to, rq, settings);
  EXPECT_EQ(ForwardLogLine(outcome).rfind("Forwarded: 202 Accepted (", 0), 0u) << ForwardLogLine(outcome);
  // The connection must be over before its received bytes are compared, or the body might still be
  // incomplete.
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_EQ(server.Connections().at(0).Received,
            "POST /ipn HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: localhost:" +
                std::to_string(server.Port()) + "\r\nContent-Length: " + std::to_string(kHostileBody.size()) +
                "\r\nConnection: close\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n" + kHostileBody);
}

TEST(ForwardTls, UntrustedHandlerFailsWithTheSslText) {
  // The certificate is the one the test above accepts. ShortBounds sets no trust, so the test CA
  // is unknown here and the handshake has to fail.
  testsupport::TTlsTestServer server(testsupport::TTestPki::Shared().Good(),
                                     testsupport::TServerScript::Replying("HTTP/1.1 200 OK\r\n\r\n"));
  const auto outcome = Forward(Url(server.Url("localhost", "/ipn")), kNotification, ShortBounds());
  // The log line carries one general text for the failed handshake, and the 200 the server would
  // send plays no part.
  EXPECT_EQ(ForwardLogLine(outcome), "Forwarded: failed: Error connecting with SSL.");
}

// nginx as the real server in front of the test's handler: it takes the
// forward's framing as HTTP and passes the body on unchanged.
TEST(ForwardNginx, RealServerTakesTheRequestAndPassesTheBodyOn) {
  // A machine without nginx skips the test instead of failing it.
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps --bench)";
  THttpTestServer handler(Replying("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nhandled"));
  testsupport::TTempDir dir;
  std::uint16_t port = 0;
  ::close(testsupport::ListenOnLoopback(1, &port, "a port for nginx"));
  {
    std::ofstream conf(dir.File("nginx.conf"));
    // In the foreground and without a master process nginx stays the one child that was started,
    // so ending that child ends the server. The pid, log, body and proxy paths lie in the
    // temporary directory, so no system directory has to be writable.
    conf << "daemon off; master_process off; worker_processes 1; pid " << dir.File("nginx.pid") << ";\n"
         << "error_log " << dir.File("error.log") << ";\n"
         << "events { worker_connections 64; }\n"
         << "http { access_log off; client_body_temp_path " << dir.Path() << "; proxy_temp_path " << dir.Path()
         << ";\n  server { listen 127.0.0.1:" << port << ";\n"
         << "    location / { proxy_pass http://127.0.0.1:" << handler.Port() << "; } } }\n";
  }
  // The -e option names the error log for the time before the configuration is read; without it
  // nginx would first try its built-in path.
  testsupport::ChildProcess nginx("/usr/sbin/nginx",
                                  {"-p", dir.Path(), "-c", dir.File("nginx.conf"), "-e", dir.File("error.log")});
  TExchangeOutcome outcome;
  // Tries are repeated for up to 10 s because nginx needs a moment to listen. Any status line ends
  // the loop, also an error page from nginx; the checks after it tell that apart from the
  // handler's own reply.
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    outcome = Forward(Url("http://127.0.0.1:" + std::to_string(port) + "/ipn"),
                      {"POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, kHostileBody, "127.0.0.1"});
    if (outcome.StatusLine) break;
    std::this_thread::sleep_for(50ms);  // until nginx listens
  }
  // If no try got an answer, the last error and nginx's own output explain why.
  ASSERT_TRUE(outcome.StatusLine) << outcome.Error << nginx.Stderr();
  EXPECT_EQ(*outcome.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(outcome.ReplyBody, "handled");
  ASSERT_TRUE(handler.WaitForRequests(1));
  const std::string got = handler.Requests().at(0);
  // The first blank line ends the head. The body has line breaks of its own, so searching from the
  // back could cut in the wrong place.
  const auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // Only the body and two headers are compared, since a proxy writes its own head for the second
  // connection. The 4 skips the blank line itself.
  EXPECT_EQ(got.substr(headEnd + 4), kHostileBody);
  // The configuration adds no such header, so it must be the one the forward sent, passed through
  // by nginx.
  EXPECT_NE(got.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << got.substr(0, headEnd);
  // Shows that nginx read the body by the announced length and passed on the same size.
  EXPECT_NE(got.find("\r\nContent-Length: " + std::to_string(kHostileBody.size()) + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace merrowin::relay
