/*
 * Takes cookies from raw header text to the line sent back: tables pin the date, domain, path and
 * single-header parsers, then a store is fed and read. The current time is an argument, given as
 * an offset from the fixed kNow, so results don't depend on the wall clock. Store tests put
 * headers in with TakeIn, then compare CookieHeader (what is sent) with Cookies (what is held).
 * The two can differ, and CookieHeader also removes expired entries, so the order of calls within
 * a test matters.
 */
#include "validation/Cookies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace merrowin::validation {
namespace {

using namespace std::chrono_literals;
using common::THeaderField;

// The parts are read as UTC, because sys_days counts days from the Unix epoch with no time zone.
// At(1970, 1, 1, 0, 0, 0) therefore equals TCookieTime{}, the value the expiry table uses for
// "already over".
TCookieTime At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return TCookieTime{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss};
}

const TCookieTime kNow = At(2024, 5, 1, 12, 0, 0);

// Two-digit years turn at 70: "69" is read as 2069, "70" as 1970 and "94" as 1994. Impossible
// dates are refused, not rolled over, so 30 Feb doesn't become 1 March. The weekday isn't checked
// against the date: 1 January 1970 was a Thursday, yet the row that calls it "Tue" parses.
TEST(Cookies, DateFormsTable) {
  const TCookieTime t1994 = At(1994, 11, 6, 8, 49, 37);
  const struct {
    const char* Text;
    std::optional<TCookieTime> Time;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t1994},   // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", t1994},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", t1994},        // asctime
      {"Sun, 06-Nov-1994 08:49:37 GMT", t1994},   // Netscape
      {"sun, 6 nov 1994 8:49:37 gmt", t1994},     // any case, one digit
      {"Thu, 01 Jan 1970 00:00:00 GMT", At(1970, 1, 1, 0, 0, 0)},
      {"Wed, 09 Jun 2021 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", At(9999, 12, 31, 23, 59, 59)},
      {"Tue, 01-Jan-69 00:00:00 GMT", At(2069, 1, 1, 0, 0, 0)},
      {"Tue, 01-Jan-70 00:00:00 GMT", At(1970, 1, 1, 0, 0, 0)},
      {"Sun, 30 Feb 2020 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 GMT", std::nullopt},  // no time
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Text);
    const auto t = ParseCookieDate(row.Text);
    // Must stop the test on a mismatch: the comparison below dereferences row.Time after checking
    // only t.
    ASSERT_EQ(t.has_value(), row.Time.has_value());
    if (t) {
      EXPECT_EQ(*t, *row.Time);
    }
  }
}

TEST(Cookies, DomainMatchTable) {
  const struct {
    const char* Host;
    const char* Domain;
    bool Match;
  } rows[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"example.com", "l.com", false},
      {"example.com", "ample.com", false},
      {"example.com", "xample.com", false},
      {"example.com", "www.example.com", false},
      {"example.com", "com", true},  // (single labels refused at intake)
      {"badexample.com", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "0.0.1", false},
      {"127.0.0.1", "0.1", false},
      {"localhost", "localhost", true},
      {"example.com", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DomainMatch(row.Host, row.Domain), row.Match) << row.Host << " / " << row.Domain;
  }
}

// The request's directory comes first, the cookie's path second. A cookie path without the final
// slash still covers the directory, but one longer than the directory doesn't match.
TEST(Cookies, PathMatchTable) {
  EXPECT_TRUE(PathMatch("/cgi-bin/", "/"));
  EXPECT_TRUE(PathMatch("/cgi-bin/", "/cgi-bin"));
  EXPECT_TRUE(PathMatch("/cgi-bin/", "/cgi-bin/"));
  EXPECT_FALSE(PathMatch("/cgi-bin/", "/cgi-bin/webscr"));
  EXPECT_FALSE(PathMatch("/cgi-bin/", "/other/"));
}

