// The postback endpoint on the wire: real sockets on loopback, plain and
// TLS (a client trusting the written authority file, or the merchant's own
// certificate), the 404 path, the answer override, the start's failures,
// and the listener's bounds holding there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Slack.h"
#include "postback/Answer.h"
#include "postback/Endpoint.h"
#include "postback/EndpointUrl.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/TlsClient.h"
#include "support/TlsServerParts.h"

namespace merrowin::postback {
namespace {

using listener::test::Exchange;
using listener::test::TLoopbackClient;

// The body holds both "+" for a space and percent escapes, so a copy that was decoded and encoded
// again can differ from it in bytes while meaning the same. The first HTTP test changes one "+"
// for exactly that reason.
constexpr std::string_view kNotification =
    "mc_gross=19.95&payment_date=20%3A12%3A59+Jan+13%2C+2009+PST&txn_id=61E67681CH3238416&"
    "payment_status=Completed&ipn_track_id=a1b2c3&charset=windows-1252";

// Content-Length is counted from the body passed in, so a body that a test has altered or made
// oversized still goes out as a well-formed request. The path goes in unchecked and may carry a
// query.
std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The form with the command in front. The other accepted form, with the command appended at the
// end, is written out by hand where it is tested.
std::string Exact(std::string_view body) { return "cmd=_notify-validate&" + std::string(body); }

// The postbacks the callback saw, from whatever thread.
class TSeen {
 public:
  // The callback holds a bare pointer to this object, so the object must outlive the endpoint. The
  // tests declare it before the endpoint, which is then destroyed first.
  TPostbackCallback Callback() {
    return [this](const TPostback& p) {
      const std::lock_guard lock(mutex_);
      seen_.push_back(p);
    };
  }
  // Returns a copy taken under the lock, so a test can index it while a listener thread may still
  // be appending.
  std::vector<TPostback> All() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TPostback> seen_;
};

// Reads the real port back out of the URL the endpoint reports, since the tests ask for port 0 and
// the system picks one. A URL that does not parse gives 0.
std::uint16_t PortOf(const std::string& url) {
  const auto parts = ParseEndpointUrl(url);
  return parts ? parts->Port : 0;
}

// The settings with only what a test sets.
struct TSet {
  // The empty initializers let a test name just the fields it needs in a designated initializer.
  // The fields it leaves out become empty strings, default limits and no override.
  std::string Url{};
  std::string CertFile{};
  std::string KeyFile{};
  std::string CaFile{};
  listener::TListenerLimits Limits{};
  // Three states: unset leaves the noted answer in force, while true or false replaces it for
  // exact postbacks.
  std::optional<bool> ExactAnswer{};
};
// Copies field by field, so a field added to TSet has no effect on the endpoint until it is copied
// here too.
TPostbackEndpointSettings Settings(const TSet& x) {
  TPostbackEndpointSettings s;
  s.Url = x.Url;
  s.CertFile = x.CertFile;
  s.KeyFile = x.KeyFile;
  s.CaFile = x.CaFile;
  s.Limits = x.Limits;
  s.ExactAnswer = x.ExactAnswer;
  return s;
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// On failure it returns null, so the caller has to assert the pointer before using it.
std::unique_ptr<TPostbackEndpoint> StartOrFail(const TSet& set, TSeen& seen) {
  auto started = TPostbackEndpoint::Start(Settings(set), seen.Callback());
  EXPECT_TRUE(started.Ok()) << (started.Ok() ? "" : started.Error());
  return started.Ok() ? std::move(*started) : nullptr;
}

TEST(EndpointUrl, ReadsEachForm) {
  const struct {
    const char* rule;
    const char* url;
    bool https;
    const char* host;
    int port;
    const char* path;
  } rows[] = {
      {"http_with_port_and_path", "http://127.0.0.1:8081/cgi-bin/webscr", false, "127.0.0.1", 8081, "/cgi-bin/webscr"},
      {"https_port_zero", "https://localhost:0/v1/validate", true, "localhost", 0, "/v1/validate"},
      {"scheme_in_any_case", "HTTPS://shop.example:443/x", true, "shop.example", 443, "/x"},
      {"no_port_takes_the_schemes", "http://shop.example/ipn", false, "shop.example", 80, "/ipn"},
      {"no_port_https", "https://shop.example/ipn", true, "shop.example", 443, "/ipn"},
      {"no_path_is_root", "http://127.0.0.1:0", false, "127.0.0.1", 0, "/"},
      {"query_and_fragment_are_not_path", "http://127.0.0.1:0/a/b?x=1#f", false, "127.0.0.1", 0, "/a/b"},
      {"ipv6_in_brackets", "http://[::1]:0/p", false, "::1", 0, "/p"},
      {"highest_port", "http://h:65535/p", false, "h", 65535, "/p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    const auto got = ParseEndpointUrl(row.url);
    // Fatal, because the checks below dereference the result. A row that fails to parse ends the
    // test with its rule name in the trace.
    ASSERT_TRUE(got.Ok()) << got.Error();
    EXPECT_EQ(got->Https, row.https);
    EXPECT_EQ(got->Host, row.host);
    EXPECT_EQ(got->Port, row.port);
    EXPECT_EQ(got->Path, row.path);
  }
  // The parsed host has no brackets, so the text form has to put them back or the port could not
  // be told from the address. The port argument wins over the parsed one: 0 becomes 8443.
  const auto v6 = ParseEndpointUrl("https://[::1]:0/p");
  ASSERT_TRUE(v6.Ok());
  EXPECT_EQ(EndpointUrlText(*v6, 8443), "https://[::1]:8443/p");
}

TEST(EndpointUrl, RefusesWhatIsNotOne) {
  // Each URL stays close to an accepted one. 65536 is one above the highest port accepted in the
  // test before, and "8o" starts with a digit, so a parser that stopped at the first non-digit
  // would take it as port 8.
  const struct {
    const char* rule;
    const char* url;
  } rows[] = {
      {"other_scheme", "ftp://127.0.0.1:0/p"},
      {"no_scheme", "127.0.0.1:0/p"},
      {"empty_host", "http://:8080/p"},
      {"empty_port", "http://127.0.0.1:/p"},
      {"port_too_large", "http://127.0.0.1:65536/p"},
      {"port_not_a_number", "http://127.0.0.1:8o/p"},
      {"user_name", "http://user@127.0.0.1:0/p"},
      {"blank_inside", "http://127.0.0.1:0/a b"},
      {"control_byte", "http://127.0.0.1:0/a\r\nb"},
      {"unclosed_ipv6", "http://[::1:0/p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_FALSE(ParseEndpointUrl(row.url).Ok());
  }
}

TEST(EndpointHttp, AnswersEachPostbackAsTheServiceWouldAndReportsIt) {
  TSeen seen;
  auto endpoint = StartOrFail({.Url = "http://127.0.0.1:0/cgi-bin/webscr"}, seen);
  ASSERT_TRUE(endpoint);
  // The reported URL carries the bound port in place of the requested 0, and everything else in it
  // is unchanged.
  const std::uint16_t port = PortOf(endpoint->Url());
  ASSERT_NE(port, 0);
  EXPECT_EQ(endpoint->Url(), "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/webscr");
  EXPECT_EQ(endpoint->CaFile(), "");
  // Noted before any request is sent, because a postback is judged against what has been noted by
  // the time it arrives.
  endpoint->Note(std::string(kNotification), "2026-12-26T03:00:00.000Z", "VERIFIED");

  // Exact, both forms the service takes: the service's own answer, byte for byte.
  EXPECT_EQ(Exchange(port, Post("/cgi-bin/webscr", Exact(kNotification))).Bytes, PostbackReplyBytes(true));
  EXPECT_EQ(Exchange(port, Post("/cgi-bin/webscr?x=1", std::string(kNotification) + "&cmd=_notify-validate")).Bytes,
            PostbackReplyBytes(true));
  // A "+" re-encoded as "%20": INVALID, the difference named.
  std::string reencoded = Exact(kNotification);
  // Swaps six characters for eight, so just the first "+" of the date changes and the one before
  // "13" stays. Post counts the length afterwards, so the longer body is still framed correctly.
  reencoded.replace(reencoded.find("59+Jan"), 6, "59%20Jan");
  EXPECT_EQ(Exchange(port, Post("/cgi-bin/webscr", reencoded)).Bytes, PostbackReplyBytes(false));
  // Nothing like it was noted: INVALID.
  EXPECT_EQ(Exchange(port, Post("/cgi-bin/webscr", "cmd=_notify-validate&txn_id=OTHER")).Bytes,
            PostbackReplyBytes(false));

  // The exchanges ran one after another, so the reports are in request order. The count relies on
  // the callback having run by the time the client has its whole reply.
  const std::vector<TPostback> all = seen.All();
  // Fatal, since the checks below index up to the fourth entry.
  ASSERT_EQ(all.size(), 4U);
  EXPECT_TRUE(all[0].Verdict.Comparison.Exact);
  EXPECT_TRUE(all[0].Verdict.Verified);
  ASSERT_TRUE(all[0].Verdict.Of);
  EXPECT_EQ(all[0].Verdict.Of->Received, "2026-12-26T03:00:00.000Z");
  EXPECT_EQ(all[0].Body, Exact(kNotification));
  EXPECT_EQ(all[0].Target, "/cgi-bin/webscr");
  // A prefix test: rfind from position 0 can match only at the start. Whatever follows the address
  // is left open.
  EXPECT_EQ(all[0].Peer.rfind("127.0.0.1", 0), 0U) << all[0].Peer;
  EXPECT_GE(all[0].ReceivedAt, all[0].Verdict.Of->NotedAt);
  // The query is kept in the reported target although it played no part in choosing the path.
  EXPECT_EQ(all[1].Target, "/cgi-bin/webscr?x=1");
  EXPECT_TRUE(all[1].Verdict.Verified);

  EXPECT_FALSE(all[2].Verdict.Comparison.Exact);
  EXPECT_FALSE(all[2].Verdict.Verified);
  // Exactly one difference, tied to the parameter it sits in: the untouched fields must not be
  // reported along with the date.
  ASSERT_EQ(all[2].Verdict.Comparison.Differences.size(), 1U);
  EXPECT_EQ(all[2].Verdict.Comparison.Differences[0].Kind, TDifferenceKind::PlusReencoded);
  EXPECT_EQ(all[2].Verdict.Comparison.Differences[0].Parameter, "payment_date");

  // With no matching notification there is nothing to point at, so the reference stays empty,
  // unlike in the first report.
  EXPECT_FALSE(all[3].Verdict.Of);
  EXPECT_FALSE(all[3].Verdict.Verified);
}

TEST(EndpointHttp, ExactGetsTheNotedAnswerOrTheOverride) {
  // The last two rows set the override against the noted answer in both directions: true over no
  // answer gives VERIFIED, false over a noted VERIFIED gives INVALID. The third shows that an
  // exact match without a noted answer is still INVALID.
  const struct {
    const char* rule;
    std::optional<std::string> noted;
    std::optional<bool> override;
    bool verified;
  } rows[] = {
      {"noted_verified", "VERIFIED", std::nullopt, true},
      {"noted_invalid", "INVALID", std::nullopt, false},
      {"no_answer_noted", std::nullopt, std::nullopt, false},
      {"override_verified_over_none", std::nullopt, true, true},
      {"override_invalid_over_verified", "VERIFIED", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    TSeen seen;
    // A new endpoint for each row keeps the notification noted in one row, with its answer, out of
    // the next.
    auto endpoint = StartOrFail({.Url = "http://127.0.0.1:0/v", .ExactAnswer = row.override}, seen);
    ASSERT_TRUE(endpoint);
    endpoint->Note(std::string(kNotification), "r", row.noted);
    const std::uint16_t port = PortOf(endpoint->Url());
    EXPECT_EQ(Exchange(port, Post("/v", Exact(kNotification))).Bytes, PostbackReplyBytes(row.verified));
    // Not exact stays INVALID, whatever the override.
    EXPECT_EQ(Exchange(port, Post("/v", std::string(kNotification))).Bytes, PostbackReplyBytes(false));
  }
}

TEST(EndpointHttp, AnotherPathOrMethodGets404AndChangesNothing) {
  TSeen seen;
  auto endpoint = StartOrFail({.Url = "http://127.0.0.1:0/cgi-bin/webscr"}, seen);
  ASSERT_TRUE(endpoint);
  endpoint->Note(std::string(kNotification), "r", "VERIFIED");
  const std::uint16_t port = PortOf(endpoint->Url());
  // The path has to match as a whole: one letter more, the root and the parent directory all miss.
  // The last request has the right path but the wrong method.
  for (const std::string& request :
       {Post("/cgi-bin/webscrx", Exact(kNotification)), Post("/", Exact(kNotification)),
        Post("/cgi-bin/", Exact(kNotification)), std::string("GET /cgi-bin/webscr HTTP/1.1\r\nHost: h\r\n\r\n")}) {
    // The trace shows just the request line, cut at the first carriage return.
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    const std::string reply = Exchange(port, request).Bytes;
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0U) << reply;
  }
  // A 404 is answered without the callback being called, so a caller never sees requests that were
  // not postbacks.
  EXPECT_TRUE(seen.All().empty());
  // The noted notification is still there, matched as before.
  EXPECT_EQ(Exchange(port, Post("/cgi-bin/webscr", Exact(kNotification))).Bytes, PostbackReplyBytes(true));
  EXPECT_EQ(seen.All().size(), 1U);
}

TEST(EndpointStart, FailsWithAReason) {
  testsupport::TTempDir dir;
  const std::string cert = dir.File("cert.pem");
  const std::string key = dir.File("key.pem");
  testsupport::WriteTextFile(cert, testsupport::TTestPki::Shared().Good().CertPem);
  // The key is a valid one but belongs to another certificate, so both files can be read and only
  // the comparison of the two can fail.
  testsupport::WriteTextFile(key, testsupport::TTestPki::Shared().WrongHost().KeyPem);
  const struct {
    const char* rule;
    TSet settings;
    const char* reason;
  } rows[] = {
      {"bad_url", {.Url = "ftp://127.0.0.1:0/p"}, "http:// or https://"},
      {"cert_without_key", {.Url = "https://127.0.0.1:0/p", .CertFile = cert}, "go together"},
      {"cert_with_http", {.Url = "http://127.0.0.1:0/p", .CertFile = cert, .KeyFile = key}, "https://"},
      {"unreadable_cert",
       {.Url = "https://127.0.0.1:0/p", .CertFile = dir.File("none.pem"), .KeyFile = key},
       "No such file"},
      {"key_of_another_cert", {.Url = "https://127.0.0.1:0/p", .CertFile = cert, .KeyFile = key}, "does not match"},
      {"ca_file_not_writable", {.Url = "https://127.0.0.1:0/p", .CaFile = dir.File("no/dir/ca.pem")}, "cannot write"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    // An empty callback is enough here, as none of these starts gets as far as serving a request.
    const auto started = TPostbackEndpoint::Start(Settings(row.settings), {});
    ASSERT_FALSE(started.Ok());
    // Only a telling part of the message is compared, so the rest of the wording can change
    // without breaking the test.
    EXPECT_NE(started.Error().find(row.reason), std::string::npos) << started.Error();
  }

  // A port that is taken.
  TSeen seen;
  auto first = StartOrFail({.Url = "http://127.0.0.1:0/p"}, seen);
  ASSERT_TRUE(first);
  // The first endpoint stays alive to the end of the test and keeps its port occupied while the
  // second asks for that very number.
  const std::uint16_t port = PortOf(first->Url());
  const auto second =
      TPostbackEndpoint::Start(Settings({.Url = "http://127.0.0.1:" + std::to_string(port) + "/p"}), {});
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.Error().find("Could not bind socket"), std::string::npos) << second.Error();
}

TEST(EndpointHttps, AClientTrustingTheWrittenAuthorityGetsTheAnswer) {
  // Writing to a socket the peer has closed raises SIGPIPE, whose default action would end the
  // whole test process instead of failing one check.
  testsupport::BlockSigPipe();
  testsupport::TTempDir dir;
  TSeen seen;
  auto endpoint = StartOrFail({.Url = "https://localhost:0/cgi-bin/webscr", .CaFile = dir.File("ca.pem")}, seen);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->CaFile(), dir.File("ca.pem"));
  struct stat st {};
  ASSERT_EQ(::stat(endpoint->CaFile().c_str(), &st), 0);
  // Readable and writable by the owner alone; the mask leaves just the permission bits of the
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  endpoint->Note(std::string(kNotification), "r", "VERIFIED");
  const std::uint16_t port = PortOf(endpoint->Url());
  // The certificate has to hold for both names although the URL mentions only localhost.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const testsupport::TTlsExchange got =
        testsupport::TlsExchange(port, endpoint->CaFile(), host, Post("/cgi-bin/webscr", Exact(kNotification)));
    EXPECT_TRUE(got.Connected);
    EXPECT_EQ(got.Read, PostbackReplyBytes(true));
    const testsupport::TTlsExchange other =
        testsupport::TlsExchange(port, endpoint->CaFile(), host, Post("/elsewhere", Exact(kNotification)));
    EXPECT_EQ(other.Read.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0U) << other.Read;
  }
  // Two hosts with one matching post each; the two requests to the other path are not counted.
  EXPECT_EQ(seen.All().size(), 2U);
  // A client that does not trust it gets nothing through.
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("other.pem"));
  // The handshake fails on the client's side, so the request is never delivered and the count
  // below stays at 2.
  EXPECT_FALSE(
      testsupport::TlsExchange(port, dir.File("other.pem"), "localhost", Post("/cgi-bin/webscr", "x")).Connected);
  EXPECT_EQ(seen.All().size(), 2U);
}

TEST(EndpointHttps, ServesTheMerchantsOwnCertificateAndWritesNoAuthority) {
  testsupport::BlockSigPipe();
  testsupport::TTempDir dir;
  const auto& pki = testsupport::TTestPki::Shared();
  testsupport::WriteTextFile(dir.File("cert.pem"), pki.Good().CertPem);
  testsupport::WriteTextFile(dir.File("key.pem"), pki.Good().KeyPem);
  pki.WriteCaPem(dir.File("ca.pem"));
  TSeen seen;
  // An authority file is named as well, to show that it is ignored once a certificate and key are
  // given: the endpoint reports no file and none appears on disk.
  auto endpoint = StartOrFail({.Url = "https://127.0.0.1:0/v",
                               .CertFile = dir.File("cert.pem"),
                               .KeyFile = dir.File("key.pem"),
                               .CaFile = dir.File("unused.pem")},
                              seen);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->CaFile(), "");
  EXPECT_NE(::access(dir.File("unused.pem").c_str(), F_OK), 0);
  endpoint->Note(std::string(kNotification), "r", "VERIFIED");
  const testsupport::TTlsExchange got = testsupport::TlsExchange(PortOf(endpoint->Url()), dir.File("ca.pem"),
                                                                 "localhost", Post("/v", Exact(kNotification)));
  EXPECT_TRUE(got.Connected);
  EXPECT_EQ(got.Read, PostbackReplyBytes(true));
}

// One environment variable set for a scope, put back as it was after it.
// The tests that use it run no thread of their own meanwhile.
class TEnvSet {
 public:
  // The old value is copied into a string at once, because the pointer from getenv may no longer
  // be valid after setenv. The name is kept as a pointer, so it must outlive this object; the
  // tests pass literals.
  TEnvSet(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no other thread of this test runs
    if (old != nullptr) old_ = old;
    ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread of this test runs
  }
  // A variable that was not set before is removed again, which is not the same as leaving it set
  // to an empty string.
  ~TEnvSet() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread of this test runs
    } else {
      ::unsetenv(name_);  // NOLINT(concurrency-mt-unsafe): no other thread of this test runs
    }
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  TEnvSet(const TEnvSet&) = delete;
  TEnvSet& operator=(const TEnvSet&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EndpointHttps, DefaultAuthorityFileGoesToTheRuntimeDirectory) {
  testsupport::TTempDir dir;
  // The lambda is called on the spot, so the variable is back to its old value as soon as the path
  // has been worked out and cannot affect the second case.
  const auto inRuntime = [&] {
    const TEnvSet runtime("XDG_RUNTIME_DIR", dir.Path());
    return DefaultCaFile(8443);
  }();
  // The runtime directory is set to a path that does not exist, which forces the fallback to the
  // temporary directory.
  const auto inTmp = [&] {
    const TEnvSet runtime("XDG_RUNTIME_DIR", dir.File("missing"));
    const TEnvSet tmp("TMPDIR", dir.Path());
    return DefaultCaFile(8443);
  }();
  ASSERT_TRUE(inRuntime.Ok());
  EXPECT_EQ(*inRuntime, dir.File("merrowin-postback-ca-8443.pem"));
  EXPECT_EQ(inTmp->substr(inTmp->rfind('/')), "/merrowin-postback-ca-8443.pem");
  ASSERT_TRUE(inTmp.Ok()) << inTmp.Error();
  // In the fallback the file does not sit directly in the temporary directory but in a
  // subdirectory made for it, whose name begins with "merrowin-".
  EXPECT_EQ(inTmp->rfind(dir.Path() + "/merrowin-", 0), 0U) << *inTmp;
  const std::string made = inTmp->substr(0, inTmp->rfind('/'));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // Only the owner may enter or list the new directory, which matters because a temporary
  // directory is often shared between users.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ::rmdir(made.c_str());
}

// The listener's bounds hold at the endpoint, plain and TLS.
listener::TListenerLimits ShortLimits() {
  // The idle wait is shorter than the deadline for the whole request, and the slow client below
  // sends faster than both: 100 against 400 and 600 milliseconds. All three go through Margin;
  // keep that order when changing one.
  listener::TListenerLimits limits;
  limits.Request.MaxBody = 4096;
  limits.RequestDeadline = Margin(std::chrono::milliseconds(600));
  limits.IdleWait = Margin(std::chrono::milliseconds(400));
  return limits;
}

TEST(EndpointBounds, APostbackOverTheBodyLimitIsRefused) {
  TSeen seen;
  auto endpoint = StartOrFail({.Url = "http://127.0.0.1:0/v", .Limits = ShortLimits()}, seen);
  ASSERT_TRUE(endpoint);
  const std::uint16_t port = PortOf(endpoint->Url());
  // The text before the filler is 23 bytes, so this body has 5023 bytes against a limit of 4096.
  // The later one fills up with 4096 - 23 and lands exactly on the limit.
  const std::string big = "cmd=_notify-validate&x=" + std::string(5000, 'a');
  const auto got = Exchange(port, Post("/v", big));
  // An oversized request gets no HTTP answer at all; the connection is simply closed.
  EXPECT_TRUE(got.Closed());
  EXPECT_EQ(got.Bytes, "");
  // At the limit it is answered.
  const std::string fits = "cmd=_notify-validate&x=" + std::string(4096 - 23, 'a');
  EXPECT_EQ(Exchange(port, Post("/v", fits)).Bytes, PostbackReplyBytes(false));
  // Only the body at the limit was reported, so the refused one never reached the callback.
  ASSERT_EQ(seen.All().size(), 1U);
  EXPECT_EQ(seen.All()[0].Body, fits);
}

TEST(EndpointBounds, ASlowPostbackIsDroppedAtTheWholeRequestBound) {
  testsupport::BlockSigPipe();
  TSeen seen;
  testsupport::TTempDir dir;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto endpoint = StartOrFail({.Url = tls ? "https://127.0.0.1:0/v" : "http://127.0.0.1:0/v",
                                 .CaFile = dir.File("ca.pem"),
                                 .Limits = ShortLimits()},
                                seen);
    ASSERT_TRUE(endpoint);
    // Declared before the thread that sends through it by reference, and that thread is joined
    // before the client goes out of scope.
    TLoopbackClient client;
    ASSERT_TRUE(client.Connect(PortOf(endpoint->Url())));
    // Plain: a head that never ends, a byte at a time within the idle wait;
    // TLS: a handshake that never starts.
    std::thread trickle;
    std::atomic<bool> done{false};
    if (!tls) {
      trickle = std::thread([&] {
        const std::string head = Post("/v", "cmd=_notify-validate");
        // The last byte is never sent, so the request could not complete even if the deadline
        // failed to fire. At one byte per 100 milliseconds, a 600 millisecond deadline passes
        // within the request line.
        for (std::size_t i = 0; i < head.size() - 1 && !done.load(); ++i) {
          // Sending fails once the server has closed the connection, which ends the loop early.
          if (!client.Send(head.substr(i, 1))) break;
          std::this_thread::sleep_for(Margin(std::chrono::milliseconds(100)));
        }
      });
    }
    // Reads while the other thread is still sending. The five seconds are only a cap so that a
    // missing deadline fails the test instead of hanging it.
    const auto got = client.ReadToEnd(Margin(std::chrono::seconds(5)));
    // Set before the join, so the sender stops at its next step. In the TLS round no thread was
    // started, and joining one that is not joinable would throw.
    done.store(true);
    if (trickle.joinable()) trickle.join();
    EXPECT_TRUE(got.Closed());
    EXPECT_EQ(got.Bytes, "");
  }
  EXPECT_TRUE(seen.All().empty());
}

