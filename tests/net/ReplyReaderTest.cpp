// The pure reply reader: every row is fed whole, split in two at every byte,
// and one byte at a time, and must give the same outcome each way.
#include "net/ReplyReader.h"

#include <gtest/gtest.h>

#include <optional>

namespace merrowin::net {
namespace {

using namespace std::string_literals;
using TStep = TReplyReader::TStep;
using common::THeaderField;

// What one run of the reader left behind, so that runs fed in different ways can be compared as a
// whole. Heads counts every Head step, interim replies included: a 100 followed by a 200 gives 2.
// StatusCode starts at -1, the same value the parser gives for a line without a readable code.
struct TOutcome {
  TStep End = TStep::NeedMore;
  TReplyError Error = TReplyError::None;
  int Heads = 0;
  std::string StatusLine;
  int StatusCode = -1;
  std::vector<THeaderField> Headers;
  std::string Body;

  // Headers must match in number, order and exact spelling of name and value; a reader that
  // reordered them after a split would fail here.
  bool operator==(const TOutcome& o) const {
    auto same = [](const std::vector<THeaderField>& a, const std::vector<THeaderField>& b) {
      if (a.size() != b.size()) return false;
      // Indexing b by a's positions is sound because unequal sizes have already returned.
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].Name != b[i].Name || a[i].Value != b[i].Value) return false;
      return true;
    };
    return End == o.End && Error == o.Error && Heads == o.Heads && StatusLine == o.StatusLine &&
           StatusCode == o.StatusCode && same(Headers, o.Headers) && Body == o.Body;
  }
};

// googletest picks this up to print an outcome when an expectation fails. PrintToString quotes and
// escapes the text, so line ends and NUL bytes stay readable. Headers appear only as a count, so
// two outcomes that print alike may still differ in a header.
std::ostream& operator<<(std::ostream& os, const TOutcome& o) {
  return os << "{end " << static_cast<int>(o.End) << ", error " << static_cast<int>(o.Error) << ", heads " << o.Heads
            << ", status " << testing::PrintToString(o.StatusLine) << " (" << o.StatusCode << "), " << o.Headers.size()
            << " headers, body " << testing::PrintToString(o.Body) << "}";
}

// Feeds the pieces, then (when eof) the end of data, driving the reader after each.
TOutcome Drive(const std::vector<std::string_view>& pieces, bool eof, TReplyLimits limits, TReplyRules rules = {}) {
  // A new reader for each run, so nothing carries over between splits or rows. The pieces are
  // views, and the caller must keep their bytes alive until Drive returns.
  TReplyReader r(limits, rules);
  TOutcome o;
  // Steps the reader until it wants more input or has ended. Returns true for Complete or Failed
  // and false for NeedMore, which tells the caller whether feeding on makes sense.
  auto drive = [&]() {
    for (;;) {
      const TStep s = r.Next();
      if (s == TStep::Head) {
        // A head is not an end: the loop goes on at once, because the body or the next reply may
        // already be in the bytes fed so far.
        ++o.Heads;
        continue;
      }
      o.End = s;
      return s != TStep::NeedMore;
    }
  };
  bool finished = false;
  for (auto p : pieces) {
    r.Feed(p);
    // Once the reader has ended, the remaining pieces are dropped. With Content-Length 3 and
    // "abcdef" fed byte by byte, the run stops after "c" and "def" is never fed; fed whole, the
    // reader itself has to leave them out of the body.
    if ((finished = drive())) break;
  }
  // The end of data is told only to a reader still waiting. When eof is false, such a run keeps
  // NeedMore as its End, which is what the row "read to close needs the close" expects.
  if (!finished && eof) {
    r.FeedEof();
    drive();
  }
  o.Error = r.Error();
  // The head is read even when no Head step came: a close right after the status line gives code
  // 200 with Heads 0. After a 100 and then a close, it is still the head of the 100.
  o.StatusLine = r.Head().StatusLine;
  o.StatusCode = r.Head().StatusCode;
  o.Headers = r.Head().Headers;
  // A failing row therefore has to expect an empty body, even where data had arrived: "chunked cut
  // in the data" received "VERI" and expects "". A run that ends in NeedMore keeps its partial
  // body, such as "abc".
  o.Body = o.End == TStep::Failed ? std::string() : r.Body();  // no body to speak of after a failure
  return o;
}

