/*
 * Turns the bytes of one reply into a head and a body with a state machine that keeps its place
 * between calls. Feed() only buffers; Next() runs the step of the current phase until there is
 * something to report. TakeLine() cuts lines for the head and the chunk framing, FinishHead()
 * picks the body phase through FramingOf(), and an interim head leads back to the status line.
 * Done and Failed are final: further Next() calls repeat the same answer.
 */
#include "net/ReplyReader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/Text.h"
#include "net/Texts.h"

namespace merrowin::net {

using common::ContainsNoCase;
using common::EqualsNoCase;
using common::IsDigit;
using common::TrimBlanks;

// The view points into Headers and lasts only as long as that entry. A header that is present but
// empty looks like a missing one here; Has() tells them apart.
std::string_view TReplyHead::Value(std::string_view name) const {
  for (const auto& h : Headers) {
    if (EqualsNoCase(h.Name, name)) return h.Value;
  }
  return {};
}

bool TReplyHead::Has(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const common::THeaderField& h) { return EqualsNoCase(h.Name, name); });
}

TStatusLine ParseStatusLine(std::string_view line) {
  TStatusLine out;
  const auto b = line.find(' ');
  if (b == std::string_view::npos) return out;
  std::string_view f = line.substr(b + 1);
  const auto end = f.find(' ');
  f = f.substr(0, end);
  // At most nine digits, so the largest value is 999999999 and the int below cannot overflow.
  if (f.empty() || f.size() > 9 || !std::all_of(f.begin(), f.end(), IsDigit)) return out;
  int n = 0;
  for (char c : f) n = n * 10 + (c - '0');
  out.Code = n;
  // end counts from b + 1, not from the start of the line: in "HTTP/1.1 200 OK" b is 8 and end is
  // 3, so the reason starts at 13.
  if (end != std::string_view::npos) out.Reason = line.substr(b + 1 + end + 1);
  return out;
}

int ParseStatusCode(std::string_view line) { return ParseStatusLine(line).Code; }

bool IsSuccess(const TReplyHead& head) {
  if (!TrimBlanks(head.Value("Location")).empty()) return false;
  const int code = head.StatusCode;
  if (code >= 300 && code <= 399 && code != 304) return false;
  return code >= 200 && code <= 299;
}

bool WantsKeepAlive(const TReplyHead& head) {
  return EqualsNoCase(TrimBlanks(head.Value("Connection")), "keep-alive") ||
         EqualsNoCase(TrimBlanks(head.Value("Proxy-Connection")), "keep-alive");
}

TFraming FramingOf(const TReplyHead& head) {
  if (head.StatusCode == 204) return {TBodyFraming::None, 0};
  if (ContainsNoCase(head.Value("Transfer-Encoding"), "chunked")) return {TBodyFraming::Chunked, 0};
  if (!head.Has("Content-Length")) return {TBodyFraming::ToClose, 0};
  std::string_view v = TrimBlanks(head.Value("Content-Length"));
  bool negative = false;
  // A sign is accepted: "+5" gives a length of 5, "-5" no body, while "5x" is not a number and
  // reads to the close.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), IsDigit)) return {TBodyFraming::ToClose, 0};
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Compares before multiplying, since the product itself could wrap. Once at kMax it stays
    // there for the remaining digits.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;  // saturates
  }
  if (negative || n == 0) return {TBodyFraming::None, 0};
  return {TBodyFraming::Length, n};
}

std::string_view MessageOf(TReplyError e) {
  switch (e) {
    case TReplyError::ConnectionClosed:
      return texts::kConnectionClosedGracefully;
    case TReplyError::MaxLineLength:
      return texts::kMaxLineLengthExceeded;
    case TReplyError::TooLarge:
      return texts::kReplyTooLarge;
    case TReplyError::None:
      break;
  }
  return {};
}

TReplyReader::TReplyReader(TReplyLimits limits, TReplyRules rules) : limits_(limits), rules_(rules) {}

void TReplyReader::Feed(std::string_view bytes) {
  if (eof_ || phase_ == TPhase::Done || phase_ == TPhase::Failed) return;
  Compact();
  buf_.append(bytes);
}

void TReplyReader::FeedEof() { eof_ = true; }

// Erases only when the whole buffer or at least 65536 bytes are consumed, so that a remainder is
// not moved on every Feed(). scan_ shifts with pos_: 70000 and 70010 become 0 and 10.
void TReplyReader::Compact() {
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 65536)) {
    buf_.erase(0, pos_);
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
}