TEST(EndpointBounds, AFloodOfPostbacksIsAnswered) {
  testsupport::BlockSigPipe();
  testsupport::TTempDir dir;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Made anew for each round, so the count at the end belongs to one transport alone.
    TSeen seen;
    auto endpoint =
        StartOrFail({.Url = tls ? "https://127.0.0.1:0/v" : "http://127.0.0.1:0/v", .CaFile = dir.File("ca.pem")},
                    seen);
    ASSERT_TRUE(endpoint);
    constexpr int kNotes = 50;
    for (int i = 0; i < kNotes; ++i) {
      endpoint->Note("txn_id=T" + std::to_string(i) + "&payment_status=Completed", "r", "VERIFIED");
    }
    const std::uint16_t port = PortOf(endpoint->Url());
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop variable changes while the threads
      // run; the rest is shared by reference and outlives them through the joins below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // 200 requests over 50 notes ask for each one four times: thread 2 starts at 50 % 50 =
          // 0, the same note as thread 0. A match must therefore not use up the note.
          const int n = (t * kEach + i) % kNotes;
          const std::string request = Post("/v", Exact("txn_id=T" + std::to_string(n) + "&payment_status=Completed"));
          const std::string reply = tls ? testsupport::TlsExchange(port, dir.File("ca.pem"), "127.0.0.1", request).Read
                                        : Exchange(port, request).Bytes;
          if (reply == PostbackReplyBytes(true)) right.fetch_add(1);
        }
      });
    }
    // After the joins the counter is final, and no client is left when the endpoint is destroyed.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(right.load(), kThreads * kEach);
    EXPECT_EQ(seen.All().size(), static_cast<std::size_t>(kThreads * kEach));
  }
}