// Runs the same bytes through Drive in each of the three ways against one expected outcome. This
// catches state lost between feeds, such as a CR in one piece and its LF in the next.
void CheckEverySplit(const std::string& bytes, bool eof, const TReplyLimits& limits, const TOutcome& expected,
                     TReplyRules rules = {}) {
  {
    SCOPED_TRACE("whole");
    EXPECT_EQ(Drive({bytes}, eof, limits, rules), expected);
  }
  // Long rows are split at a sample of places (near both ends, and every 97 bytes).
  const std::size_t n = bytes.size();
  // Both ends are included, so k = 0 feeds an empty piece first and k = n feeds one last; an empty
  // feed must change nothing.
  for (std::size_t k = 0; k <= n; ++k) {
    // For a row of 16388 bytes this keeps splits 0 to 64, the multiples of 97 up to 16296, and
    // 16324 to 16388: 298 runs instead of 16389. Rows of up to 2048 bytes are split everywhere.
    if (n > 2048 && k > 64 && k + 64 < n && k % 97 != 0) continue;
    const std::string_view v(bytes);
    const TOutcome got = Drive({v.substr(0, k), v.substr(k)}, eof, limits, rules);
    // Compared by hand instead of with EXPECT_EQ so that the loop can stop at the first bad split;
    // one mistake would otherwise report a failure for nearly every k.
    if (!(got == expected)) {
      ADD_FAILURE() << "split at " << k << ": " << got << " != " << expected;
      break;
    }
  }
  {
    std::vector<std::string_view> ones;
    // An empty row gives no pieces at all, so its run consists of the end of data alone.
    for (std::size_t i = 0; i < n; ++i) ones.push_back(std::string_view(bytes).substr(i, 1));
    SCOPED_TRACE("byte by byte");
    EXPECT_EQ(Drive(ones, eof, limits, rules), expected);
  }
}

