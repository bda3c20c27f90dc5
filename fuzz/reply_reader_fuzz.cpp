// The reply reader against arbitrary reply bytes, driven the way the client
// drives it (Next until it needs more, then the next read, then the close).
// Control bytes: a flags byte (close at the end; which limits) and a 16-bit
// split offset. Whole, split and small-piece reads must agree, and the
// outcome must keep the rules of the status line, the headers, the framing
// (length, chunked, to the close) and the judgement.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "net/ReplyReader.h"

namespace {

using namespace merrowin::net;
using TStep = TReplyReader::TStep;
using merrowin::common::THeaderField;

struct TOutcome {
  TStep Last = TStep::NeedMore;
  TReplyError Error = TReplyError::None;
  std::vector<TReplyHead> Heads;  // every head in order, interim ones included
  std::string Body;
};

bool SameHead(const TReplyHead& a, const TReplyHead& b) {
  if (a.StatusLine != b.StatusLine || a.StatusCode != b.StatusCode || a.Headers.size() != b.Headers.size())
    return false;
  for (std::size_t i = 0; i < a.Headers.size(); ++i) {
    if (a.Headers[i].Name != b.Headers[i].Name || a.Headers[i].Value != b.Headers[i].Value) return false;
  }
  return true;
}

// A failed reply's partial body is dropped with it, so how much of it was
// read before the failure depends on how the bytes came and does not count.
bool Same(const TOutcome& a, const TOutcome& b) {
  if (a.Last != b.Last || a.Error != b.Error || a.Heads.size() != b.Heads.size()) return false;
  if (a.Last != TStep::Failed && a.Body != b.Body) return false;
  for (std::size_t i = 0; i < a.Heads.size(); ++i) {
    if (!SameHead(a.Heads[i], b.Heads[i])) return false;
  }
  return true;
}

bool Trimmed(std::string_view s) {
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

TOutcome Read(std::string_view bytes, const std::vector<std::size_t>& cuts, bool eof, TReplyLimits limits) {
  TReplyReader reader(limits);
  TOutcome out;
  std::size_t next = 0;
  std::size_t from = 0;
  // Each step either takes a piece, takes the close, or ends: bounded by the pieces.
  for (std::size_t steps = 0;; ++steps) {
    FUZZ_CHECK(steps < 4 * (bytes.size() + cuts.size()) + 64);
    const TStep step = reader.Next();
    if (step == TStep::Head) {
      out.Heads.push_back(reader.Head());
      FUZZ_CHECK(reader.HeadIsInterim() == (reader.Head().StatusCode == 100));
      continue;
    }
    if (step != TStep::NeedMore) {
      out.Last = step;
      break;
    }
    if (next <= cuts.size()) {
      const std::size_t to = next < cuts.size() ? cuts[next] : bytes.size();
      reader.Feed(bytes.substr(from, to - from));
      from = to;
      ++next;
      continue;
    }
    if (eof && !reader.SawEof()) {
      reader.FeedEof();
      continue;
    }
    FUZZ_CHECK(!eof);  // after the close the reader always settles
    out.Last = TStep::NeedMore;
    break;
  }
  out.Error = reader.Error();
  out.Body = reader.Body();
  // Settled means settled.
  if (out.Last != TStep::NeedMore) FUZZ_CHECK(reader.Next() == out.Last);
  return out;
}

bool HasRunLongerThan(std::string_view bytes, std::size_t n) {
  std::size_t run = 0;
  for (char c : bytes) {
    run = c == '\n' ? 0 : run + 1;
    if (run > n) return true;
  }
  return false;
}

// Each head: its status line within its bound and parsed, every one before
// the last a 100, its fields trimmed and whole, and the judgement of
// success; all of them from no more bytes than came.
void CheckHeads(std::string_view bytes, TReplyLimits limits, const TOutcome& o) {
  std::size_t headBytes = 0;
  for (std::size_t i = 0; i < o.Heads.size(); ++i) {
    const TReplyHead& h = o.Heads[i];
    FUZZ_CHECK(h.StatusLine.size() <= limits.MaxLine);
    FUZZ_CHECK(h.StatusLine.find('\n') == std::string::npos);
    FUZZ_CHECK(h.StatusCode == ParseStatusCode(h.StatusLine));
    FUZZ_CHECK(h.StatusCode >= -1 && h.StatusCode <= 999'999'999);
    if (i + 1 < o.Heads.size()) FUZZ_CHECK(h.StatusCode == 100);
    headBytes += h.StatusLine.size() + 2;
    for (const THeaderField& f : h.Headers) {
      FUZZ_CHECK(Trimmed(f.Name) && Trimmed(f.Value));
      FUZZ_CHECK(f.Name.find('\n') == std::string::npos && f.Value.find('\n') == std::string::npos);
      FUZZ_CHECK(f.Name.find(':') == std::string::npos);
      headBytes += f.Name.size() + 1;
    }
    // The judgement.
    const bool located = !h.Value("Location").empty();
    const int code = h.StatusCode;
    FUZZ_CHECK(IsSuccess(h) == (!located && code >= 200 && code <= 299));
  }
  FUZZ_CHECK(headBytes <= bytes.size() + 2 * o.Heads.size());
}

// A complete reply: its final head is no 100 and its body agrees with that
// head's framing.
void CheckCompleteBody(std::string_view bytes, bool eof, const TOutcome& o) {
  FUZZ_CHECK(!o.Heads.empty());
  const TReplyHead& final = o.Heads.back();
  FUZZ_CHECK(final.StatusCode != 100);
  const TFraming framing = FramingOf(final);
  switch (framing.Kind) {
    case TBodyFraming::None:
      FUZZ_CHECK(o.Body.empty());
      break;
    case TBodyFraming::Length:
      // That many bytes, or fewer when the peer closed; always the bytes right
      // after the head.
      FUZZ_CHECK(o.Body.size() <= framing.Length);
      if (o.Body.size() < framing.Length) {
        FUZZ_CHECK(eof);
        FUZZ_CHECK(bytes.ends_with(o.Body));
      } else {
        FUZZ_CHECK(bytes.find(o.Body) != std::string_view::npos);
      }
      break;
    case TBodyFraming::ToClose:
      FUZZ_CHECK(eof);
      FUZZ_CHECK(bytes.ends_with(o.Body));
      break;
    case TBodyFraming::Chunked:
      break;
  }
}

void CheckRules(std::string_view bytes, bool eof, TReplyLimits limits, const TOutcome& o) {
  CheckHeads(bytes, limits, o);
  FUZZ_CHECK(o.Body.size() <= limits.MaxBody);
  FUZZ_CHECK(o.Body.size() <= bytes.size());

  switch (o.Last) {
    case TStep::Failed:
      FUZZ_CHECK(o.Error != TReplyError::None);
      FUZZ_CHECK(!MessageOf(o.Error).empty());
      if (o.Error == TReplyError::MaxLineLength) FUZZ_CHECK(HasRunLongerThan(bytes, limits.MaxLine));
      if (o.Error == TReplyError::ConnectionClosed) FUZZ_CHECK(eof);
      return;
    case TStep::NeedMore:
      FUZZ_CHECK(!eof);
      FUZZ_CHECK(o.Error == TReplyError::None);
      return;
    case TStep::Complete:
      break;
    case TStep::Head:
      FUZZ_CHECK(false);
  }
  FUZZ_CHECK(o.Error == TReplyError::None);
  CheckCompleteBody(bytes, eof, o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  merrowin::fuzz::TCursor cursor(data, size);
  const std::uint8_t flags = cursor.Byte();
  const std::uint16_t split = cursor.Word();
  const std::string_view bytes = cursor.Rest();
  const bool eof = (flags & 1) != 0;
  static constexpr TReplyLimits kLimits[] = {TReplyLimits{}, {16, 64, 128}, {256, 1024, 4096}, {4096, 8192, 16384}};
  const TReplyLimits limits = kLimits[(flags >> 1) & 3];

  const TOutcome whole = Read(bytes, {}, eof, limits);
  CheckRules(bytes, eof, limits, whole);

  const std::size_t at = bytes.empty() ? 0 : split % (bytes.size() + 1);
  const TOutcome two = Read(bytes, {at}, eof, limits);
  FUZZ_CHECK(Same(two, whole));

  if (bytes.size() <= 8192) {
    const std::size_t step = 1 + (flags >> 3) % 7;
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < bytes.size(); c += step) cuts.push_back(c);
    FUZZ_CHECK(Same(Read(bytes, cuts, eof, limits), whole));
  }
  return 0;
}
