/*
 * Parses one request step by step as its bytes arrive. Feed loops over the input and lets the
 * current phase take what it can: lines go through FeedLine to TakeRequestLine or TakeHeaderLine,
 * the blank line leads to EndOfHeaders, which chooses how the body ends, and FinishBody makes the
 * last check. The outcome lives in status_ and reason_, so the inner steps return only whether to
 * go on. A body also needs room granted by the caller: when that runs out, Feed returns NeedMore
 * with bytes left over, and the caller is to consult BodyRoomWanted and raise the room before
 * feeding them again.
 */
#include "listener/RequestReader.h"

#include <algorithm>
#include <cstring>

#include "common/Text.h"

namespace merrowin::listener {

using common::EqualsNoCase;
using common::TrimBlanksAndControls;

// "+12" gives 12 and "-0" gives 0, while "-5", "12a", a lone sign and an empty value give none.
std::optional<std::int32_t> ParseContentLength(std::string_view value) {
  value = TrimBlanksAndControls(value);
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  std::int64_t number = 0;
  for (char c : value) {
    if (!common::IsDigit(c)) return std::nullopt;
    number = number * 10 + (c - '0');
    // Checked after each digit, so the 64-bit number cannot overflow however long the value is:
    // 2147483647 passes, 2147483648 does not.
    if (number > INT32_MAX) return std::nullopt;  // beyond the signed 32-bit range (either sign)
  }
  if (negative && number != 0) return std::nullopt;
  return static_cast<std::int32_t>(number);
}

THTTPCommandType CommandTypeOf(std::string_view method) {
  struct TKind {
    std::string_view Name;
    THTTPCommandType Type;
  };
  static constexpr TKind kKinds[] = {
      {"HEAD", THTTPCommandType::Head},       {"GET", THTTPCommandType::Get}, {"POST", THTTPCommandType::Post},
      {"DELETE", THTTPCommandType::Delete},   {"PUT", THTTPCommandType::Put}, {"TRACE", THTTPCommandType::Trace},
      {"OPTIONS", THTTPCommandType::Options},
  };
  for (const TKind& kind : kKinds) {
    if (EqualsNoCase(method, kind.Name)) return kind.Type;
  }
  return THTTPCommandType::Other;
}

bool RaisesRequestEvent(THTTPCommandType type) {
  return type == THTTPCommandType::Get || type == THTTPCommandType::Head || type == THTTPCommandType::Post;
}

bool AuthorizationAllowed(const std::string* value) {
  if (value == nullptr || value->empty()) return true;
  std::string_view text = *value;
  // The whole first word has to match: "basic abc" passes, "Basically abc" does not. Without a
  // blank, find gives npos and the entire value is compared.
  return EqualsNoCase(text.substr(0, text.find(' ')), "Basic");
}

// The pointer leads into RawHeaders, so adding a header may invalidate it.
const std::string* TIdHTTPRequestInfo::Header(std::string_view name) const {
  for (const common::THeaderField& header : RawHeaders) {
    if (EqualsNoCase(header.Name, name)) return &header.Value;
  }
  return nullptr;
}

TRequestReader::TRequestReader(TRequestLimits limits) : limits_(limits) {}

// Makes the outcome final by setting status, reason and phase together. The Take... steps ignore
// the returned result, since FeedLine builds its own with the true count of consumed bytes.
TFeedResult TRequestReader::Abandon(TAbandonReason reason, std::size_t consumed) {
  status_ = TReadStatus::Abandoned;
  reason_ = reason;
  phase_ = TPhase::Done;
  return {status_, consumed, reason_};
}

TFeedResult TRequestReader::Feed(std::string_view bytes) {
  if (status_ != TReadStatus::NeedMore) return {status_, 0, reason_};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::optional<TFeedResult> ended;
    switch (phase_) {
      case TPhase::RequestLine:
      case TPhase::Headers:
        ended = FeedLine(bytes, pos);
        break;
      case TPhase::BodyByLength:
        ended = FeedBodyByLength(bytes, pos);
        break;
      case TPhase::BodyToEof:
        ended = FeedBodyToEof(bytes, pos);
        break;
      case TPhase::Done:
        return {status_, pos, reason_};
    }
    if (ended) return *ended;
  }
  return {status_, pos, reason_};
}

