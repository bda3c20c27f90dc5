/*
 * Parses Set-Cookie headers into cookies, keeps them in a bounded store and builds the Cookie
 * header for later requests. TakeIn passes each matching header through ParseSetCookie and hands
 * what survives to Add, which replaces, deletes or appends; CookieHeader then filters the stored
 * cookies by expiry, host and path. The store's list is guarded by one reader-writer lock, while
 * the parsers touch no shared state. Callers pass in the current time, so parsing and expiry
 * within one call use the same instant.
 */
#include "validation/Cookies.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "common/Text.h"
#include "net/Url.h"

namespace merrowin::validation {

using common::EqualsNoCase;
using common::IsDigit;
using common::Lower;
using common::TrimBlanks;
using net::IsIPv4Literal;

namespace {

// The colon (0x3A) is not a delimiter, so a time such as 09:15:02 stays one token.
bool IsDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// 1*max DIGIT at the start of `t`, followed by nothing or a non-digit.
bool LeadingNumber(std::string_view t, std::size_t minDigits, std::size_t maxDigits, int& out,
                   std::size_t* used = nullptr) {
  std::size_t n = 0;
  while (n < t.size() && IsDigit(t[n])) ++n;
  // Counting all the digits before checking the limit makes "2026" fail as a one or two digit
  // number instead of being read as 20. The small limits used by the callers also keep the sum
  // below within int.
  if (n < minDigits || n > maxDigits) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) out = out * 10 + (t[i] - '0');
  if (used != nullptr) *used = n;
  return true;
}

bool ParseTime(std::string_view t, int& h, int& m, int& s) {
  std::size_t used = 0;
  // Requires a colon right after the digits, so a plain number such as "24" is no time and stays
  // available as the day.
  if (!LeadingNumber(t, 1, 2, h, &used) || used >= t.size() || t[used] != ':') return false;
  t.remove_prefix(used + 1);
  if (!LeadingNumber(t, 1, 2, m, &used) || used >= t.size() || t[used] != ':') return false;
  t.remove_prefix(used + 1);
  // Text after the seconds is accepted as long as it does not begin with a digit.
  return LeadingNumber(t, 1, 2, s);
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// 1 to 12 for a token that starts with a month's three letters (any case), else 0.
int MonthOf(std::string_view tok) {
  const auto it = std::find_if(kMonths.begin(), kMonths.end(),
                               [&](std::string_view m) { return common::StartsWithNoCase(tok, m); });
  return it == kMonths.end() ? 0 : 1 + static_cast<int>(it - kMonths.begin());
}

std::optional<std::int64_t> ParseDeltaSeconds(std::string_view v) {
  bool negative = false;
  if (!v.empty() && v.front() == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  // A lone "-" has no digits left at this point and is refused like an empty value.
  if (v.empty() || !std::all_of(v.begin(), v.end(), IsDigit)) return std::nullopt;
  constexpr std::int64_t kCap = 100'000'000'000;  // about 3000 years: saturate, never overflow
  std::int64_t n = 0;
  // Capping after every digit keeps n * 10 far inside 64 bits however long the input is; once at
  // the cap, n stays there.
  for (char c : v) n = std::min<std::int64_t>(kCap, n * 10 + (c - '0'));
  return negative ? -n : n;
}

}  // namespace

// Splits the text at delimiters and gives each token to the first field still unset that accepts
// it, in the order time, day, month, year. The fields may therefore come in various orders and
// unknown tokens, such as a weekday, are passed over. In "Thu, 24 Dec 2026 09:15:02 GMT", 24
// becomes the day, and 2026 has too many digits for a day and so reaches the year.
std::optional<TCookieTime> ParseCookieDate(std::string_view text) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    while (i < text.size() && !IsDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view tok = text.substr(b, i - b);
    // Happens when the text ends in delimiters.
    if (tok.empty()) continue;
    int a = 0, bb = 0, c = 0;
    if (!haveTime && ParseTime(tok, a, bb, c)) {
      haveTime = true;
      hour = a;
      minute = bb;
      second = c;
    } else if (!haveDay && LeadingNumber(tok, 1, 2, a)) {
      haveDay = true;
      day = a;
    } else if (const int m = MonthOf(tok); !haveMonth && m != 0) {
      haveMonth = true;
      month = m;
    } else if (!haveYear && LeadingNumber(tok, 2, 4, a)) {
      haveYear = true;
      year = a;
    }
  }
  if (!(haveTime && haveDay && haveMonth && haveYear)) return std::nullopt;
  // Two-digit years pivot at 70: 70 becomes 1970 and 69 becomes 2069. Three-digit years are not
  // adjusted and fail the 1601 test below.
  if (year >= 70 && year <= 99)
    year += 1900;
  else if (year >= 0 && year <= 69)
    year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The range test above lets day 31 through for every month; this refuses dates such as 30
  // February.
  if (!ymd.ok()) return std::nullopt;
  return TCookieTime{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second};
}

// Compares bytes exactly, so both sides must already be in lower case, as ParseSetCookie and
// CookieHeader arrange for the host. A suffix counts only at a dot: "a.shop.test" matches
// "shop.test", but "myshop.test" does not. An IPv4 address matches only itself, since its trailing
// numbers are no parent domain.
bool DomainMatch(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  if (IsIPv4Literal(host)) return false;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool PathMatch(std::string_view requestDirectory, std::string_view cookiePath) {
  return requestDirectory.substr(0, cookiePath.size()) == cookiePath;
}

namespace {

// The text before the next ';' of `rest`, which loses it and the ';'.
std::string_view NextPiece(std::string_view& rest) {
  const auto semi = rest.find(';');
  const std::string_view piece = rest.substr(0, semi);
  // A missing ';' leaves an empty rest, which ends the caller's loop.
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  return piece;
}

// The name and value before the first ';', or nothing when there is no
// name. A control byte (a bare CR above all) would go out again in the
// Cookie header and make every later request of the run unsendable: such a
// cookie is ignored whole, as RFC 6265bis has it (a tab is allowed).
std::optional<TCookie> ParseNameValue(std::string_view first) {
  const auto eq = first.find('=');
  // Text without "=" is no cookie here, while "a=" is one with an empty value.
  if (eq == std::string_view::npos) return std::nullopt;
  TCookie c;
  c.Name = std::string(TrimBlanks(first.substr(0, eq)));
  c.Value = std::string(TrimBlanks(first.substr(eq + 1)));
  if (c.Name.empty()) return std::nullopt;
  const auto isControl = [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  };
  if (std::any_of(c.Name.begin(), c.Name.end(), isControl) || std::any_of(c.Value.begin(), c.Value.end(), isControl))
    return std::nullopt;
  return c;
}

// The attributes whose effect depends on the others or on the request.
struct TCookieAttributes {
  std::optional<TCookieTime> Expires;
  std::optional<std::int64_t> MaxAge;
  std::optional<std::string> Domain;
};

// Reads the attributes after the name and value: Path and Secure go into
// `c` at once, the rest into the result. Unknown and malformed ones are
// ignored.
TCookieAttributes ParseAttributes(std::string_view rest, TCookie& c) {
  TCookieAttributes a;
  while (!rest.empty()) {
    const std::string_view piece = NextPiece(rest);
    const auto aeq = piece.find('=');
    const std::string_view name = TrimBlanks(piece.substr(0, aeq));
    const std::string_view val = aeq == std::string_view::npos ? std::string_view() : TrimBlanks(piece.substr(aeq + 1));
    if (EqualsNoCase(name, "expires")) {
      // A date that does not parse leaves an earlier valid Expires in place; Max-Age behaves the
      // same way.
      if (auto t = ParseCookieDate(val)) a.Expires = t;
    } else if (EqualsNoCase(name, "max-age")) {
      if (auto d = ParseDeltaSeconds(val)) a.MaxAge = d;
    } else if (EqualsNoCase(name, "domain")) {
      std::string_view d = val;
      // Drops one leading dot, so ".shop.test" and "shop.test" give the same domain. An empty
      // domain is treated as absent, which makes the cookie host-only.
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) a.Domain = Lower(d);
    } else if (EqualsNoCase(name, "path")) {
      // A path that is missing or not absolute becomes "/", which matches every request directory
      // that starts with a slash.
      c.Path = (!val.empty() && val.front() == '/') ? std::string(val) : std::string("/");
    } else if (EqualsNoCase(name, "secure")) {
      c.Secure = true;
    }
  }
  return a;
}

}  // namespace

std::optional<TCookie> ParseSetCookie(std::string_view value, std::string_view requestHost, TCookieTime now,
                                      std::size_t maxBytes) {
  // The limit covers the whole header value, attributes included, and is checked before anything
  // is copied.
  if (value.size() > maxBytes) return std::nullopt;
  const std::string host = Lower(requestHost);
  std::string_view rest = value;
  auto parsed = ParseNameValue(NextPiece(rest));
  if (!parsed) return std::nullopt;
  // A reference into the optional, so the changes below are part of what is returned.
  TCookie& c = *parsed;
  const TCookieAttributes a = ParseAttributes(rest, c);
  if (a.Expires) {
    c.Expires = a.Expires;
  } else if (a.MaxAge) {
    // The cap in ParseDeltaSeconds keeps this addition in range.
    c.Expires = *a.MaxAge <= 0 ? TCookieTime{} : now + std::chrono::seconds{*a.MaxAge};
  }
  if (a.Domain) {
    if (!DomainMatch(host, *a.Domain)) return std::nullopt;
    // A domain without a dot is accepted only when it is the host itself, so "localhost" can set
    // its own cookie.
    if (*a.Domain != host && a.Domain->find('.') == std::string::npos) return std::nullopt;  // "com" and the like
    c.Domain = *a.Domain;
  } else {
    c.Domain = host;
    c.HostOnly = true;
  }
  return parsed;
}

TCookieStore::TCookieStore(TCookieLimits limits) : limits_(limits) {}

TCookieTime TCookieStore::Now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

void TCookieStore::TakeIn(std::string_view requestHost, const std::vector<common::THeaderField>& headers,
                          TCookieTime now) {
  for (const auto& h : headers) {
    if (!EqualsNoCase(h.Name, "Set-cookie") && !EqualsNoCase(h.Name, "Set-cookie2")) continue;
    // Add takes the lock for each cookie separately, so another thread can see the store with only
    // some of a response's cookies in it.
    if (auto c = ParseSetCookie(h.Value, requestHost, now, limits_.MaxCookieBytes)) Add(std::move(*c), now);
  }
}

void TCookieStore::Add(TCookie cookie, TCookieTime now) {
  std::unique_lock lock(mutex_);
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const TCookie& c) {
    return EqualsNoCase(c.Name, cookie.Name) && c.Domain == cookie.Domain;
  });
  // An expired cookie is a deletion: it removes its stored match and is never stored itself.
  if (Expired(cookie, now)) {
    if (same != cookies_.end()) cookies_.erase(same);
    return;
  }
  // Replacing does not grow the list, so no limit applies. The cookie keeps its old position, and
  // with it its turn for eviction.
  if (same != cookies_.end()) {
    *same = std::move(cookie);
    return;
  }
  // Must precede the eviction loop, which with a limit of 0 would go on to erase from an empty
  // list.
  if (limits_.MaxCookies == 0) return;
  if (cookies_.size() >= limits_.MaxCookies) {
    // Expired cookies go first, so that live ones are evicted only if there is still no room.
    std::erase_if(cookies_, [&](const TCookie& c) { return Expired(c, now); });
    while (cookies_.size() >= limits_.MaxCookies) cookies_.erase(cookies_.begin());  // the oldest first
  }
  cookies_.push_back(std::move(cookie));
}