// Without a Domain, or with an empty one, the cookie is bound to the lower-cased host and HostOnly
// is set. A given Domain loses its leading dot and clears HostOnly, even when it equals the host.
// A single label is refused unless it is the host itself, as with "localhost". A missing or
// relative Path becomes "/".
TEST(Cookies, ParseTable) {
  const struct {
    const char* Header;
    const char* Host;
    // When false, the fields after it are fillers that are not compared.
    bool Stored;
    const char* Name;
    const char* Value;
    const char* Domain;
    const char* Path;
    bool Secure;
    bool HostOnly;
  } rows[] = {
      {"sess=abc", "example.com", true, "sess", "abc", "example.com", "/", false, true},
      {" sess = abc ; Path=/cgi-bin ; Secure; HttpOnly", "Example.COM", true, "sess", "abc", "example.com", "/cgi-bin",
       true, true},
      {"a=1; Domain=.Example.com", "www.example.com", true, "a", "1", "example.com", "/", false, false},
      {"a=1; domain=example.com", "example.com", true, "a", "1", "example.com", "/", false, false},
      {"a=1; Domain=l.com", "example.com", false, "", "", "", "", false, false},
      {"a=1; Domain=ample.com", "example.com", false, "", "", "", "", false, false},
      {"a=1; Domain=.ample.com", "example.com", false, "", "", "", "", false, false},
      {"a=1; Domain=other.invalid", "example.com", false, "", "", "", "", false, false},
      {"a=1; Domain=www.example.com", "example.com", false, "", "", "", "", false, false},
      {"a=1; Domain=com", "example.com", false, "", "", "", "", false, false},
      {"a=1; Domain=0.0.1", "127.0.0.1", false, "", "", "", "", false, false},
      {"a=1; Domain=127.0.0.1", "127.0.0.1", true, "a", "1", "127.0.0.1", "/", false, false},
      {"a=1; Domain=localhost", "localhost", true, "a", "1", "localhost", "/", false, false},
      {"a=1; Domain=", "example.com", true, "a", "1", "example.com", "/", false, true},
      {"a=1; Path=relative", "example.com", true, "a", "1", "example.com", "/", false, true},
      {"a=", "example.com", true, "a", "", "example.com", "/", false, true},
      {"a=b=c", "example.com", true, "a", "b=c", "example.com", "/", false, true},
      {"novalue", "example.com", false, "", "", "", "", false, false},
      {"=value", "example.com", false, "", "", "", "", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Header);
    const auto c = ParseSetCookie(row.Header, row.Host, kNow);
    ASSERT_EQ(c.has_value(), row.Stored);
    if (!c) continue;
    EXPECT_EQ(c->Name, row.Name);
    // The split is at the first "=", so "a=b=c" gives the value "b=c". An empty value is still
    // parsed; leaving it out is up to the store's output.
    EXPECT_EQ(c->Value, row.Value);
    EXPECT_EQ(c->Domain, row.Domain);
    EXPECT_EQ(c->Path, row.Path);
    EXPECT_EQ(c->Secure, row.Secure);
    EXPECT_EQ(c->HostOnly, row.HostOnly);
  }
}