TReplyReader::TLine TReplyReader::TakeLine(std::string& line) {
  // The body steps advance pos_ alone, so scan_ may lag behind and would find an LF inside body
  // bytes already taken.
  scan_ = std::max(scan_, pos_);
  const auto lf = buf_.find('\n', scan_);
  if (lf == std::string::npos) {
    scan_ = buf_.size();
    // With MaxLine 10, 11 bytes ending in CR may still be a line of 10, so it waits; 11 with
    // another last byte, or 12, cannot be.
    const std::size_t avail = Available();
    // Text longer than the limit already, whatever line end follows.
    if (avail > limits_.MaxLine + 1 || (avail == limits_.MaxLine + 1 && buf_.back() != '\r')) return TLine::TooLong;
    return TLine::NeedMore;
  }
  std::size_t end = lf;
  // A bare LF ends a line too. The test against pos_ keeps an empty line from looking at a byte
  // already consumed.
  if (end > pos_ && buf_[end - 1] == '\r') --end;
  if (end - pos_ > limits_.MaxLine) return TLine::TooLong;
  line.assign(buf_, pos_, end - pos_);
  pos_ = lf + 1;
  scan_ = pos_;
  return TLine::Got;
}

TReplyReader::TStep TReplyReader::Fail(TReplyError e) {
  error_ = e;
  phase_ = TPhase::Failed;
  return TStep::Failed;
}

TReplyReader::TStep TReplyReader::FinishHead() {
  const int code = head_.StatusCode;
  interim_ = code == 100 || (rules_.EveryInformationalIsInterim && code >= 100 && code <= 199 && code != 101);
  if (interim_) {
    // headerBytes_ is not reset, so a run of interim replies shares one MaxHeaderBytes and cannot
    // go on without end. head_ stays readable until the next status line replaces it.
    phase_ = TPhase::Status;
    return TStep::Head;
  }
  // A reply to HEAD has no body whatever its head announces; after a 101 the
  // connection no longer speaks HTTP, so nothing after the head is read.
  if (rules_.ToHead || (rules_.EveryInformationalIsInterim && code == 101)) {
    phase_ = TPhase::Done;
    return TStep::Head;
  }
  const TFraming f = FramingOf(head_);
  switch (f.Kind) {
    case TBodyFraming::None:
      phase_ = TPhase::Done;
      break;
    case TBodyFraming::Chunked:
      phase_ = TPhase::ChunkSize;
      break;
    case TBodyFraming::Length:
      phase_ = TPhase::Length;
      remaining_ = f.Length;
      break;
    case TBodyFraming::ToClose:
      phase_ = TPhase::ToClose;
      break;
  }
  return TStep::Head;
}

namespace {

// The chunk size: the text up to the first blank as a hexadecimal number;
// 0 for anything that is not one (which ends the body). Saturates.
std::uint64_t ChunkSizeOf(std::string_view line) {
  line = line.substr(0, line.find(' '));
  if (line.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : line) {
    const int d = common::HexDigitValue(c);
    if (d < 0) return 0;
    n = n > (std::numeric_limits<std::uint64_t>::max() >> 4) ? std::numeric_limits<std::uint64_t>::max()
                                                             : (n << 4) | static_cast<std::uint64_t>(d);
  }
  return n;
}

}  // namespace

// Each phase's step returns the step for the caller, or nullopt to go on
// with the next phase.
TReplyReader::TStep TReplyReader::Next() {
  // Ends because each step that returns nullopt has consumed a line or changed the phase.
  for (;;) {
    std::optional<TStep> step;
    switch (phase_) {
      case TPhase::Done:
        return TStep::Complete;
      case TPhase::Failed:
        return TStep::Failed;
      case TPhase::Status:
      case TPhase::Headers:
        step = NextHeadLine();
        break;
      case TPhase::ChunkSize:
      case TPhase::ChunkEnd:
      case TPhase::Trailer:
        step = NextFramingLine();
        break;
      case TPhase::ChunkData:
      case TPhase::Length:
        step = NextCountedBytes();
        break;
      case TPhase::ToClose:
        step = NextBytesToClose();
        break;
    }
    if (step) return *step;
  }
}