std::string TCookieStore::CookieHeader(std::string_view requestHost, std::string_view requestDirectory,
                                       TCookieTime now) {
  bool anyExpired;
  {
    // Looks under the shared lock first, so the usual case with nothing expired does not block
    // other readers.
    std::shared_lock lock(mutex_);
    anyExpired = std::any_of(cookies_.begin(), cookies_.end(), [&](const TCookie& c) { return Expired(c, now); });
  }
  if (anyExpired) {
    // A shared lock cannot be upgraded, so it was released above and the list may have changed
    // since; the erase tests each cookie afresh.
    std::unique_lock lock(mutex_);
    std::erase_if(cookies_, [&](const TCookie& c) { return Expired(c, now); });
  }
  const std::string host = Lower(requestHost);
  std::string out;
  std::shared_lock lock(mutex_);
  for (const auto& c : cookies_) {
    // Expiry is tested again because another thread may have added cookies between the locks.
    if (Expired(c, now) || c.Value.empty()) continue;
    // A host-only cookie needs the exact host; one with a Domain attribute also goes to
    // subdomains.
    if (c.HostOnly ? c.Domain != host : !DomainMatch(host, c.Domain)) continue;
    if (!PathMatch(requestDirectory, c.Path)) continue;
    if (!out.empty()) out += "; ";
    out += c.Name + "=" + c.Value;
  }
  return out;
}

std::vector<TCookie> TCookieStore::Cookies() const {
  // The copy is made while the lock is held, so the caller can use it without locking.
  std::shared_lock lock(mutex_);
  return cookies_;
}

}  // namespace merrowin::validation