// A past expiry is reported, not refused: the 2021 date lies before kNow and still comes back. The
// store needs such a cookie to delete a stored one of the same name.
TEST(Cookies, ExpiryTable) {
  const struct {
    const char* Header;
    // Empty means no expiry was set. A Max-Age of zero or less becomes the epoch, and an
    // unreadable Expires counts as absent, so a Max-Age beside it still applies.
    std::optional<TCookieTime> Expires;
  } rows[] = {
      {"a=1", std::nullopt},
      {"a=1; Max-Age=60", kNow + 60s},
      {"a=1; max-age=0", TCookieTime{}},
      {"a=1; Max-Age=-5", TCookieTime{}},
      {"a=1; Max-Age=soon", std::nullopt},
      {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
      {"a=1; Expires=garbage", std::nullopt},
      {"a=1; Expires=garbage; Max-Age=10", kNow + 10s},
      // Expires first, Max-Age only without it.
      {"a=1; Max-Age=10; Expires=Wed, 09 Jun 2021 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Header);
    const auto c = ParseSetCookie(row.Header, "example.com", kNow);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Expires, row.Expires);
  }
}

TEST(Cookies, SizeBound) {
  const std::string big = "a=" + std::string(4094, 'x');  // 4096 bytes: kept
  EXPECT_TRUE(ParseSetCookie(big, "example.com", kNow).has_value());
  EXPECT_FALSE(ParseSetCookie(big + "y", "example.com", kNow).has_value());
  // The limit applies to the header as received, before trimming: 11 bytes plus 4090 spaces make
  // 4101, over the bound although the cookie itself is tiny.
  EXPECT_FALSE(ParseSetCookie("a=1; Path=/" + std::string(4090, ' '), "example.com", kNow).has_value());
}

// Keeps the order of the values, which matters because the store sends and drops cookies by order
// of arrival.
std::vector<THeaderField> SetCookies(std::initializer_list<const char*> values) {
  std::vector<THeaderField> h;
  for (const char* v : values) h.push_back({"Set-Cookie", v});
  return h;
}

TEST(CookieStore, PathSlashSentLater) {
  TCookieStore s;
  // With neither Expires nor Max-Age the cookie is still sent hours later. The second lookup also
  // shows that the host is compared in any case.
  s.TakeIn("example.com", SetCookies({"sess=abc; Path=/"}), kNow);
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow + 1h), "sess=abc");
  EXPECT_EQ(s.CookieHeader("EXAMPLE.com", "/cgi-bin/", kNow + 2h), "sess=abc");
}

TEST(CookieStore, OutputRulesTable) {
  TCookieStore s;
  s.TakeIn("www.example.com",
           {{"Set-Cookie", "a=1; Path=/"},
            {"set-cookie2", "b=2; Path=/cgi-bin"},
            {"SET-COOKIE", "c=3; Path=/cgi-bin/webscr"},  // the document is not part of the directory
            {"Set-Cookie", "d=4; Path=/other/"},
            {"Set-Cookie", "e=; Path=/"},   // empty value: not sent
            {"Set-Cookie", "f=6; Secure"},  // secure: sent (TLS always)
            {"Set-Cookie", "g=7; Domain=example.com"},
            {"Set-Cookie", "h=8; Domain=l.com"},
            {"X-Set-Cookie", "i=9"}},
           kNow);
  // Nine headers give seven cookies: "h" names a domain that isn't the host's, and "X-Set-Cookie"
  // isn't a cookie header. "c", "d" and "e" are held although this path or their empty value keeps
  // them out of the output.
  EXPECT_EQ(s.Cookies().size(), 7u);
  EXPECT_EQ(s.CookieHeader("www.example.com", "/cgi-bin/", kNow), "a=1; b=2; f=6; g=7");
  // Host-only cookies stay with their host; the domain cookie goes to the domain's hosts.
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow), "g=7");
  EXPECT_EQ(s.CookieHeader("api.example.com", "/cgi-bin/", kNow), "g=7");
  // Near misses of the RFC 6265 domain-match.
  EXPECT_EQ(s.CookieHeader("ample.com", "/cgi-bin/", kNow), "");
  EXPECT_EQ(s.CookieHeader("l.com", "/cgi-bin/", kNow), "");
  EXPECT_EQ(s.CookieHeader("badexample.com", "/cgi-bin/", kNow), "");
}

TEST(CookieStore, NearMissDomainsNotStored) {
  TCookieStore s;
  s.TakeIn("example.com",
           SetCookies({"a=1; Domain=l.com", "b=1; Domain=ample.com", "c=1; Domain=.ample.com", "d=1; Domain=com",
                       "e=1; Domain=foreign.invalid"}),
           kNow);
  // Checks the store as well as the output, since a cookie that was kept but filtered on sending
  // would pass the second check alone. "com" needs its own refusal, as DomainMatch accepts it.
  EXPECT_TRUE(s.Cookies().empty());
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow), "");
}

