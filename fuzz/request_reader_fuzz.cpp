// The request reader against arbitrary connection bytes. Control bytes: a
// flags byte (close at the end; which limits) and a 16-bit split offset.
// The same bytes are fed whole, in two pieces at the offset, and in small
// pieces; every way must give the same request, and the request must keep
// the reader's rules: it completes, needs more, or is abandoned; a
// completed notification text is a byte-exact slice of the input; no limit
// is ever passed.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "common/Text.h"
#include "listener/RequestReader.h"

namespace {

using namespace merrowin::listener;
namespace common = merrowin::common;

struct TOutcome {
  TReadStatus Status = TReadStatus::NeedMore;
  TAbandonReason Reason = TAbandonReason::None;
  std::size_t Consumed = 0;
  TIdHTTPRequestInfo Request;
};

// Where an abandoned request stopped taking bytes depends on how they came;
// the connection is closed then, so only the outcome counts.
bool SameOutcome(const TOutcome& a, const TOutcome& b) {
  return a.Status == b.Status && a.Reason == b.Reason &&
         (a.Status == TReadStatus::Abandoned || a.Consumed == b.Consumed);
}

bool SameRequest(const TIdHTTPRequestInfo& a, const TIdHTTPRequestInfo& b) {
  if (a.RawHeaders.size() != b.RawHeaders.size()) return false;
  for (std::size_t i = 0; i < a.RawHeaders.size(); ++i) {
    if (a.RawHeaders[i].Name != b.RawHeaders[i].Name || a.RawHeaders[i].Value != b.RawHeaders[i].Value) return false;
  }
  return a.RawHTTPCommand == b.RawHTTPCommand && a.Command == b.Command && a.CommandType == b.CommandType &&
         a.Version == b.Version && a.Target == b.Target && a.Document == b.Document && a.QueryParams == b.QueryParams &&
         a.NotificationText == b.NotificationText;
}

// Feeds the pieces while the request is incomplete, then the close if asked.
TOutcome Read(std::string_view bytes, const std::vector<std::size_t>& cuts, bool eof, TRequestLimits limits) {
  TRequestReader reader(limits);
  TOutcome out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && reader.Status() == TReadStatus::NeedMore; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    const std::string_view piece = bytes.substr(from, to - from);
    const TFeedResult r = reader.Feed(piece);
    FUZZ_CHECK(r.Status == reader.Status());
    FUZZ_CHECK(r.Consumed <= piece.size());
    // An incomplete request has taken every byte it was given.
    if (r.Status == TReadStatus::NeedMore) FUZZ_CHECK(r.Consumed == piece.size());
    out.Consumed += r.Consumed;
    from = to;
  }
  if (eof) {
    const TFeedResult r = reader.FeedEof();
    FUZZ_CHECK(r.Consumed == 0);
    FUZZ_CHECK(r.Status != TReadStatus::NeedMore);  // a close always settles it
  }
  // Once settled, nothing more is taken and the outcome repeats.
  if (reader.Status() != TReadStatus::NeedMore) {
    const TReadStatus settled = reader.Status();
    const TFeedResult again = reader.Feed("GET / HTTP/1.1\r\n\r\n");
    FUZZ_CHECK(again.Consumed == 0 && again.Status == settled && again.Reason == reader.Reason());
    FUZZ_CHECK(reader.FeedEof().Status == settled);
  }
  out.Status = reader.Status();
  out.Reason = reader.Reason();
  out.Request = reader.Request();
  return out;
}

std::size_t LongestLine(std::string_view bytes) {
  std::size_t longest = 0;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    longest = std::max(longest, lf == std::string_view::npos ? bytes.size() : lf);
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
  return longest;
}

// An abandoned request: its reason holds of the bytes.
void CheckAbandoned(std::string_view bytes, bool eof, TRequestLimits limits, const TOutcome& o) {
  const TIdHTTPRequestInfo& r = o.Request;
  switch (o.Reason) {
    case TAbandonReason::LineTooLong:
      FUZZ_CHECK(LongestLine(bytes) > kMaxLineBytes);
      break;
    case TAbandonReason::TooManyHeaderLines:
      FUZZ_CHECK(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) > kMaxHeaderLines + 1);
      break;
    case TAbandonReason::HeaderBlockTooLarge: {
      const std::size_t lf = bytes.find('\n');
      FUZZ_CHECK(lf != std::string_view::npos && bytes.size() - lf - 1 > limits.MaxHeaderBytes);
      break;
    }
    case TAbandonReason::ClosedBeforeHeaders:
    case TAbandonReason::BodyCutShort:
      FUZZ_CHECK(eof);
      FUZZ_CHECK(o.Consumed == bytes.size());
      break;
    case TAbandonReason::NonBasicAuthorization:
      FUZZ_CHECK(!AuthorizationAllowed(r.Header("Authorization")));
      break;
    case TAbandonReason::BodyTooLarge:
    case TAbandonReason::EmptyRequestLine:
    case TAbandonReason::NoBlankInRequestLine:
    case TAbandonReason::None:
      break;
    case TAbandonReason::Stopped:  // the connection's reasons: never the reader's
    case TAbandonReason::TooSlow:
    case TAbandonReason::ConnectionFailed:
    case TAbandonReason::NoBodyRoom:
    case TAbandonReason::HandlerSocketError:
      FUZZ_CHECK(false);
      break;
  }
}