std::optional<TFeedResult> TRequestReader::FeedLine(std::string_view bytes, std::size_t& pos) {
  const std::size_t n = bytes.size();
  const char* start = bytes.data() + pos;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', n - pos));
  const std::size_t avail = lf != nullptr ? static_cast<std::size_t>(lf - start) : n - pos;
  // Tested before anything is stored, and without waiting for the LF, so line_ never outgrows the
  // limit: with 16000 bytes carried over, 400 more abandon the request at once.
  if (line_.size() + avail > kMaxLineBytes) {
    return Abandon(TAbandonReason::LineTooLong, pos);
  }
  if (phase_ == TPhase::Headers) {
    // Counts just the new bytes, as the part in line_ was counted when it arrived. "A: b" with CR
    // LF adds 5 + 1 = 6; the closing blank line counts too.
    headerBytes_ += avail + (lf != nullptr ? 1 : 0);
    if (headerBytes_ > limits_.MaxHeaderBytes) {
      return Abandon(TAbandonReason::HeaderBlockTooLarge, pos);
    }
  }
  if (lf == nullptr) {
    line_.append(start, avail);
    pos = n;
    return std::nullopt;
  }
  std::string_view line(start, avail);
  // A line that lies whole in this input is parsed in place; only one split between Feeds is
  // pieced together in line_. `line` may therefore view line_, which must not be cleared until the
  // line has been taken.
  if (!line_.empty()) {
    line_.append(start, avail);
    line = line_;
  }
  pos += avail + 1;
  // A bare LF ends a line as well; at most one CR is dropped.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const bool goOn = phase_ == TPhase::RequestLine ? TakeRequestLine(line) : TakeHeaderLine(line);
  line_.clear();
  // Done without a failure means the request has no body to read. Returning here leaves the bytes
  // after it unconsumed.
  if (!goOn || phase_ == TPhase::Done) return TFeedResult{status_, pos, reason_};
  return std::nullopt;
}

std::optional<TFeedResult> TRequestReader::FeedBodyByLength(std::string_view bytes, std::size_t& pos) {
  // Stays the same from call to call: with 1000 declared and 300 taken it is 300 + 700. TakeBody
  // uses it as the cap for the buffer.
  const std::size_t declared = request_.NotificationText.size() + bodyLeft_;
  const std::size_t took = TakeBody(bytes.data() + pos, std::min(bodyLeft_, bytes.size() - pos), declared);
  // Bytes are at hand and some are still due here, so zero can only mean that the room is used up;
  // the status is still NeedMore.
  if (took == 0) return TFeedResult{status_, pos, reason_};  // out of room
  pos += took;
  bodyLeft_ -= took;
  if (bodyLeft_ == 0) {
    FinishBody();
    return TFeedResult{status_, pos, reason_};
  }
  return std::nullopt;
}

std::optional<TFeedResult> TRequestReader::FeedBodyToEof(std::string_view bytes, std::size_t& pos) {
  const std::size_t take = bytes.size() - pos;
  // Measures all the bytes at hand, not just those the room admits, so an oversized body is
  // dropped before its excess is stored.
  if (request_.NotificationText.size() + take > limits_.MaxBody) {
    return Abandon(TAbandonReason::BodyTooLarge, pos);
  }
  const std::size_t took = TakeBody(bytes.data() + pos, take, limits_.MaxBody);
  if (took == 0) return TFeedResult{status_, pos, reason_};  // out of room
  pos += took;
  return std::nullopt;
}

TFeedResult TRequestReader::FeedEof() {
  // A close after the end of the request changes nothing.
  if (status_ != TReadStatus::NeedMore) return {status_, 0, reason_};
  switch (phase_) {
    case TPhase::BodyToEof:
      // The close is the regular end of this body. The Authorization check may still abandon the
      // request, which status_ then shows.
      FinishBody();
      return {status_, 0, reason_};
    case TPhase::BodyByLength:
      return Abandon(TAbandonReason::BodyCutShort, 0);
    default:
      return Abandon(TAbandonReason::ClosedBeforeHeaders, 0);
  }
}

