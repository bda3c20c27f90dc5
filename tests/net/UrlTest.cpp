#include "net/Url.h"

#include <gtest/gtest.h>

namespace merrowin::net {
namespace {

struct TUrlRow {
  const char* Url;
  const char* Protocol;
  const char* Host;
  const char* Port;
  const char* Path;
  const char* Document;
  const char* Query;
  int EffectivePort;
  const char* Target;
  const char* HostHeader;
};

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
    const auto u = SplitUrl(row.Url);
    ASSERT_TRUE(u.Ok()) << u.Error();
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

// Each refusal with the reason a user is shown.
TEST(Url, RejectsTable) {
  struct TRow {
    const char* Url;
    const char* Reason;
  };
  const TRow rows[] = {
      {"", "no scheme"},
      {"localhost/cgi-bin/webscr", "no scheme"},
      {"https:///cgi-bin/webscr", "empty host"},
      {"https://:443/x", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://host:0/x", "port out of range"},
      {"https://host:65536/x", "port out of range"},
      {"https://host:12a/x", "port is not a number"},
      {"https://host:123456/x", "port is not a number"},
      {"https://ho st/x", "blank or control byte in the URL"},
      {"https://host/x\r\nX-Evil: 1", "blank or control byte in the URL"},
      {"https://host/\x7f", "blank or control byte in the URL"},
      {"https://[::1/x", "unclosed \"[\" in the host"},
      {"https://[::1]x/", "bad host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Url);
    const auto u = SplitUrl(row.Url);
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Error(), row.Reason);
  }
}

// The userinfo is dropped by the splitter; HasUserInfo tells whether there
// was one (an "@" in a path or query is none).
TEST(Url, UserInfoTable) {
  struct TRow {
    const char* Url;
    bool HasUserInfo;
    const char* Host;
  };
  const TRow rows[] = {
      {"http://user:pw@host:8080/x", true, "host"},
      {"http://user@host/", true, "host"},
      {"http://@host/", true, "host"},
      {"http://host/a@b", false, "host"},
      {"http://host/?mail=a@b", false, "host"},
      {"http://host#a@b", false, "host"},
      {"http://[::1]:8080/", false, "::1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Url);
    EXPECT_EQ(HasUserInfo(row.Url), row.HasUserInfo);
    const auto u = SplitUrl(row.Url);
    ASSERT_TRUE(u.Ok()) << u.Error();
    EXPECT_EQ(u->Host, row.Host);
  }
}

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
}  // namespace merrowin::net