// One reply and how reading it must end. Eof says whether the peer closes after Bytes. The tables
// fill the fields by position, so a new field belongs at the end, with a default, or the existing
// rows shift. Bytes and Body are std::string because the gzip row holds a NUL.
struct TReplyBytesRow {
  const char* Name;
  std::string Bytes;
  bool Eof;
  TStep End;
  TReplyError Error;
  std::string Body;
  int Heads = 1;
  int Code = 200;
  std::optional<THeaderField> Header = std::nullopt;  // one header the head must carry
  TReplyLimits Limits = {};
  TReplyRules Rules = {};
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// One row: fed whole, its code and header checked; then fed split at every
// byte, each run ending as the row says, with the status line, code and
// headers of the whole-feed run.
void CheckRow(const TReplyBytesRow& row) {
  SCOPED_TRACE(row.Name);
  // End, Error, Heads and Body come from the row, so the whole-feed run is itself tested against
  // them in CheckEverySplit.
  TOutcome expected;
  expected.End = row.End;
  expected.Error = row.Error;
  expected.Heads = row.Heads;
  expected.Body = row.Body;
  const TOutcome whole = Drive({row.Bytes}, row.Eof, row.Limits, row.Rules);
  // These three are taken from a run, not from the row, so comparing with them proves only that
  // the splits agree with each other.
  expected.StatusLine = whole.StatusLine;
  expected.StatusCode = whole.StatusCode;
  expected.Headers = whole.Headers;
  // Pins the code to the row; a code misread in the same way by every run would otherwise pass.
  EXPECT_EQ(whole.StatusCode, row.Code);
  // The header may stand anywhere in the head, but name and value must match exactly, after
  // trimming and joining: "X-A: one" continued by " \t two " must be held as "one two".
  if (row.Header) {
    bool found = false;
    for (const auto& h : whole.Headers) found = found || (h.Name == row.Header->Name && h.Value == row.Header->Value);
    EXPECT_TRUE(found) << row.Header->Name << ": " << row.Header->Value;
  }
  CheckEverySplit(row.Bytes, row.Eof, row.Limits, expected, row.Rules);
}

TEST(ReplyReader, RowsFedSplitAtEveryByte) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // With a limit of 10, a body of 10 bytes passes and 11 fail, whether announced or read to the
  // close. The three one-byte chunks hold 3 bytes of data but 18 on the wire and must fail too, so
  // chunk framing counts.
  const TReplyLimits small{.MaxBody = 10};
  // The lengths around 16384 are exact: "HTTP/1.1 200 " is 13 characters, so 16384 - 13 more fill
  // the longest line accepted, and one more fails with no code read. "X: " plus 16382 makes a
  // header line of 16385. The twenty F digits are a chunk size that does not fit 64 bits and must
  // end as TooLarge, not wrap to a small number.
  const TReplyBytesRow rows[] = {
      {"content-length", ok + "Content-Length: 8\r\n\r\nVERIFIED", false, TStep::Complete, TReplyError::None,
       "VERIFIED"},
      {"bytes after the length are ignored", ok + "Content-Length: 3\r\n\r\nabcdef", false, TStep::Complete,
       TReplyError::None, "abc"},
      {"read to close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabc\r\ndef", true, TStep::Complete, TReplyError::None,
       "abc\r\ndef"},
      {"read to close needs the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabc", false, TStep::NeedMore,
       TReplyError::None, "abc"},
      {"length not a number: to close", ok + "Content-Length: abc\r\n\r\nxyz", true, TStep::Complete, TReplyError::None,
       "xyz"},
      {"short body accepted", ok + "Content-Length: 20\r\n\r\n12345678", true, TStep::Complete, TReplyError::None,
       "12345678"},
      {"length 0", ok + "Content-Length: 0\r\n\r\nignored", false, TStep::Complete, TReplyError::None, ""},
      {"negative length: no body", ok + "Content-Length: -5\r\n\r\nignored", false, TStep::Complete, TReplyError::None,
       ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nxxxxx", false, TStep::Complete,
       TReplyError::None, "", 1, 204},
      {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", false, TStep::Complete,
       TReplyError::None, "ok", 2},
      {"two 100s then 200", "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 100 Go on\r\n\r\n" + ok + "\r\nbody", true,
       TStep::Complete, TReplyError::None, "body", 3},
      {"100 then close", "HTTP/1.1 100 Continue\r\n\r\n", true, TStep::Failed, TReplyError::ConnectionClosed, "", 1,
       100},
      {"101 is a final reply", "HTTP/1.1 101 Switching\r\nContent-Length: 0\r\n\r\n", false, TStep::Complete,
       TReplyError::None, "", 1, 101},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, TStep::Complete, TReplyError::None,
       "ok"},
      {"continuation line", ok + "X-A: one\r\n \t two \r\nContent-Length: 0\r\n\r\n", false, TStep::Complete,
       TReplyError::None, "", 1, 200, THeaderField{"X-A", "one two"}},
      {"values trimmed, names any case", ok + "content-LENGTH:   2  \r\nX-B:\t v \r\n\r\nokxx", false, TStep::Complete,
       TReplyError::None, "ok", 1, 200, THeaderField{"X-B", "v"}},
      {"line without colon ignored", ok + "garbage\r\nContent-Length: 1\r\n\r\nz", false, TStep::Complete,
       TReplyError::None, "z"},
      {"one-field status line", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, TStep::Complete, TReplyError::None, "",
       1, -1},
      {"non-number status", "HTTP/1.1 abc Weird\r\n\r\n", true, TStep::Complete, TReplyError::None, "", 1, -1},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nVERI\r\n4\r\nFIED\r\n0\r\n\r\n", false, TStep::Complete,
       TReplyError::None, "VERIFIED"},
      {"chunked, hex sizes and blank", ok + "Transfer-Encoding: Gzip, CHUNKED\r\n\r\nA ext\r\n0123456789\r\n0\r\n\r\n",
       false, TStep::Complete, TReplyError::None, "0123456789"},
      {"chunk line end swallows the rest of its line",
       ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabJUNK\r\n0\r\n\r\n", false, TStep::Complete, TReplyError::None,
       "ab"},
      {"chunk size not hex ends the body", ok + "Transfer-Encoding: chunked\r\n\r\n4;x=y\r\nVERI\r\n", false,
       TStep::Complete, TReplyError::None, ""},
      {"chunked: one trailer line read", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n", false,
       TStep::Complete, TReplyError::None, "a"},
      {"chunked cut in the data", ok + "Transfer-Encoding: chunked\r\n\r\n8\r\nVERI", true, TStep::Failed,
       TReplyError::ConnectionClosed, ""},
      {"chunked cut before the last line", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", true,
       TStep::Failed, TReplyError::ConnectionClosed, ""},
      {"gzip body returned raw", ok + "Content-Encoding: gzip\r\nContent-Length: 6\r\n\r\n\x1f\x8b\x08\0\xff\n"s, false,
       TStep::Complete, TReplyError::None, "\x1f\x8b\x08\0\xff\n"s},
      {"nothing at all", "", true, TStep::Failed, TReplyError::ConnectionClosed, "", 0, -1},
      {"close inside the status line", "HTTP/1.1 200 O", true, TStep::Failed, TReplyError::ConnectionClosed, "", 0, -1},
      {"close after the status line", ok, true, TStep::Failed, TReplyError::ConnectionClosed, "", 0, 200},
      {"close inside the first header line", ok + "Content-Len", true, TStep::Failed, TReplyError::ConnectionClosed, "",
       0, 200},
      {"close after the first header line: headers count", ok + "Content-Length: 5\r\nX-Y: a", true, TStep::Complete,
       TReplyError::None, "", 1, 200},
      {"status line of 16384 bytes", "HTTP/1.1 200 " + Repeat('x', 16384 - 13) + "\r\n\r\n", true, TStep::Complete,
       TReplyError::None, ""},
      {"status line of 16385 bytes", "HTTP/1.1 200 " + Repeat('x', 16385 - 13) + "\r\n\r\n", true, TStep::Failed,
       TReplyError::MaxLineLength, "", 0, -1},
      {"over-long line without an end", "HTTP/1.1 200 " + Repeat('x', 20000), false, TStep::Failed,
       TReplyError::MaxLineLength, "", 0, -1},
      {"header line of 16385 bytes", ok + "X: " + Repeat('y', 16382) + "\n\r\n", true, TStep::Failed,
       TReplyError::MaxLineLength, "", 0, 200},
      {"chunk-size line too long", ok + "Transfer-Encoding: chunked\r\n\r\n" + Repeat('0', 16385) + "1\r\n", false,
       TStep::Failed, TReplyError::MaxLineLength, ""},
      {"body at the limit", ok + "Content-Length: 10\r\n\r\n0123456789", false, TStep::Complete, TReplyError::None,
       "0123456789", 1, 200, std::nullopt, small},
      {"body over the limit", ok + "\r\n0123456789A", true, TStep::Failed, TReplyError::TooLarge, "", 1, 200,
       std::nullopt, small},
      {"length over the limit", ok + "Content-Length: 11\r\n\r\n0123456789A", false, TStep::Failed,
       TReplyError::TooLarge, "", 1, 200, std::nullopt, small},
      {"chunk over the limit", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", false, TStep::Failed,
       TReplyError::TooLarge, "", 1, 200, std::nullopt, small},
      {"chunk framing over the limit", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n1\r\nc\r\n", false,
       TStep::Failed, TReplyError::TooLarge, "", 1, 200, std::nullopt, small},
      {"header block over the limit", ok + "X: 0123456789\r\n\r\n", false, TStep::Failed, TReplyError::TooLarge, "", 0,
       200, std::nullopt, TReplyLimits{.MaxBody = 10, .MaxHeaderBytes = 30}},
  };
  for (const auto& row : rows) CheckRow(row);
}

