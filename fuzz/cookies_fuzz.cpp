// Cookie intake and output against arbitrary Set-Cookie values. Input: a
// flags byte (store size), four bytes of receipt time, then lines: the
// request host, then one Set-Cookie value per line. Checks that what is kept
// obeys the domain and path rules, that the store stays within its limits,
// that the Cookie header it builds can always be sent, and that a parsed
// cookie date survives a round trip through its own RFC 1123 form.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "common/Text.h"
#include "validation/Cookies.h"
#include "validation/HttpRequest.h"
#include "validation/IdException.h"

namespace {

using namespace merrowin::validation;
using merrowin::common::EqualsNoCase;
using merrowin::common::Lower;
using merrowin::common::THeaderField;

std::string Rfc1123(TCookieTime t) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char out[64];
  std::snprintf(out, sizeof out, "Sun, %02u %s %04d %02d:%02d:%02d GMT", static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

void CheckCookie(const TCookie& c, std::string_view host, std::size_t valueSize, std::size_t maxBytes) {
  FUZZ_CHECK(valueSize <= maxBytes);
  FUZZ_CHECK(!c.Name.empty());
  FUZZ_CHECK(c.Name.find(';') == std::string::npos && c.Value.find(';') == std::string::npos);
  FUZZ_CHECK(c.Name.find('=') == std::string::npos);
  // One leading "." of the attribute is dropped (RFC 6265 5.2.3), so only a
  // host with dots of its own can match a domain that still starts with one.
  FUZZ_CHECK(!c.Domain.empty());
  if (c.Domain.front() == '.') FUZZ_CHECK(host.find("..") != std::string_view::npos || host.front() == '.');
  FUZZ_CHECK(c.Domain == Lower(c.Domain));
  FUZZ_CHECK(DomainMatch(Lower(host), c.Domain));
  if (c.HostOnly) FUZZ_CHECK(c.Domain == Lower(host));
  FUZZ_CHECK(!c.Path.empty() && c.Path.front() == '/');
}

// The lines of `rest`, at most 256.
std::vector<std::string_view> SplitLines(std::string_view rest) {
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 256) {
    const std::size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  return lines;
}

// One Set-Cookie value on its own: its parse, its date and the matching rules.
void CheckValue(std::string_view value, std::string_view host, TCookieTime now, const TCookieLimits& limits) {
  if (auto c = ParseSetCookie(value, host, now, limits.MaxCookieBytes)) {
    CheckCookie(*c, host, value.size(), limits.MaxCookieBytes);
  }
  // Dates: whatever parses is a real day and time, and reads back the same.
  if (auto t = ParseCookieDate(value)) {
    FUZZ_CHECK(ParseCookieDate(Rfc1123(*t)) == t);
  }
  // Matching rules.
  FUZZ_CHECK(PathMatch(value, value));
  FUZZ_CHECK(PathMatch(value, "") && (PathMatch("", value) == value.empty()));
  if (!value.empty()) FUZZ_CHECK(DomainMatch(value, value));
  if (DomainMatch(host, value)) FUZZ_CHECK(host.ends_with(value) && !value.empty());
}

// What the store kept after taking every value in, and its Cookie header.
void CheckStore(TCookieStore& store, std::string_view host, TCookieTime now, const TCookieLimits& limits) {
  const std::vector<TCookie> kept = store.Cookies();
  FUZZ_CHECK(kept.size() <= limits.MaxCookies);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      FUZZ_CHECK(!(EqualsNoCase(kept[i].Name, kept[j].Name) && kept[i].Domain == kept[j].Domain));
    }
  }

  // Cookie output for the request to the same host: it must always make a
  // request that can be sent, or every later validation of the run would fail.
  const std::string header = store.CookieHeader(host, "/cgi-bin/", now);
  TRequestHead head;
  head.Target = "/cgi-bin/webscr";
  head.Host = "h";
  head.Cookie = header;
  bool sendable = true;
  try {
    (void)BuildRequestHead(head);
  } catch (const EIdException&) {
    sendable = false;
  }
  FUZZ_CHECK(sendable);
  for (const TCookie& c : store.Cookies()) {
    FUZZ_CHECK(!c.Expires || *c.Expires > now);  // output removed the expired ones
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  merrowin::fuzz::TCursor cursor(data, size);
  const std::uint8_t flags = cursor.Byte();
  const std::uint32_t when = static_cast<std::uint32_t>(cursor.Word()) << 16 | cursor.Word();
  const TCookieTime now{std::chrono::seconds{when}};
  const std::vector<std::string_view> lines = SplitLines(cursor.Rest());
  // A request host is never empty: SplitUrl refuses such a URL.
  if (lines.empty() || lines.front().empty()) return 0;
  const std::string_view host = lines.front();

  TCookieLimits limits;
  limits.MaxCookies = flags & 7;
  limits.MaxCookieBytes = (flags & 8) != 0 ? kMaxCookieBytes : 64;
  TCookieStore store(limits);
  std::vector<THeaderField> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view value = lines[i];
    CheckValue(value, host, now, limits);
    headers.push_back({i % 2 != 0 ? "Set-Cookie" : "set-cookie2", std::string(value)});
  }
  store.TakeIn(host, headers, now);
  CheckStore(store, host, now, limits);
  return 0;
}