TEST(CookieStore, ExpiredRemovedAndNotSent) {
  TCookieStore s;
  s.TakeIn("example.com", SetCookies({"keep=1", "old=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "soon=1; Max-Age=60"}),
           kNow);
  EXPECT_EQ(s.Cookies().size(), 2u);  // "old" was expired on arrival
  // The expiry moment itself counts as expired: "soon" ends at kNow + 60s, so it is sent at 59s
  // and gone at exactly 60s.
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow + 59s), "keep=1; soon=1");
  EXPECT_EQ(s.Cookies().size(), 2u);
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow + 60s), "keep=1");
  EXPECT_EQ(s.Cookies().size(), 1u);  // removed, not only skipped
  // An expired cookie of the same name deletes the stored one.
  s.TakeIn("example.com", SetCookies({"keep=x; Max-Age=0"}), kNow + 61s);
  EXPECT_TRUE(s.Cookies().empty());
}

TEST(CookieStore, ReplacementByNameAndDomainInPlace) {
  TCookieStore s;
  s.TakeIn("example.com", SetCookies({"a=1", "b=2", "c=3"}), kNow);
  s.TakeIn("example.com", SetCookies({"B=20"}), kNow);  // names compared in any case
  // The newcomer takes the old one's place in the order but brings its own spelling, hence "B"
  // between "a" and "c".
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow), "a=1; B=20; c=3");
  // Same name, other domain: a second cookie.
  s.TakeIn("www.example.com", SetCookies({"a=9; Domain=example.com"}), kNow);
  EXPECT_EQ(s.Cookies().size(), 3u);  // example.com host-only "a" and domain "a" share the domain string
  // HostOnly is no part of the key, so the domain cookie replaced the host-only "a" in first place
  // and its value 9 is sent.
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow), "a=9; B=20; c=3");
  s.TakeIn("other.example.com", SetCookies({"a=7"}), kNow);
  // Without a Domain this "a" belongs to "other.example.com", a different key, so it is added as a
  // fourth cookie.
  EXPECT_EQ(s.Cookies().size(), 4u);
}

TEST(CookieStore, CountBoundDropsTheOldest) {
  TCookieStore s(TCookieLimits{.MaxCookies = 3});
  s.TakeIn("example.com", SetCookies({"a=1", "b=2", "c=3", "d=4"}), kNow);
  // The fourth cookie exceeds the bound of three, so "a", the first in, is dropped.
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow), "b=2; c=3; d=4");
  // An expired one goes before the oldest.
  s.TakeIn("example.com", SetCookies({"c=3; Max-Age=1"}), kNow);
  // "c" was replaced in place and ended at kNow + 1s. At 2s it makes room for "e", so "b" survives
  // although it is older.
  s.TakeIn("example.com", SetCookies({"e=5"}), kNow + 2s);
  EXPECT_EQ(s.CookieHeader("example.com", "/cgi-bin/", kNow + 2s), "b=2; d=4; e=5");
  TCookieStore fifty;
  // Add takes a parsed cookie directly, without TakeIn. With the default bound of 50, sixty
  // additions push out n0 to n9.
  for (int i = 0; i < 60; ++i) fifty.Add(*ParseSetCookie("n" + std::to_string(i) + "=v", "example.com", kNow), kNow);
  const auto all = fifty.Cookies();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().Name, "n10");
  EXPECT_EQ(all.back().Name, "n59");
}

TEST(CookieStore, SharedBetweenThreads) {
  // Intake and output at once on one store (run under ThreadSanitizer).
  TCookieStore s;
  // Holds the threads back until all are started, so that their calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run; a reference would be a race
    // of the test's own.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // Each thread rewrites one name of its own with a one-second life while its clock advances
        // a second per turn, so replacement, expiry and output mix. The temporary string behind
        // c_str() lives until the whole call ends.
        s.TakeIn("example.com",
                 SetCookies({("t" + std::to_string(t) + "=" + std::to_string(i) + "; Max-Age=1").c_str()}),
                 kNow + std::chrono::seconds(i));
        (void)s.CookieHeader("example.com", "/cgi-bin/", kNow + std::chrono::seconds(i));
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // Four names allow at most four cookies. Fewer are possible, since a thread with a later clock
  // may have expired another's.
  EXPECT_LE(s.Cookies().size(), 4u);
}

}  // namespace
}  // namespace merrowin::validation