// The rules of a forward or replay: every 1xx but 101 is interim, a 101 is
// final and has no body, and a reply to HEAD has none either.
TEST(ReplyReader, RelayRulesFedSplitAtEveryByte) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const TReplyRules relay{.EveryInformationalIsInterim = true};
  const TReplyRules head{.ToHead = true};
  const TReplyRules relayHead{.EveryInformationalIsInterim = true, .ToHead = true};
  // Two interim replies, so a row using them expects 3 heads with its final reply, or 4 when a 100
  // comes first.
  const std::string interims = "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <x>\r\n\r\n";
  // Under the default rules the 102 is the final reply; having no length it reads to the close, so
  // the 200 that follows becomes its body. The HEAD rows end without a close although
  // Content-Length announces 100 bytes: waiting for them would leave NeedMore.
  const TReplyBytesRow rows[] = {
      {"every 1xx before the final is interim",
       interims + ok + "Content-Length: 2\r\n\r\nok",
       false,
       TStep::Complete,
       TReplyError::None,
       "ok",
       3,
       200,
       std::nullopt,
       {},
       relay},
      {"by default only 100 is interim",
       "HTTP/1.1 102 Processing\r\n\r\n" + ok + "\r\n",
       true,
       TStep::Complete,
       TReplyError::None,
       ok + "\r\n",
       1,
       102,
       std::nullopt,
       {},
       {}},
      {"101 is final and has no body",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\nPRI * HTTP/2.0",
       false,
       TStep::Complete,
       TReplyError::None,
       "",
       1,
       101,
       THeaderField{"Upgrade", "h2c"},
       {},
       relay},
      {"a reply to HEAD has no body",
       ok + "Content-Length: 100\r\n\r\n",
       false,
       TStep::Complete,
       TReplyError::None,
       "",
       1,
       200,
       THeaderField{"Content-Length", "100"},
       {},
       head},
      {"a chunked reply to HEAD has none either",
       ok + "Transfer-Encoding: chunked\r\n\r\n",
       false,
       TStep::Complete,
       TReplyError::None,
       "",
       1,
       200,
       std::nullopt,
       {},
       head},
      {"HEAD after interim replies",
       "HTTP/1.1 100 Continue\r\n\r\n" + interims + ok + "Content-Length: 5\r\n\r\n",
       false,
       TStep::Complete,
       TReplyError::None,
       "",
       4,
       200,
       std::nullopt,
       {},
       relayHead},
  };
  for (const auto& row : rows) CheckRow(row);
}