// A complete request's line and headers. Returns where the first line ends.
std::size_t CheckHead(std::string_view bytes, const TIdHTTPRequestInfo& r) {
  // The request line: the first line of the input, its CR dropped.
  const std::size_t firstLf = bytes.find('\n');
  FUZZ_CHECK(firstLf != std::string_view::npos);
  std::string_view line = bytes.substr(0, firstLf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  FUZZ_CHECK(r.RawHTTPCommand == line);
  FUZZ_CHECK(line.size() <= kMaxLineBytes);
  const std::size_t lastBlank = line.rfind(' ');
  FUZZ_CHECK(lastBlank != std::string_view::npos);
  FUZZ_CHECK(r.Version == line.substr(lastBlank + 1));
  FUZZ_CHECK(r.CommandType == CommandTypeOf(r.Command));
  FUZZ_CHECK(r.Command.size() == line.substr(0, line.find(' ')).size());
  FUZZ_CHECK(std::none_of(r.Command.begin(), r.Command.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  FUZZ_CHECK(r.Document + (r.Target.find('?') != std::string::npos ? "?" + r.QueryParams : "") == r.Target);
  FUZZ_CHECK(r.RawHeaders.size() <= kMaxHeaderLines);
  FUZZ_CHECK(AuthorizationAllowed(r.Header("Authorization")));
  for (const common::THeaderField& h : r.RawHeaders) {
    FUZZ_CHECK(h.Name.find('\n') == std::string::npos && h.Value.find('\n') == std::string::npos);
    FUZZ_CHECK(common::TrimBlanksAndControls(h.Value) == h.Value);
  }
  return firstLf;
}

void CheckRules(std::string_view bytes, bool eof, TRequestLimits limits, const TOutcome& o) {
  const TIdHTTPRequestInfo& r = o.Request;
  FUZZ_CHECK(o.Consumed <= bytes.size());
  switch (o.Status) {
    case TReadStatus::NeedMore:
      FUZZ_CHECK(!eof);
      FUZZ_CHECK(o.Reason == TAbandonReason::None);
      FUZZ_CHECK(o.Consumed == bytes.size());
      return;
    case TReadStatus::Abandoned:
      FUZZ_CHECK(o.Reason != TAbandonReason::None);
      CheckAbandoned(bytes, eof, limits, o);
      return;
    case TReadStatus::Complete:
      break;
  }
  FUZZ_CHECK(o.Reason == TAbandonReason::None);
  const std::size_t firstLf = CheckHead(bytes, r);

  // The notification text is the bytes right before the end of the request.
  const std::string& text = r.NotificationText;
  FUZZ_CHECK(text.size() <= limits.MaxBody);
  FUZZ_CHECK(text.size() <= o.Consumed);
  FUZZ_CHECK(bytes.substr(o.Consumed - text.size(), text.size()) == text);
  const std::size_t headerBytes = o.Consumed - text.size() - (firstLf + 1);
  FUZZ_CHECK(headerBytes <= limits.MaxHeaderBytes);
  FUZZ_CHECK(headerBytes >= 1);  // at least the empty line that ends the block
  const std::string* lengthText = r.Header("Content-Length");
  const auto length = lengthText != nullptr ? ParseContentLength(*lengthText) : std::nullopt;
  if (length && *length > 0) {
    FUZZ_CHECK(text.size() == static_cast<std::size_t>(*length));
  } else if (!length && r.CommandType == THTTPCommandType::Post) {
    FUZZ_CHECK(eof && o.Consumed == bytes.size());  // read to the close
  } else {
    FUZZ_CHECK(text.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  merrowin::fuzz::TCursor cursor(data, size);
  const std::uint8_t flags = cursor.Byte();
  const std::uint16_t split = cursor.Word();
  const std::string_view bytes = cursor.Rest();
  const bool eof = (flags & 1) != 0;
  // Small limits make the header-total and body bounds reachable with short inputs.
  static constexpr TRequestLimits kLimits[] = {{1 << 20, 1 << 20}, {64, 256}, {1024, 4096}, {8192, 32768}};
  const TRequestLimits limits = kLimits[(flags >> 1) & 3];

  const TOutcome whole = Read(bytes, {}, eof, limits);
  CheckRules(bytes, eof, limits, whole);

  const std::size_t at = bytes.empty() ? 0 : split % (bytes.size() + 1);
  const TOutcome two = Read(bytes, {at}, eof, limits);
  FUZZ_CHECK(SameOutcome(two, whole));
  if (whole.Status != TReadStatus::Abandoned) FUZZ_CHECK(SameRequest(two.Request, whole.Request));

  // Small pieces, as a slow sender delivers them (bounded so long inputs stay fast).
  if (bytes.size() <= 8192) {
    const std::size_t step = 1 + (flags >> 3) % 7;
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < bytes.size(); c += step) cuts.push_back(c);
    const TOutcome small = Read(bytes, cuts, eof, limits);
    FUZZ_CHECK(SameOutcome(small, whole));
    if (whole.Status != TReadStatus::Abandoned) FUZZ_CHECK(SameRequest(small.Request, whole.Request));
  }
  return 0;
}