bool TRequestReader::TakeRequestLine(std::string_view line) {
  if (line.empty()) {
    Abandon(TAbandonReason::EmptyRequestLine, 0);
    return false;
  }
  // The version is cut off at the last blank and the method at the first, so blanks inside the
  // target survive: "GET /a b HTTP/1.1" has the target "/a b". With a single blank, as in "GET
  // /x", the version is "/x" and the target is empty.
  const std::size_t lastBlank = line.rfind(' ');
  if (lastBlank == std::string_view::npos) {
    Abandon(TAbandonReason::NoBlankInRequestLine, 0);
    return false;
  }
  TIdHTTPRequestInfo& r = request_;
  r.RawHTTPCommand.assign(line);
  r.Version.assign(line.substr(lastBlank + 1));
  const std::string_view head = line.substr(0, lastBlank);
  const std::size_t firstBlank = head.find(' ');
  const std::string_view method = head.substr(0, firstBlank);
  const std::string_view target =
      firstBlank == std::string_view::npos ? std::string_view() : head.substr(firstBlank + 1);
  r.Command.resize(method.size());
  std::transform(method.begin(), method.end(), r.Command.begin(), common::UpperAscii);
  r.CommandType = CommandTypeOf(method);
  r.Target.assign(target);
  // Only the first '?' divides: "/n?a=1?b" gives the document "/n" and the query "a=1?b".
  const std::size_t question = target.find('?');
  r.Document.assign(target.substr(0, question));
  r.QueryParams.assign(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  phase_ = TPhase::Headers;
  return true;
}

bool TRequestReader::TakeHeaderLine(std::string_view line) {
  if (line.empty()) return EndOfHeaders();
  // Continuation lines count too, the closing blank line does not.
  if (++headerLines_ > kMaxHeaderLines) {
    Abandon(TAbandonReason::TooManyHeaderLines, 0);
    return false;
  }
  std::vector<common::THeaderField>& headers = request_.RawHeaders;
  // Before the first header there is nothing to continue, so an indented line there becomes a
  // header of its own.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // A continuation: both parts trimmed, joined with one blank.
    const std::string_view more = TrimBlanksAndControls(line);
    std::string& value = headers.back().Value;
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return true;
  }
  // A line without a colon is kept as a name with an empty value. The name is stored untrimmed.
  const std::size_t colon = line.find(':');
  common::THeaderField& header = headers.emplace_back();
  header.Name.assign(line.substr(0, colon));
  if (colon != std::string_view::npos) {
    header.Value.assign(TrimBlanksAndControls(line.substr(colon + 1)));
  }
  return true;
}

// Chooses how the body ends. A positive length is read by count whatever the method; a POST
// without a usable length is read to the close; the rest, a length of 0 included, is complete now.
bool TRequestReader::EndOfHeaders() {
  const std::string* lengthText = request_.Header("Content-Length");
  // An unusable value counts the same as a missing header.
  const std::optional<std::int32_t> length = lengthText != nullptr ? ParseContentLength(*lengthText) : std::nullopt;
  if (length && *length > 0) {
    const auto declared = static_cast<std::size_t>(*length);
    if (declared > limits_.MaxBody) {
      Abandon(TAbandonReason::BodyTooLarge, 0);  // before any room is set aside
      return false;
    }
    // No room is set aside here: the buffer grows as the bytes come.
    bodyLeft_ = declared;
    phase_ = TPhase::BodyByLength;
    return true;
  }
  if (!length && request_.CommandType == THTTPCommandType::Post) {
    phase_ = TPhase::BodyToEof;
    return true;
  }
  return FinishBody();
}

std::size_t TRequestReader::BodyRoomWanted(std::size_t pending) const {
  // Never above MaxBody, as both body phases check that limit before storing, so the subtraction
  // below cannot wrap.
  const std::size_t held = request_.NotificationText.size();
  std::size_t needed = 0;
  if (phase_ == TPhase::BodyByLength)
    needed = held + bodyLeft_;
  else if (phase_ == TPhase::BodyToEof)
    needed = held + std::min(pending, limits_.MaxBody - held);
  // With 5000 declared and no room yet this is 5000; once that is granted it is 0 for the rest of
  // the body.
  return needed > bodyRoom_ ? needed - bodyRoom_ : 0;
}

std::size_t TRequestReader::TakeBody(const char* bytes, std::size_t take, std::size_t most) {
  std::string& body = request_.NotificationText;
  // The room may have been set below what is already held; the test keeps the difference from
  // wrapping round to a huge number.
  take = std::min(take, bodyRoom_ > body.size() ? bodyRoom_ - body.size() : 0);
  if (take == 0) return 0;
  // With 50000 declared and 16384 taken at a time, the sizes asked for are 16384, 32768 and then
  // 50000 instead of 65536.
  if (body.size() + take > body.capacity()) {
    // Doubling, but never past what the body can come to: a body ends in a
    // buffer of its own size (std::string's own growth would round a
    // declared length up to twice its last step).
    const std::size_t want = std::max(body.size() + take, std::min(most, 2 * body.capacity()));
    std::string bigger;
    bigger.reserve(want);
    bigger.append(body);
    body.swap(bigger);
  }
  body.append(bytes, take);
  return take;
}

// The one way to Complete, with or without a body. Authorization is judged only here, so a body
// that is too large or cut short is reported ahead of a wrong scheme.
bool TRequestReader::FinishBody() {
  if (!AuthorizationAllowed(request_.Header("Authorization"))) {
    Abandon(TAbandonReason::NonBasicAuthorization, 0);
    return false;
  }
  status_ = TReadStatus::Complete;
  phase_ = TPhase::Done;
  return true;
}

}  // namespace merrowin::listener