// The one status-line parser: the code as ParseStatusCode reads it, and the
// reason after the blank that ends the code.
TEST(ReplyReader, StatusLineTable) {
  struct TRow {
    const char* Line;
    int Code;
    const char* Reason;
  };
  // Just one blank is taken off after the code, so with two the reason keeps the second. A code
  // that cannot be read gives -1 and an empty reason, even when text follows it.
  const TRow rows[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 500 Internal Server Error", 500, "Internal Server Error"},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1 200 ", 200, ""},
      {"HTTP/1.1 204  two blanks", 204, " two blanks"},
      {"HTTP/1.1 abc Bad", -1, ""},
      {"HTTP/1.1", -1, ""},
      {"", -1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Line);
    const TStatusLine parsed = ParseStatusLine(row.Line);
    EXPECT_EQ(parsed.Code, row.Code);
    EXPECT_EQ(parsed.Reason, row.Reason);
    // Both entry points must agree on the code for the same line.
    EXPECT_EQ(ParseStatusCode(row.Line), row.Code);
  }
}

TEST(ReplyReader, StatusLineKeptExactly) {
  // The kept line has its blanks and reason unchanged but not its line end.
  const TOutcome o = Drive({"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad"}, false, {});
  EXPECT_EQ(o.StatusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(o.StatusCode, 500);
  EXPECT_EQ(o.Body, "bad");
}

TEST(ReplyReader, StatusCodeTable) {
  // The code is what stands between the first blank and the next, digits only: two blanks in a row
  // leave it empty, and a sign is refused. Nine digits are accepted and ten are not, which keeps
  // the value within a 32-bit int. The word before the first blank is not checked, as "XYZ" shows.
  const std::pair<const char*, int> rows[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 404", 404},
      {"XYZ 302 Found", 302},
      {"HTTP/1.1", -1},
      {"HTTP/1.1 abc", -1},
      {"HTTP/1.1  200 OK", -1},
      {"HTTP/1.1 2x0 OK", -1},
      {"HTTP/1.1 -1 OK", -1},
      {"HTTP/1.1 +200 OK", -1},
      {"HTTP/1.1 1234567890 OK", -1},
      {"HTTP/1.1 123456789 OK", 123456789},
      {"", -1},
  };
  for (const auto& [line, code] : rows) EXPECT_EQ(ParseStatusCode(line), code) << line;
}

// Builds a head directly, without the reader, so the functions that judge a head are tested apart
// from parsing.
TReplyHead HeadOf(int code, std::vector<THeaderField> headers = {}) {
  TReplyHead h;
  h.StatusCode = code;
  h.StatusLine = "HTTP/1.1 " + std::to_string(code) + " X";
  h.Headers = std::move(headers);
  return h;
}

TEST(ReplyReader, JudgementTable) {
  const THeaderField loc{"Location", "https://elsewhere.invalid/"};
  // Success needs a code from 200 to 299 and no Location: 204 passes alone and fails with one. A
  // Location never turns another code into a success, as 302 and 304 show.
  const struct {
    int Code;
    bool WithLocation;
    bool Success;
  } rows[] = {
      {200, false, true},  {201, false, true},  {204, false, true},  {299, false, true},  {200, true, false},
      {204, true, false},  {300, false, false}, {301, false, false}, {302, true, false},  {307, false, false},
      {399, false, false}, {304, false, false}, {304, true, false},  {100, false, false}, {101, false, false},
      {199, false, false}, {400, false, false}, {401, false, false}, {407, false, false}, {404, false, false},
      {500, false, false}, {599, false, false}, {600, false, false}, {-1, false, false},  {0, false, false},
  };
  for (const auto& row : rows) {
    std::vector<THeaderField> h;
    if (row.WithLocation) h.push_back(loc);
    EXPECT_EQ(IsSuccess(HeadOf(row.Code, h)), row.Success) << row.Code << (row.WithLocation ? " with Location" : "");
  }
  // An empty Location does not count.
  EXPECT_TRUE(IsSuccess(HeadOf(200, {{"Location", ""}})));
}

// The whole trimmed value is compared, ignoring case, so "keep-alive, Upgrade" does not count.
// Without the header the answer is no, even though the status line says HTTP/1.1.
TEST(ReplyReader, KeepAliveTable) {
  EXPECT_TRUE(WantsKeepAlive(HeadOf(200, {{"Connection", "Keep-Alive"}})));
  EXPECT_TRUE(WantsKeepAlive(HeadOf(200, {{"connection", " keep-alive "}})));
  EXPECT_TRUE(WantsKeepAlive(HeadOf(200, {{"Proxy-Connection", "KEEP-ALIVE"}})));
  EXPECT_FALSE(WantsKeepAlive(HeadOf(200, {{"Connection", "close"}})));
  EXPECT_FALSE(WantsKeepAlive(HeadOf(200, {{"Connection", "keep-alive, Upgrade"}})));
  EXPECT_FALSE(WantsKeepAlive(HeadOf(200)));
}

TEST(ReplyReader, FramingTable) {
  // Chunked wins when both headers are present, so the Content-Length of 5 is not used.
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}})).Kind,
            TBodyFraming::Chunked);
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Content-Length", "5"}})).Kind, TBodyFraming::Length);
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Content-Length", "5"}})).Length, 5u);
  // A number too large for 64 bits is still a length; treating it as unreadable would turn it into
  // a read to the close.
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Content-Length", "99999999999999999999999"}})).Kind, TBodyFraming::Length);
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Content-Length", "0"}})).Kind, TBodyFraming::None);
  // A length that is not a number, or is empty, is handled as if the header were absent.
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Content-Length", "x"}})).Kind, TBodyFraming::ToClose);
  EXPECT_EQ(FramingOf(HeadOf(200, {{"Content-Length", ""}})).Kind, TBodyFraming::ToClose);
  EXPECT_EQ(FramingOf(HeadOf(200)).Kind, TBodyFraming::ToClose);
  EXPECT_EQ(FramingOf(HeadOf(204)).Kind, TBodyFraming::None);
  EXPECT_EQ(FramingOf(HeadOf(404)).Kind, TBodyFraming::ToClose);
}

TEST(ReplyReader, MessageTexts) {
  // The texts are compared exactly, full stop included, so rewording a message means changing it
  // here as well.
  EXPECT_EQ(MessageOf(TReplyError::ConnectionClosed), "Connection Closed Gracefully.");
  EXPECT_EQ(MessageOf(TReplyError::MaxLineLength), "Max line length exceeded.");
  EXPECT_EQ(MessageOf(TReplyError::TooLarge), "Reply too large.");
}

}  // namespace
}  // namespace merrowin::net
