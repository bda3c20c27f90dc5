// The forward URL and the forward request's bytes; the request is also read
// back by the listener's reader, split at every byte.
#include "relay/ForwardRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReadBack.h"
#include "RuleName.h"
#include "relay/RelayUrl.h"
#include "support/WireText.h"

namespace merrowin::relay {
namespace {

// One URL with the parts it must split into. Rows are filled by position, so a new field has to go
// in the same place in each row of the table.
struct TUrlRow {
  const char* rule;
  friend void PrintTo(const TUrlRow& r, std::ostream* os) { *os << r.rule; }
  const char* Url;
  bool Tls;
  const char* Host;
  int Port;
  // The port appears here when it isn't the scheme's default: 443 is left out for https but named
  // for http, and 80 the other way round. An IPv6 address keeps its brackets here, while Host has
  // them removed.
  const char* HostHeader;
  const char* Target;
  bool HasOwnTarget;
};

class RelayUrl : public testing::TestWithParam<TUrlRow> {};

TEST_P(RelayUrl, Splits) {
  const TUrlRow& row = GetParam();
  const auto u = ParseRelayUrl(row.Url);
  // Stops the test on a refused URL, before the lines below reach into a result that holds no
  // parts.
  ASSERT_TRUE(u) << u.Error();
  EXPECT_EQ(u->Text, row.Url);
  EXPECT_EQ(u->Tls, row.Tls);
  EXPECT_EQ(u->Host, row.Host);
  EXPECT_EQ(u->Port, row.Port);
  EXPECT_EQ(u->HostHeader, row.HostHeader);
  EXPECT_EQ(u->Target, row.Target);
  EXPECT_EQ(u->HasOwnTarget, row.HasOwnTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayUrl,
    testing::Values(
        TUrlRow{"http_port_path_and_query", "http://127.0.0.1:8080/ipn/handler.php?x=1&y=2", false, "127.0.0.1", 8080,
                "127.0.0.1:8080", "/ipn/handler.php?x=1&y=2", true},
        TUrlRow{"http_without_path_has_no_target", "http://localhost", false, "localhost", 80, "localhost", "/", false},
        TUrlRow{"a_lone_slash_is_a_target", "http://localhost/", false, "localhost", 80, "localhost", "/", true},
        TUrlRow{"https_default_port_left_out", "https://example.com:443/x", true, "example.com", 443, "example.com",
                "/x", true},
        TUrlRow{"https_without_port", "https://example.com", true, "example.com", 443, "example.com", "/", false},
        TUrlRow{"https_on_port_80_names_it", "https://example.com:80/x", true, "example.com", 80, "example.com:80",
                "/x", true},
        TUrlRow{"http_on_port_443_names_it", "http://example.com:443/", false, "example.com", 443, "example.com:443",
                "/", true},
        TUrlRow{"scheme_in_any_case_and_ipv6_in_brackets", "HTTP://[::1]:8082/h", false, "::1", 8082, "[::1]:8082",
                "/h", true},
        TUrlRow{"ipv6_default_port", "http://[::1]/", false, "::1", 80, "[::1]", "/", true},
        TUrlRow{"query_alone_is_a_target", "http://h?a=b", false, "h", 80, "h", "/?a=b", true},
        TUrlRow{"fragment_alone_is_no_target", "http://h#top", false, "h", 80, "h", "/", false},
        TUrlRow{"empty_query_kept_fragment_dropped", "http://h/p?#f", false, "h", 80, "h", "/p?", true},
        TUrlRow{"an_at_sign_in_the_path_is_no_credential", "http://h:81/a@b", false, "h", 81, "h:81", "/a@b", true}),
    RuleName{});

// Each refusal with the reason the start line shows.
TEST(RelayUrl, RefusesWhatCannotBeSent) {
  struct TRow {
    const char* Url;
    const char* Reason;
  };
  const TRow rows[] = {
      {"ftp://h/", "not an http:// or https:// URL"},
      {"h:80/x", "no scheme"},
      {"http://", "empty host"},
      {"http://h:0/", "port out of range"},
      {"http://h:99999/", "port out of range"},
      {"http://h:123456/", "port is not a number"},
      {"http://h/a b", "blank or control byte in the URL"},
      {"http://h/a\r\nX: y", "blank or control byte in the URL"},
      {"https://[::1/", "unclosed \"[\" in the host"},
      // Credentials would be dropped without a word: refused instead.
      {"http://u:p@h:81/x", "credentials (user:password@) in the URL are not supported"},
      {"https://user@[::1]:8443/", "credentials (user:password@) in the URL are not supported"},
      {"http://@h/", "credentials (user:password@) in the URL are not supported"},
  };
  for (const auto& row : rows) {
    // Names the URL in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(row.Url);
    const auto u = ParseRelayUrl(row.Url);
    // An accepted URL ends the test here, because there would be no error to compare on the next
    // line.
    ASSERT_FALSE(u);
    EXPECT_EQ(u.Error(), row.Reason);
  }
}

using Headers = std::vector<common::THeaderField>;

// A request as the sender made it, and the exact bytes that must go to the handler.
struct TForwardRow {
  const char* rule;
  friend void PrintTo(const TForwardRow& r, std::ostream* os) { *os << r.rule; }
  std::string Method;
  // Headers as received, in order. The ones that belong to the sender's own connection are dropped
  // whatever their case, and so is each header that Connection names: " x-other ," drops X-Other,
  // with the blanks and the empty item after the comma ignored. A value with a NUL in it needs an
  // explicit length, as in std::string("a\0b", 3), or the string would end at the NUL.
  Headers Sent;
  // Passes through untouched, control bytes included: "\x01\x7F" arrives as the same two bytes,
  // though in a header value such a run becomes one blank.
  std::string Body;
  // The sender's address, which goes last in X-Forwarded-For, after the addresses the sender's own
  // headers of that name already held.
  std::string Sender;
  std::string Expected;
};

class ForwardRequest : public testing::TestWithParam<TForwardRow> {};

TEST_P(ForwardRequest, Bytes) {
  const TForwardRow& row = GetParam();
  // The path and the query both have to show up in the request line, and the Host header must come
  // from this URL, not from the sender's Host.
  const auto to = ParseRelayUrl("http://127.0.0.1:8080/ipn?src=merrowin");
  ASSERT_TRUE(to);
  const std::string got = BuildForwardRequest({row.Method, row.Sent, row.Body, row.Sender}, *to);
  EXPECT_EQ(got, row.Expected);
  // Comparing bytes shows the layout; reading them back shows that the length and the blank line
  // frame the body correctly, wherever the data happens to be cut.
  const auto back = test::ReadBackEverySplit(got);
  EXPECT_EQ(back.NotificationText, row.Body);
}

// Matches the URL parsed in the Bytes test, so the two must change together. The GET and HEAD rows
// write out their own request line.
const std::string kLine = "POST /ipn?src=merrowin HTTP/1.1\r\n";
const std::string kHost = "Host: 127.0.0.1:8080\r\n";
const std::string kClose = "Connection: close\r\n";

// The sender's remaining headers come first in their own order, then Host, Content-Length,
// Connection and X-Forwarded-For. The length is counted from the body, not copied: a claimed 9
// with an empty body becomes 0, and the escaped form body counts 90 with both its CR LF pairs. An
// empty GET or HEAD has no length at all, while an empty POST sends 0. Each run of line breaks in
// a value turns into one blank, so "b\rc\n\nd" gives "b c d", and a trailing run disappears from
// X-Forwarded-For.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardRequest,
    testing::Values(
        TForwardRow{"replaced_headers_dropped_the_four_at_the_end",
                    "POST",
                    {{"Host", "merchant.example.com"},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", "Sender/1.0"},
                     {"Content-Length", "3"},
                     {"Connection", "keep-alive"},
                     {"Transfer-Encoding", "chunked"},
                     {"Expect", "100-continue"},
                     {"Accept", "*/*"}},
                    "a=b",
                    "203.0.113.9",
                    kLine +
                        "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: Sender/1.0\r\n"
                        "Accept: */*\r\n" +
                        kHost + "Content-Length: 3\r\n" + kClose + "X-Forwarded-For: 203.0.113.9\r\n\r\na=b"},
        TForwardRow{"replaced_names_in_any_case",
                    "POST",
                    {{"hOsT", "x"},
                     {"content-LENGTH", "9"},
                     {"CONNECTION", "close"},
                     {"transfer-encoding", "chunked"},
                     {"EXPECT", "100-continue"},
                     {"x-custom", "kept"}},
                    "",
                    "127.0.0.1",
                    kLine + "x-custom: kept\r\n" + kHost + "Content-Length: 0\r\n" + kClose +
                        "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
        TForwardRow{"sender_forwarded_for_gets_the_address_at_the_end",
                    "POST",
                    {{"X-Forwarded-For", "198.51.100.4"}, {"Accept", "*/*"}},
                    "x",
                    "127.0.0.1",
                    kLine + "Accept: */*\r\n" + kHost + "Content-Length: 1\r\n" + kClose +
                        "X-Forwarded-For: 198.51.100.4, 127.0.0.1\r\n\r\nx"},
        TForwardRow{
            "two_forwarded_for_headers_combine_in_order_empty_one_passed_over",
            "POST",
            {{"X-Forwarded-For", "198.51.100.4, 10.0.0.1"}, {"x-forwarded-for", "  "}, {"x-forwarded-for", "10.0.0.2"}},
            "",
            "::1",
            kLine + kHost + "Content-Length: 0\r\n" + kClose +
                "X-Forwarded-For: 198.51.100.4, 10.0.0.1, 10.0.0.2, ::1\r\n\r\n"},
        TForwardRow{"empty_get_has_no_content_length",
                    "GET",
                    {},
                    "",
                    "127.0.0.1",
                    "GET /ipn?src=merrowin HTTP/1.1\r\n" + kHost + kClose + "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
        TForwardRow{"empty_head_has_no_content_length",
                    "HEAD",
                    {},
                    "",
                    "127.0.0.1",
                    "HEAD /ipn?src=merrowin HTTP/1.1\r\n" + kHost + kClose + "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
        TForwardRow{"get_with_a_body_sends_its_length",
                    "GET",
                    {},
                    "q=1",
                    "127.0.0.1",
                    "GET /ipn?src=merrowin HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n" + kClose +
                        "X-Forwarded-For: 127.0.0.1\r\n\r\nq=1"},
        TForwardRow{"cr_and_lf_in_a_value_become_one_blank",
                    "POST",
                    {{"X-Note", "a\r\nInjected: yes"}, {"X-Other", "b\rc\n\nd"}, {"X-Forwarded-For", "1.2.3.4\r\n"}},
                    "",
                    "127.0.0.1",
                    kLine + "X-Note: a Injected: yes\r\nX-Other: b c d\r\n" + kHost + "Content-Length: 0\r\n" + kClose +
                        "X-Forwarded-For: 1.2.3.4, 127.0.0.1\r\n\r\n"},
        TForwardRow{"unsendable_names_left_out",
                    "POST",
                    {{"", "v"}, {"Bad Name", "v"}, {"X:Y", "v"}, {"X\r\nInjected", "v"}, {"Good", "v"}},
                    "",
                    "127.0.0.1",
                    kLine + "Good: v\r\n" + kHost + "Content-Length: 0\r\n" + kClose +
                        "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
        TForwardRow{"plus_and_escaped_plus_and_crlf_in_the_body_unchanged",
                    "POST",
                    {},
                    "payment_date=10%3A15%3A02+Dec+24%2C+2026+PST&payer_email=buyer%2Btest%40example.com\r\nx=1\r\n",
                    "127.0.0.1",
                    kLine + kHost + "Content-Length: 90\r\n" + kClose + "X-Forwarded-For: 127.0.0.1\r\n\r\n" +
                        "payment_date=10%3A15%3A02+Dec+24%2C+2026+PST&payer_email=buyer%2Btest%40example.com\r\n"
                        "x=1\r\n"}),
    RuleName{});

// What a proxy must not pass on, and the control bytes in values.
INSTANTIATE_TEST_SUITE_P(HopByHop, ForwardRequest,
                         testing::Values(TForwardRow{"hop_by_hop_headers_dropped_in_any_case",
                                                     "POST",
                                                     {{"Keep-Alive", "timeout=5"},
                                                      {"proxy-connection", "keep-alive"},
                                                      {"TE", "trailers"},
                                                      {"Trailer", "X-Sum"},
                                                      {"UPGRADE", "h2c"},
                                                      {"Proxy-Authorization", "Basic eDp5"},
                                                      {"Accept", "*/*"}},
                                                     "a",
                                                     "127.0.0.1",
                                                     kLine + "Accept: */*\r\n" + kHost + "Content-Length: 1\r\n" +
                                                         kClose + "X-Forwarded-For: 127.0.0.1\r\n\r\na"},
                                         TForwardRow{"headers_named_in_connection_dropped",
                                                     "POST",
                                                     {{"Connection", "keep-alive, X-Hop"},
                                                      {"x-hop", "1"},
                                                      {"connection", " x-other ,"},
                                                      {"X-Other", "2"},
                                                      {"X-End", "3"}},
                                                     "",
                                                     "127.0.0.1",
                                                     kLine + "X-End: 3\r\n" + kHost + "Content-Length: 0\r\n" + kClose +
                                                         "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
                                         TForwardRow{"nul_c0_and_del_in_a_value_become_one_blank_tab_kept",
                                                     "POST",
                                                     {{"X-Nul", std::string("a\0b", 3)},
                                                      {"X-C0", "a\x01\x1F\x7F\r\nb"},
                                                      {"X-Tab", "a\tb"},
                                                      {"X-Forwarded-For", std::string("1.2.3.4\0", 8)}},
                                                     "\x01\x7F",
                                                     "127.0.0.1",
                                                     kLine + "X-Nul: a b\r\nX-C0: a b\r\nX-Tab: a\tb\r\n" + kHost +
                                                         "Content-Length: 2\r\n" + kClose +
                                                         "X-Forwarded-For: 1.2.3.4, 127.0.0.1\r\n\r\n\x01\x7F"}),
                         RuleName{});

// The token is an optional last argument; the calls without it expect no Via of the relay's own.
// The sender's Via stays among its other headers, and the new one is a separate header just before
// X-Forwarded-For, so the order of hops is kept.
TEST(ForwardRequest, ViaTokenMarksTheRequestAfterTheSendersOwnVia) {
  const auto to = ParseRelayUrl("http://127.0.0.1:8080/ipn?src=merrowin");
  ASSERT_TRUE(to);
  const Headers sent = {{"Via", "1.0 gateway"}};
  const std::string got = BuildForwardRequest({"POST", sent, "a", "10.0.0.1"}, *to, "merrowin-0123456789abcdef");
  EXPECT_EQ(got, kLine + "Via: 1.0 gateway\r\n" + kHost + "Content-Length: 1\r\n" + kClose +
                     "Via: 1.1 merrowin-0123456789abcdef\r\nX-Forwarded-For: 10.0.0.1\r\n\r\na");
  // Checks the mark the way a receiving relay would see it, from parsed headers. A relay with
  // another token must not take this request for its own.
  const auto back = test::ReadBackEverySplit(got);
  EXPECT_TRUE(CarriesVia(back.RawHeaders, "merrowin-0123456789abcdef"));
  EXPECT_FALSE(CarriesVia(back.RawHeaders, "merrowin-fedcba9876543210"));
}

// Headers to search, and whether they carry the token "merrowin-1" that the test asks for.
struct TViaRow {
  const char* rule;
  friend void PrintTo(const TViaRow& r, std::ostream* os) { *os << r.rule; }
  Headers Sent;
  bool Carries;
};

class CarriesOwnVia : public testing::TestWithParam<TViaRow> {};

TEST_P(CarriesOwnVia, OnlyThisTokenAsTheReceiver) {
  EXPECT_EQ(CarriesVia(GetParam().Sent, "merrowin-1"), GetParam().Carries);
}

// What counts is the receiver, the word after the version in each comma-separated entry, compared
// whole. So "1.0 a, 1.1 merrowin-1 , 1.1 b" matches in its second entry, while "merrowin-10" fails
// although it begins with the token. A comment after the receiver is ignored, and a token found
// just inside a comment doesn't count.
INSTANTIATE_TEST_SUITE_P(
    Rules, CarriesOwnVia,
    testing::Values(TViaRow{"own_mark_alone", {{"Via", "1.1 merrowin-1"}}, true},
                    TViaRow{"own_mark_in_a_list_any_header_case", {{"vIA", "1.0 a, 1.1 merrowin-1 , 1.1 b"}}, true},
                    TViaRow{"own_mark_with_a_comment", {{"Via", "1.1 merrowin-1 (Merrowin)"}}, true},
                    TViaRow{"own_mark_in_a_second_via", {{"Via", "1.1 x"}, {"Via", "1.1 merrowin-1"}}, true},
                    TViaRow{"another_merrowins_token", {{"Via", "1.1 merrowin-10"}}, false},
                    TViaRow{"token_as_a_comment_only", {{"Via", "1.1 proxy (merrowin-1)"}}, false},
                    TViaRow{"no_via", {{"X-Via", "1.1 merrowin-1"}}, false}),
    RuleName{});

// The entry has a version but no receiver, so a plain comparison of two empty strings would find a
// match here.
TEST(CarriesOwnVia, NeverForAnEmptyToken) { EXPECT_FALSE(CarriesVia({{"Via", "1.1 "}}, "")); }

TEST(ForwardRequest, EveryByteValueOfTheBodyArrivesUnchanged) {
  std::string body = testsupport::EveryByte();
  // Puts a blank line inside the body, which would look like the end of a head to a reader that
  // didn't go by Content-Length. The plus and its escape show that nothing decodes the form on the
  // way.
  body += "\r\n\r\n+%2B";
  // An https URL with an IPv6 host and a port other than 443, so the Host header below needs both
  // the brackets and the port.
  const auto to = ParseRelayUrl("https://[::1]:8443/");
  ASSERT_TRUE(to);
  const Headers sent = {{"Content-Type", "application/x-www-form-urlencoded; charset=windows-1252"},
                        {"X-Forwarded-For", "192.0.2.1"}};
  // The sender's address is written as given: the IPv4-mapped form isn't shortened to 192.0.2.2.
  const std::string bytes = BuildForwardRequest({"POST", sent, body, "::ffff:192.0.2.2"}, *to);
  const auto back = test::ReadBackEverySplit(bytes);
  EXPECT_EQ(back.Command, "POST");
  EXPECT_EQ(back.Target, "/");
  EXPECT_EQ(back.NotificationText, body);
  // One header kept from the sender plus the four the relay writes; the sender's X-Forwarded-For
  // is merged into the last. Stopping on another count keeps the loop below from indexing past the
  // end.
  ASSERT_EQ(back.RawHeaders.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=windows-1252"},
      {"Host", "[::1]:8443"},
      {"Content-Length", std::to_string(body.size())},
      {"Connection", "close"},
      {"X-Forwarded-For", "192.0.2.1, ::ffff:192.0.2.2"}};
  // Compares by position, so a header in the wrong place fails just as a wrong value does.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(back.RawHeaders[i].Name, expected[i].first);
    EXPECT_EQ(back.RawHeaders[i].Value, expected[i].second);
  }
}

}  // namespace
}  // namespace merrowin::relay
