/*
 * Pins how a URL is split into parts and how the values for a request are derived from them.
 * Accepted URLs are checked for both the stored parts and the computed port, target and Host
 * header; refused ones must also leave a reason in the text passed by pointer. A last test covers
 * the recognition of dotted IPv4 addresses.
 */
#include "validation/Url.h"

#include <gtest/gtest.h>

namespace merrowin::validation {
namespace {

struct TUrlRow {
  const char* Url;
  const char* Protocol;
  const char* Host;
  // The port as written: empty when there is none or when nothing follows the colon.
  const char* Port;
  const char* Path;
  const char* Document;
  const char* Query;
  // The written port if there is one, otherwise 443 for https and 80 for http.
  int EffectivePort;
  // Path, document and query put back together: "/a/b/", "c" and "x=1&y=2" give "/a/b/c?x=1&y=2".
  // The fragment is dropped, and so is a "?" with nothing after it.
  const char* Target;
  const char* HostHeader;
};

// The protocol is lower-cased, and a user and password before the host are discarded.
TEST(Url, SplitsTable) {
  const TUrlRow rows[] = {
      {"https://ipnpb.sandbox.paypal.com/cgi-bin/webscr", "https", "ipnpb.sandbox.paypal.com", "", "/cgi-bin/",
       "webscr", "", 443, "/cgi-bin/webscr", "ipnpb.sandbox.paypal.com:443"},
      {"HTTPS://localhost:8443/cgi-bin/webscr", "https", "localhost", "8443", "/cgi-bin/", "webscr", "", 8443,
       "/cgi-bin/webscr", "localhost:8443"},
      {"https://127.0.0.1:443/a/b/c?x=1&y=2#frag", "https", "127.0.0.1", "443", "/a/b/", "c", "x=1&y=2", 443,
       "/a/b/c?x=1&y=2", "127.0.0.1:443"},
      {"https://host", "https", "host", "", "/", "", "", 443, "/", "host:443"},
      {"https://host/", "https", "host", "", "/", "", "", 443, "/", "host:443"},
      {"https://host:80/x", "https", "host", "80", "/", "x", "", 80, "/x", "host"},
      {"http://host/x", "http", "host", "", "/", "x", "", 80, "/x", "host"},
      {"http://host:8080/x", "http", "host", "8080", "/", "x", "", 8080, "/x", "host:8080"},
      {"https://user:pw@host/x", "https", "host", "", "/", "x", "", 443, "/x", "host:443"},
      {"https://host:/x", "https", "host", "", "/", "x", "", 443, "/x", "host:443"},  // empty port: none
      {"https://host/cgi-bin/webscr?", "https", "host", "", "/cgi-bin/", "webscr", "", 443, "/cgi-bin/webscr",
       "host:443"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Url);
    std::string why;
    const auto u = SplitUrl(row.Url, &why);
    // Ends the test on a refusal, with the reason as the message, before u is dereferenced below.
    ASSERT_TRUE(u.has_value()) << why;
    EXPECT_EQ(u->Protocol, row.Protocol);
    EXPECT_EQ(u->Host, row.Host);
    EXPECT_EQ(u->Port, row.Port);
    EXPECT_EQ(u->Path, row.Path);
    EXPECT_EQ(u->Document, row.Document);
    EXPECT_EQ(u->Query, row.Query);
    EXPECT_EQ(u->EffectivePort(), row.EffectivePort);
    EXPECT_EQ(u->RequestTarget(), row.Target);
    EXPECT_EQ(u->HostHeader(), row.HostHeader);
  }
}

// Ports must be numbers from 1 to 65535, so 0, 65536 and "12a" fail. Spaces and control bytes are
// refused too, because parts of the URL go into the request's lines.
TEST(Url, RejectsTable) {
  const char* rows[] = {
      "",
      "localhost/cgi-bin/webscr",
      "https:///cgi-bin/webscr",
      "https://:443/x",
      "https://host:0/x",
      "https://host:65536/x",
      "https://host:12a/x",
      "https://ho st/x",
      "https://host/x\r\nX-Evil: 1",
      "https://host/\x7f",
      "https://[::1/x",
  };
  for (const char* url : rows) {
    SCOPED_TRACE(url);
    std::string why;
    const auto u = SplitUrl(url, &why);
    EXPECT_FALSE(u.has_value());
    EXPECT_FALSE(why.empty());
  }
}

// The whole string must be four dotted numbers; a host name that merely starts with four doesn't
// count.
TEST(Url, IPv4Literal) {
  EXPECT_TRUE(IsIPv4Literal("127.0.0.1"));
  EXPECT_TRUE(IsIPv4Literal("10.1.2.3"));
  EXPECT_FALSE(IsIPv4Literal("localhost"));
  EXPECT_FALSE(IsIPv4Literal("1.2.3"));
  EXPECT_FALSE(IsIPv4Literal("1.2.3.4.example.com"));
  EXPECT_FALSE(IsIPv4Literal("::1"));
  EXPECT_FALSE(IsIPv4Literal(""));
}

}  // namespace
}  // namespace merrowin::validation