TEST(EndpointStop, StopsListeningAndIsIdempotent) {
  TSeen seen;
  auto endpoint = StartOrFail({.Url = "http://127.0.0.1:0/v"}, seen);
  ASSERT_TRUE(endpoint);
  const std::uint16_t port = PortOf(endpoint->Url());
  // Shows that the port was open first; without this, the refused connection after the stop would
  // prove nothing.
  EXPECT_TRUE(listener::test::CanConnect(port));
  endpoint->Stop();
  EXPECT_FALSE(listener::test::CanConnect(port));
  endpoint->Stop();
}

// Two runs at once, each with its own authority: the second must not
// replace the file the first one's listeners trust.
TEST(EndpointHttps, TwoEndpointsAtOnceWriteTwoAuthorityFiles) {
  testsupport::BlockSigPipe();
  testsupport::TTempDir dir;
  // Neither endpoint names an authority file, so both take the default in this directory. Declared
  // before the endpoints, so they are gone by the time the variable is put back.
  const TEnvSet runtime("XDG_RUNTIME_DIR", dir.Path());
  TSeen seen;
  auto first = StartOrFail({.Url = "https://localhost:0/cgi-bin/webscr"}, seen);
  auto second = StartOrFail({.Url = "https://localhost:0/cgi-bin/webscr"}, seen);
  ASSERT_TRUE(first && second);
  // The file is named after the port actually bound, not the 0 in the URL, and that is what keeps
  // the two apart in one directory.
  EXPECT_EQ(first->CaFile(), dir.File("merrowin-postback-ca-" + std::to_string(PortOf(first->Url())) + ".pem"));
  EXPECT_NE(first->CaFile(), second->CaFile());
  first->Note(std::string(kNotification), "r", "VERIFIED");
  // Done after the second endpoint has started: the first one's file must still hold the authority
  // that the first one's certificate chains to.
  const testsupport::TTlsExchange got = testsupport::TlsExchange(PortOf(first->Url()), first->CaFile(), "localhost",
                                                                 Post("/cgi-bin/webscr", Exact(kNotification)));
  EXPECT_TRUE(got.Connected);
  EXPECT_EQ(got.Read, PostbackReplyBytes(true));
}

}  // namespace
}  // namespace merrowin::postback