std::optional<TReplyReader::TStep> TReplyReader::NextHeadLine() {
  std::string line;
  const TLine r = TakeLine(line);
  if (r == TLine::TooLong) return Fail(TReplyError::MaxLineLength);
  if (r == TLine::NeedMore) {
    if (!eof_) return TStep::NeedMore;
    // Closed: the headers read so far count once the first header line
    // is complete; before that the reply is lost.
    if (phase_ == TPhase::Headers && headerLines_ > 0) {
      pos_ = scan_ = buf_.size();  // a partial last line is dropped, not taken as body
      // The head is still reported; the next call then finds no bytes left. A counted or to-close
      // body completes empty, a chunked one fails with ConnectionClosed.
      return FinishHead();
    }
    return Fail(TReplyError::ConnectionClosed);
  }
  headerBytes_ += line.size() + 2;
  if (headerBytes_ > limits_.MaxHeaderBytes) return Fail(TReplyError::TooLarge);
  if (phase_ == TPhase::Status) {
    head_ = TReplyHead{};
    // Parsed before the move below takes the text out of line.
    head_.StatusCode = ParseStatusCode(line);
    head_.StatusLine = std::move(line);
    headerLines_ = 0;
    phase_ = TPhase::Headers;
    return std::nullopt;
  }
  if (line.empty()) return FinishHead();
  ++headerLines_;
  // A continuation line: "a" followed by "  b" becomes "a b". One that comes before any header is
  // dropped.
  if (line.front() == ' ' || line.front() == '\t') {
    if (!head_.Headers.empty()) {
      auto& v = head_.Headers.back().Value;
      const std::string_view more = TrimBlanks(line);
      if (!more.empty()) v = v.empty() ? std::string(more) : v + " " + std::string(more);
    }
    return std::nullopt;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;  // not a header; ignored
  head_.Headers.push_back({std::string(TrimBlanks(std::string_view(line).substr(0, colon))),
                           std::string(TrimBlanks(std::string_view(line).substr(colon + 1)))});
  return std::nullopt;
}

std::optional<TReplyReader::TStep> TReplyReader::NextFramingLine() {
  std::string line;
  const TLine r = TakeLine(line);
  if (r == TLine::TooLong) return Fail(TReplyError::MaxLineLength);
  if (r == TLine::NeedMore) return eof_ ? Fail(TReplyError::ConnectionClosed) : TStep::NeedMore;
  // Bounds the framing lines separately from the body, so that many tiny chunks cannot bring
  // endless overhead.
  framingBytes_ += line.size() + 2;
  if (framingBytes_ > limits_.MaxBody) return Fail(TReplyError::TooLarge);
  if (phase_ == TPhase::Trailer) {
    phase_ = TPhase::Done;
  } else if (phase_ == TPhase::ChunkEnd) {
    phase_ = TPhase::ChunkSize;
  } else {
    // body_ never exceeds MaxBody, since every append is checked first, so the subtraction below
    // cannot wrap; adding a saturated size to body_.size() could. An oversized chunk fails here
    // before any of its data is appended.
    const std::uint64_t size = ChunkSizeOf(line);
    if (size == 0) {
      phase_ = TPhase::Trailer;
    } else if (size > limits_.MaxBody - body_.size()) {
      return Fail(TReplyError::TooLarge);
    } else {
      remaining_ = size;
      phase_ = TPhase::ChunkData;
    }
  }
  return std::nullopt;
}

std::optional<TReplyReader::TStep> TReplyReader::NextCountedBytes() {
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, Available()));
  if (body_.size() + take > limits_.MaxBody) return Fail(TReplyError::TooLarge);
  body_.append(buf_, pos_, take);
  pos_ += take;
  remaining_ -= take;
  // Tested before eof_, so a body whose last byte arrived together with the close is complete.
  // After chunk data the line end of the chunk is still to come, hence the two successors.
  if (remaining_ == 0) {
    phase_ = phase_ == TPhase::ChunkData ? TPhase::ChunkEnd : TPhase::Done;
    return std::nullopt;
  }
  if (!eof_) return TStep::NeedMore;
  if (phase_ == TPhase::ChunkData) return Fail(TReplyError::ConnectionClosed);
  phase_ = TPhase::Done;  // a short body is accepted
  return std::nullopt;
}

// The close is the only end mark here, so Complete needs FeedEof() first.
std::optional<TReplyReader::TStep> TReplyReader::NextBytesToClose() {
  const std::size_t take = Available();
  if (body_.size() + take > limits_.MaxBody) return Fail(TReplyError::TooLarge);
  body_.append(buf_, pos_, take);
  pos_ += take;
  if (!eof_) return TStep::NeedMore;
  phase_ = TPhase::Done;
  return std::nullopt;
}

}  // namespace merrowin::net
