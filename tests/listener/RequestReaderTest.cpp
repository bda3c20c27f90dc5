// The request reader over bytes: each row fed whole, split in two at every
// byte (sampled for the very large rows) and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Text.h"
#include "listener/RequestReader.h"

namespace merrowin::listener {
namespace {

using namespace std::string_literals;
using K = THTTPCommandType;
using R = TAbandonReason;

// A table of raw requests is run through TRequestReader, and the parsed request or the reason for
// giving up is compared with the row. The group functions build the rows, Rows joins them,
// FeedPieces delivers the bytes in chosen pieces and Check compares the end state. The same rows
// are reused with different cuts and different grants of body room, because neither may change the
// result. Event and NoEvent both mean a completely read request and differ in whether its method
// raises the request event. The last tests call the reader and its parsing rules directly, for
// limits, buffer sizes and single values.
enum class Outcome { Event, NoEvent, Abandoned, NeedMore };

// The defaults describe a served GET with an empty body and nothing left over, so a row names just
// what differs. The order of the fields matters: designated initializers must follow it.
struct TReaderRow {
  std::string Name;
  std::string Bytes;
  bool Eof = false;  // the sender closes after the bytes
  // Decides which other fields count. NeedMore looks at the status alone, Abandoned adds Reason,
  // and the two complete outcomes compare Kind, Text and Unconsumed plus the optional fields that
  // are set.
  Outcome Expect = Outcome::Event;
  std::string Text = "";
  K Kind = K::Get;
  R Reason = R::None;
  // Check expects the consumed count to be the size of Bytes minus this, so a reader that swallows
  // part of a following request fails even when its parsed fields are right.
  std::size_t Unconsumed = 0;  // trailing bytes that are not part of the request
  // In this and the optional fields below, nullopt means not compared, while an empty string
  // demands an empty value.
  std::optional<std::string> Command = std::nullopt;
  std::optional<std::string> Version = std::nullopt;
  std::optional<std::string> Target = std::nullopt;
  std::optional<std::string> Document = std::nullopt;
  std::optional<std::string> Query = std::nullopt;
  // Name to look up and value expected. The lookup ignores case: a row asks for "x-long" where the
  // bytes say "X-Long".
  std::optional<std::pair<std::string, std::string>> Header = std::nullopt;
};

// `extra` must consist of whole header lines with their own CR LF, since the blank line that ends
// the headers follows it directly. The length comes from size(), so a body with NUL bytes is
// declared correctly.
std::string Post(const std::string& body, const std::string& extra = "") {
  return "POST /ipn HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Names run from X-0 to X-(count-1), so the last of 1025 lines is X-1024, which a row looks up to
// show that the final line was kept.
std::string HeaderLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// Header lines (after the request line) of exactly `total` bytes, final CR LF included.
std::string HeaderBlockOfSize(std::size_t total) {
  std::string block;
  // Two bytes are kept back for the closing CR LF. The total must be at least 6, or exactly 2 for
  // a block without lines: a remainder of 1 to 3 would make `len - 4` wrap around.
  std::size_t left = total - 2;
  while (left > 0) {
    // 16000 keeps each line under the 16384-byte line limit, and 1 MiB then needs just 66 lines,
    // far below the line count limit. The size of the block is thus the one bound these rows can
    // hit.
    std::size_t len = std::min<std::size_t>(left, 16000);
    // The shortest line, "X:" with CR LF, takes 4 bytes, so a remainder of 1 to 3 could not be
    // filled. With 16002 left, a 16000-byte line would leave 2; cut to 15996 it leaves 6, enough
    // for one more line.
    if (left - len > 0 && left - len < 4) len -= 4;
    block += "X:" + std::string(len - 4, 'a') + "\r\n";
    left -= len;
  }
  return block + "\r\n";
}

const std::string kGet = "GET / HTTP/1.1\r\n";
// The escapes and plus signs must arrive as sent: the reader hands over the form body without
// decoding it.
const std::string kForm = "mc_gross=19.95&item_name=Caf%C3%A9+Cr%C3%A8me&payer_email=a%40b.example";
// The `s` suffix keeps the bytes after the embedded NUL; a plain literal would end at "a". The 12
// bytes also hold CR LF, a lone CR and a lone LF, which must not be taken for line ends within a
// body.
const std::string kBinary = "a\0b\r\nc\rd\n\xff\x80z"s;
constexpr std::size_t kMiB = 1 << 20;

// The method: which raise the event, and their bodies.
std::vector<TReaderRow> MethodRows() {
  // A declared length gives a body to GET and HEAD too, not just to POST. The method is matched in
  // any case and stored in upper case, while the query keeps its escapes: "%41" stays "%41".
  return {
      {.Name = "form post gives the body exactly",
       .Bytes = Post(kForm, "Content-Type: application/x-www-form-urlencoded\r\nHost: x\r\n"),
       .Text = kForm,
       .Kind = K::Post,
       .Command = "POST",
       .Version = "HTTP/1.1",
       .Target = "/ipn",
       .Document = "/ipn",
       .Query = ""},
      {.Name = "post with a query gives the body alone",
       .Bytes = "POST /ipn?a=1&b=2 HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       .Text = "hello",
       .Kind = K::Post,
       .Version = "HTTP/1.0",
       .Target = "/ipn?a=1&b=2",
       .Document = "/ipn",
       .Query = "a=1&b=2"},
      {.Name = "get with a query and no body",
       .Bytes = "GET /ipn?txn=1&x=%41 HTTP/1.1\r\n\r\n",
       .Text = "",
       .Kind = K::Get,
       .Document = "/ipn",
       .Query = "txn=1&x=%41"},
      {.Name = "get with a content-length body",
       .Bytes = "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       .Text = "abc",
       .Kind = K::Get},
      {.Name = "head with a content-length body",
       .Bytes = "HEAD / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       .Text = "abc",
       .Kind = K::Head},
      {.Name = "lower-case get", .Bytes = "get /x HTTP/1.1\r\n\r\n", .Kind = K::Get, .Command = "GET"},
      {.Name = "mixed-case post",
       .Bytes = "pOsT / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
       .Text = "hi",
       .Kind = K::Post,
       .Command = "POST"},
  };
}

// Methods that raise no event: their body is still read past.
std::vector<TReaderRow> NoEventMethodRows() {
  // These requests still complete, and their bodies must be consumed so that the count of bytes
  // used stays right. The last row shows the difference from POST: a PUT without a length has no
  // body, so "rest" is left as 4 unconsumed bytes.
  return {
      {.Name = "delete: no event, body consumed",
       .Bytes = "DELETE / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       .Expect = Outcome::NoEvent,
       .Text = "body",
       .Kind = K::Delete},
      {.Name = "put: no event, body consumed",
       .Bytes = "PUT / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       .Expect = Outcome::NoEvent,
       .Text = "body",
       .Kind = K::Put},
      {.Name = "options: no event, body consumed",
       .Bytes = "OPTIONS * HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       .Expect = Outcome::NoEvent,
       .Text = "body",
       .Kind = K::Options},
      {.Name = "trace: no event", .Bytes = "trace / HTTP/1.1\r\n\r\n", .Expect = Outcome::NoEvent, .Kind = K::Trace},
      {.Name = "unknown method: no event, upper-cased",
       .Bytes = "brew /pot HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
       .Expect = Outcome::NoEvent,
       .Text = "x",
       .Kind = K::Other,
       .Command = "BREW"},
      {.Name = "put without content-length has no body",
       .Bytes = "PUT / HTTP/1.1\r\n\r\nrest",
       .Expect = Outcome::NoEvent,
       .Kind = K::Put,
       .Unconsumed = 4},
  };
}

// The body a Content-Length declares, or read to the close.
std::vector<TReaderRow> LengthRows() {
  // A length that does not parse is treated as absent, not as an error. What follows depends on
  // the method: POST then reads to the close, while GET has no body and leaves "xyz" unconsumed.
  // 2147483648 is one more than an int32 holds, so it falls under the same rule.
  return {
      {.Name = "post with content-length 0", .Bytes = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", .Kind = K::Post},
      {.Name = "post without content-length read to the close",
       .Bytes = "POST / HTTP/1.1\r\n\r\nbody\r\nmore",
       .Eof = true,
       .Text = "body\r\nmore",
       .Kind = K::Post},
      {.Name = "post without content-length waits for the close",
       .Bytes = "POST / HTTP/1.1\r\n\r\nbody",
       .Expect = Outcome::NeedMore,
       .Kind = K::Post},
      {.Name = "chunked body is not decoded",
       .Bytes = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       .Eof = true,
       .Text = "3\r\nabc\r\n0\r\n\r\n",
       .Kind = K::Post},
      {.Name = "content-length with letters is none (post to the close)",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabcdef",
       .Eof = true,
       .Text = "abcdef",
       .Kind = K::Post},
      {.Name = "negative content-length is none",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabcdef",
       .Eof = true,
       .Text = "abcdef",
       .Kind = K::Post},
      {.Name = "content-length beyond int32 is none",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\nabc",
       .Eof = true,
       .Text = "abc",
       .Kind = K::Post},
      {.Name = "content-length with letters on get: no body",
       .Bytes = "GET / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nxyz",
       .Kind = K::Get,
       .Unconsumed = 3},
      {.Name = "content-length with blanks around",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length:   12 \t\r\n\r\n0123456789ABtail",
       .Text = "0123456789AB",
       .Kind = K::Post,
       .Unconsumed = 4},
      {.Name = "first content-length wins",
       .Bytes = "POST / HTTP/1.1\r\ncontent-length: 2\r\nContent-Length: 5\r\n\r\nabcde",
       .Text = "ab",
       .Kind = K::Post,
       .Unconsumed = 3},
  };
}

// Header names and values, line ends, bytes passed through unchanged.
std::vector<TReaderRow> HeaderRows() {
  // Names are taken up to the colon as they stand, so "Content-Length " with its blank is another
  // header and the POST reads to the close. Values are trimmed at both ends, but 0x7F is not among
  // the trimmed characters. A continuation loses its leading blanks and is joined by one space
  // before the length is parsed, so " 3" on the next line still counts.
  return {
      {.Name = "blank before the colon is part of the name",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nabcde",
       .Eof = true,
       .Text = "abcde",
       .Kind = K::Post,
       .Header = std::pair{"Content-Length "s, "2"s}},
      {.Name = "continuation line joined with one blank",
       .Bytes = "GET / HTTP/1.1\r\nX-Long: one  \r\n \t two\r\n\tthree\r\nX-B: b\r\n\r\n",
       .Header = std::pair{"x-long"s, "one two three"s}},
      {.Name = "continued content-length",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length:\r\n 3\r\n\r\nabc",
       .Text = "abc",
       .Kind = K::Post},
      {.Name = "value trimmed of blanks and control chars",
       .Bytes = "GET / HTTP/1.1\r\nX-A:\x01 \t v a\x7f \x02\r\n\r\n",
       .Header = std::pair{"X-A"s, "v a\x7f"s}},
      {.Name = "first occurrence of a header wins",
       .Bytes = "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
       .Header = std::pair{"X-A"s, "1"s}},
      {.Name = "binary body unchanged", .Bytes = Post(kBinary), .Text = kBinary, .Kind = K::Post},
      {.Name = "bare LF lines",
       .Bytes = "POST /p HTTP/1.1\nHost: h\nContent-Length: 3\n\nabc",
       .Text = "abc",
       .Kind = K::Post,
       .Version = "HTTP/1.1",
       .Header = std::pair{"Host"s, "h"s}},
      {.Name = "lone CR stays in the line", .Bytes = "GET /a\rb HTTP/1.1\r\n\r\n", .Target = "/a\rb"},
  };
}

// The Authorization scheme: Basic (in any case) or none.
std::vector<TReaderRow> AuthorizationRows() {
  // An absent, blank or Basic value lets the request through. The scheme has to end after "Basic",
  // which is why "Basicx" is refused although it begins with the right letters.
  return {
      {.Name = "authorization bearer abandoned after the body",
       .Bytes = Post("abc", "Authorization: Bearer x\r\n"),
       .Expect = Outcome::Abandoned,
       .Reason = R::NonBasicAuthorization},
      {.Name = "authorization bearer on get abandoned",
       .Bytes = kGet + "Authorization: Bearer x\r\n\r\n",
       .Expect = Outcome::Abandoned,
       .Reason = R::NonBasicAuthorization},
      {.Name = "authorization basic in any case served",
       .Bytes = Post("abc", "Authorization: bAsIc eDp6\r\n"),
       .Text = "abc",
       .Kind = K::Post},
      {.Name = "authorization Basic alone served", .Bytes = kGet + "Authorization: Basic\r\n\r\n"},
      {.Name = "authorization empty served", .Bytes = kGet + "Authorization:  \r\n\r\n"},
      {.Name = "authorization Basicx abandoned",
       .Bytes = kGet + "Authorization: Basicx y\r\n\r\n",
       .Expect = Outcome::Abandoned,
       .Reason = R::NonBasicAuthorization},
  };
}

// The request line taken apart at its blanks.
std::vector<TReaderRow> RequestLineRows() {
  // The method ends at the first blank and the version starts after the last one; what lies
  // between is the target, blanks included. In "GET /" both are the same blank, so "/" becomes the
  // version and the target is empty. The target is then divided at "?" into document and query.
  return {
      {.Name = "single blank: version is the path, target empty",
       .Bytes = "GET /\r\n\r\n",
       .Command = "GET",
       .Version = "/",
       .Target = "",
       .Document = "",
       .Query = ""},
      {.Name = "target may hold blanks",
       .Bytes = "GET /a b?c d HTTP/1.1\r\n\r\n",
       .Version = "HTTP/1.1",
       .Target = "/a b?c d",
       .Document = "/a b",
       .Query = "c d"},
      {.Name = "two blanks: empty target", .Bytes = "GET  HTTP/1.1\r\n\r\n", .Target = ""},
      {.Name = "any version text", .Bytes = "GET / banana\r\n\r\n", .Version = "banana"},
      {.Name = "no blank abandoned",
       .Bytes = "GET\r\n\r\n",
       .Expect = Outcome::Abandoned,
       .Reason = R::NoBlankInRequestLine},
      {.Name = "empty first line abandoned",
       .Bytes = "\r\nGET / HTTP/1.1\r\n\r\n",
       .Expect = Outcome::Abandoned,
       .Reason = R::EmptyRequestLine},
  };
}

// Where a request ends: a second one, a close, a declared length over the bound.
std::vector<TReaderRow> EndRows() {
  // The rows over the body limit send few or no body bytes and do not close, so the refusal must
  // come from the declared length alone. The incomplete header block appears twice: with a close
  // it is abandoned, without one the reader keeps waiting.
  return {
      {.Name = "second request not consumed",
       .Bytes = Post("abc") + Post("second"),
       .Text = "abc",
       .Kind = K::Post,
       .Unconsumed = Post("second").size()},
      {.Name = "close before the header block ends",
       .Bytes = kGet + "Host: x\r\n",
       .Eof = true,
       .Expect = Outcome::Abandoned,
       .Reason = R::ClosedBeforeHeaders},
      {.Name = "close before any byte",
       .Bytes = "",
       .Eof = true,
       .Expect = Outcome::Abandoned,
       .Reason = R::ClosedBeforeHeaders},
      {.Name = "incomplete header block waits", .Bytes = kGet + "Host: x\r\n", .Expect = Outcome::NeedMore},
      {.Name = "close before the declared body arrived",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       .Eof = true,
       .Expect = Outcome::Abandoned,
       .Reason = R::BodyCutShort},
      {.Name = "declared body over 1 MiB abandoned",
       .Bytes = "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nabc",
       .Expect = Outcome::Abandoned,
       .Reason = R::BodyTooLarge},
      {.Name = "declared body of int32 max abandoned",
       .Bytes = "GET / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n",
       .Expect = Outcome::Abandoned,
       .Reason = R::BodyTooLarge},
  };
}

// The bounds on a request line and a header line.
std::vector<TReaderRow> LineLimitRows() {
  std::vector<TReaderRow> rows;

  // Line limits: 16384 bytes before the LF, a CR included.
  const std::string fill16369(16369, 'a');  // "GET /" + fill + " HTTP/1.1" + CR = 16384
  rows.push_back({.Name = "request line of 16384 bytes with CR served",
                  .Bytes = "GET /" + fill16369 + " HTTP/1.1\r\n\r\n",
                  .Version = "HTTP/1.1"});
  rows.push_back({.Name = "request line of 16385 bytes with CR abandoned",
                  .Bytes = "GET /a" + fill16369 + " HTTP/1.1\r\n\r\n",
                  .Expect = Outcome::Abandoned,
                  .Reason = R::LineTooLong});
  // The same text as the row above, but with no CR to count it comes to 6 + 16369 + 9 = 16384
  // bytes and fits.
  rows.push_back(
      {.Name = "request line of 16384 bytes, bare LF, served", .Bytes = "GET /a" + fill16369 + " HTTP/1.1\n\n"});
  // 7 + 16369 + 9 = 16385 bytes without a line end. The reader must give up here instead of
  // waiting for the LF, or a sender could make it buffer an endless line.
  rows.push_back({.Name = "request line of 16385 bytes, no LF yet, abandoned",
                  .Bytes = "GET /aa" + fill16369 + " HTTP/1.1",
                  .Expect = Outcome::Abandoned,
                  .Reason = R::LineTooLong});
  const std::string value16379(16379, 'v');  // "X-A: " + value + CR = 16385
  // Leaving out the blank after the colon saves the one byte: 4 + 16379 + CR = 16384. The value is
  // the same as in the next row.
  rows.push_back({.Name = "header line of 16384 bytes with CR served",
                  .Bytes = kGet + "X-A:" + value16379 + "\r\n\r\n",
                  .Header = std::pair{"X-A"s, value16379}});
  rows.push_back({.Name = "header line of 16385 bytes with CR abandoned",
                  .Bytes = kGet + "X-A: " + value16379 + "\r\n\r\n",
                  .Expect = Outcome::Abandoned,
                  .Reason = R::LineTooLong});

  return rows;
}

// The bounds on header lines and bytes, and on the body.
std::vector<TReaderRow> CountAndSizeLimitRows() {
  std::vector<TReaderRow> rows;
  // Header line count: 1025 served, 1026 abandoned.
  rows.push_back({.Name = "1025 header lines served",
                  .Bytes = kGet + HeaderLines(1025) + "\r\n",
                  .Header = std::pair{"X-1024"s, "v"s}});
  // Both count rows stay far below the byte limit, about 10 bytes a line, so the number of lines
  // decides.
  rows.push_back({.Name = "1026 header lines abandoned",
                  .Bytes = kGet + HeaderLines(1026) + "\r\n",
                  .Expect = Outcome::Abandoned,
                  .Reason = R::TooManyHeaderLines});
  // One header line and 1024 continuations make 1025 physical lines, exactly the limit even when
  // continuations are counted like other lines.
  rows.push_back({.Name = "1025 lines with continuations served", .Bytes = kGet + "X-A: a\r\n" + [] {
                    std::string more;
                    // The leading blank is what makes this a continuation; without it the line
                    // would be a header of its own.
                    for (int i = 0; i < 1024; ++i) more += " b\r\n";
                    return more;
                  }() + "\r\n"});

  // Header block bytes: at most 1 MiB in all.
  rows.push_back({.Name = "header block of exactly 1 MiB served", .Bytes = kGet + HeaderBlockOfSize(kMiB)});
  // One byte more than the row above, with the line count and line lengths still within their
  // limits.
  rows.push_back({.Name = "header block over 1 MiB abandoned",
                  .Bytes = kGet + HeaderBlockOfSize(kMiB + 1),
                  .Expect = Outcome::Abandoned,
                  .Reason = R::HeaderBlockTooLarge});

  // Body bytes: at most 1 MiB, declared or read to the close.
  const std::string mib(kMiB, '\x7f');
  rows.push_back({.Name = "declared body of exactly 1 MiB served", .Bytes = Post(mib), .Text = mib, .Kind = K::Post});
  // Without a length only the close completes the body, so Eof is needed even though the limit is
  // exactly reached.
  rows.push_back({.Name = "post to the close of exactly 1 MiB served",
                  .Bytes = "POST / HTTP/1.1\r\n\r\n" + mib,
                  .Eof = true,
                  .Text = mib,
                  .Kind = K::Post});
  // No Eof here: the byte past 1 MiB must end the request as it arrives, not at the close.
  rows.push_back({.Name = "post to the close over 1 MiB abandoned",
                  .Bytes = "POST / HTTP/1.1\r\n\r\n" + mib + "x",
                  .Expect = Outcome::Abandoned,
                  .Reason = R::BodyTooLarge});
  return rows;
}

std::vector<TReaderRow> Rows() {
  std::vector<TReaderRow> rows;
  // The group functions share one signature, so the braces form a list of function pointers. A new
  // group has to be added here, or its rows are not run by the tests that call Rows.
  for (auto group : {MethodRows, NoEventMethodRows, LengthRows, HeaderRows, AuthorizationRows, RequestLineRows, EndRows,
                     LineLimitRows, CountAndSizeLimitRows}) {
    std::vector<TReaderRow> more = group();
    // Moved rather than copied, because some rows hold strings of 1 MiB. `more` is not read again
    // afterwards.
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return rows;
}

// Zero can stand for "no bound" because a real step of zero would grant nothing and make no
// progress.
constexpr std::size_t kNoRoomBound = 0;

// Feeds the pieces in order (stopping once the request is no longer
// incomplete), then the close if asked. Returns the bytes consumed. With a
// room step, the body starts with no room and gets at most that much more
// each time the reader stops short for it, as a connection waiting for room
// would: the outcome must be the same.
std::size_t FeedPieces(TRequestReader& reader, std::string_view bytes, const std::vector<std::size_t>& cuts, bool eof,
                       std::size_t roomStep) {
  // Must come before the first Feed, so that the reader stops at the start of the body and asks
  // for room.
  if (roomStep != kNoRoomBound) reader.SetBodyRoom(0);
  std::size_t consumed = 0;
  std::size_t from = 0;
  // n cuts give n + 1 pieces, the last one running to the end. The cuts must be in ascending
  // order. A cut of 3 in 10 bytes gives bytes 0 to 2 and 3 to 9; a cut at 0 or at the full size
  // gives an empty piece, which Feed has to accept.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    std::string_view piece = bytes.substr(from, to - from);
    from = to;
    // The same piece is offered again after a grant of room. Once the request is complete or
    // abandoned, the later pieces pass through the outer loop without being fed.
    while (reader.Status() == TReadStatus::NeedMore) {
      const TFeedResult r = reader.Feed(piece);
      EXPECT_EQ(r.Status, reader.Status());
      // Checked after each feed, so a body that outgrows its granted room is caught at once and
      // not just at the end.
      EXPECT_LE(reader.Request().NotificationText.size(), reader.BodyRoom());
      consumed += r.Consumed;
      // Just the part taken is dropped; the rest is offered again, as a connection would keep
      // unread bytes in its buffer.
      piece.remove_prefix(r.Consumed);
      // Bytes left over when the request has ended stay out of the count, which is how a row's
      // Unconsumed is measured.
      if (r.Status != TReadStatus::NeedMore || piece.empty()) break;
      // Stopped short: only for room, and only with a room bound.
      const std::size_t wanted = reader.BodyRoomWanted(piece.size());
      EXPECT_NE(roomStep, kNoRoomBound);
      EXPECT_GT(wanted, 0u);
      // The expectations above record a failure but do not stop, so this return prevents an
      // endless loop when the reader wants nothing or has no bound.
      if (roomStep == kNoRoomBound || wanted == 0) return consumed;
      // SetBodyRoom takes the new total, not an increase. A declared body of 10 with a step of 7
      // goes from 0 to 7, then wants 3 and ends at 10. Taking the smaller value also keeps a step
      // of SIZE_MAX from overflowing the sum.
      reader.SetBodyRoom(reader.BodyRoom() + std::min(wanted, roomStep));
    }
  }
  // Sent even if the request has already ended, so a close after the end must leave the result as
  // it was.
  if (eof) reader.FeedEof();
  return consumed;
}

void Check(const TReaderRow& row, const std::string& how, const std::vector<std::size_t>& cuts,
           std::size_t roomStep = kNoRoomBound) {
  // A new reader for each run, since one reader reads a single request and consumes nothing after
  // its end.
  TRequestReader reader;
  const std::size_t consumed = FeedPieces(reader, row.Bytes, cuts, row.Eof, roomStep);
  SCOPED_TRACE(row.Name + " / " + how);
  const TIdHTTPRequestInfo& r = reader.Request();
  switch (row.Expect) {
    case Outcome::NeedMore:
      // The assertions end this function alone, not the calling test, so the callers that loop
      // over many cuts check for failures themselves.
      ASSERT_EQ(reader.Status(), TReadStatus::NeedMore);
      return;
    case Outcome::Abandoned:
      ASSERT_EQ(reader.Status(), TReadStatus::Abandoned);
      EXPECT_EQ(reader.Reason(), row.Reason);
      return;
    case Outcome::Event:
    case Outcome::NoEvent:
      ASSERT_EQ(reader.Status(), TReadStatus::Complete) << static_cast<int>(reader.Reason());
      // The reader reports Complete for both kinds; whether the event is raised follows from the
      // method through this separate rule.
      EXPECT_EQ(RaisesRequestEvent(r.CommandType), row.Expect == Outcome::Event);
      break;
  }
  EXPECT_EQ(r.CommandType, row.Kind);
  EXPECT_EQ(r.NotificationText, row.Text);
  // For a POST of "abc" followed by a second request, this must equal the size of the first one
  // exactly.
  EXPECT_EQ(consumed, row.Bytes.size() - row.Unconsumed);
  if (row.Command) {
    EXPECT_EQ(r.Command, *row.Command);
  }
  if (row.Version) {
    EXPECT_EQ(r.Version, *row.Version);
  }
  if (row.Target) {
    EXPECT_EQ(r.Target, *row.Target);
  }
  if (row.Document) {
    EXPECT_EQ(r.Document, *row.Document);
  }
  if (row.Query) {
    EXPECT_EQ(r.QueryParams, *row.Query);
  }
  if (row.Header) {
    // A missing header gives a null pointer, so the assertion must stop the check before the value
    // is read.
    const std::string* value = r.Header(row.Header->first);
    ASSERT_NE(value, nullptr) << row.Header->first;
    EXPECT_EQ(*value, row.Header->second);
  }
}

TEST(RequestReader, RowsFedWhole) {
  // No cuts: the whole input arrives in a single piece.
  for (const TReaderRow& row : Rows()) Check(row, "whole", {});
}

TEST(RequestReader, RowsSplitAtEveryByte) {
  for (const TReaderRow& row : Rows()) {
    const std::size_t n = row.Bytes.size();
    // Every byte for ordinary rows; for the limit rows over 4 KiB (which
    // RowsByteByByte cuts everywhere) every cut near the ends and some in
    // between, so that the test stays quick under the sanitizers.
    std::vector<std::size_t> at;
    const std::size_t ends = 64;
    // The larger rows get fewer middle cuts because each cut parses the whole input again. The
    // 16387-byte request line row has a stride of 512, which makes 64 + 32 + 65 = 161 cuts.
    const std::size_t stride = n > 65536 ? n / 8 : n / 32;
    if (n <= 4096) {
      for (std::size_t cut = 0; cut <= n; ++cut) at.push_back(cut);
    } else {
      for (std::size_t cut = 0; cut < ends; ++cut) at.push_back(cut);
      // The subtraction cannot wrap, since this branch is reached only when n is above 4096.
      for (std::size_t cut = ends; cut < n - ends; cut += stride) at.push_back(cut);
      for (std::size_t cut = n - ends; cut <= n; ++cut) at.push_back(cut);
    }
    for (const std::size_t cut : at) {
      Check(row, "split at " + std::to_string(cut), {cut});
      // Stops at the first failing cut; otherwise one broken row would repeat its failure for each
      // later position.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(RequestReader, RowsByteByByte) {
  for (const TReaderRow& row : Rows()) {
    std::vector<std::size_t> cuts;
    // Starting at 1 and stopping before the size avoids empty pieces at the ends. The row without
    // bytes gets no cuts and is fed as one empty piece.
    for (std::size_t i = 1; i < row.Bytes.size(); ++i) cuts.push_back(i);
    Check(row, "byte by byte", cuts);
  }
}

TEST(RequestReader, RowsWithTheBodyRoomGrantedAsItIsWanted) {
  // Room a few bytes at a time, and the whole room wanted at once; every
  // row whole and split at every byte (the large rows whole).
  for (const std::size_t step : {std::size_t{7}, SIZE_MAX}) {
    // A step of 7 makes the reader stop repeatedly inside a body, while SIZE_MAX grants whatever
    // it asks for in one go.
    for (const TReaderRow& row : Rows()) {
      const std::string how = step == SIZE_MAX ? "room as wanted" : "room 7 bytes at a time";
      Check(row, how + ", whole", {}, step);
      // Splitting a 1 MiB body at each byte while granting 7 bytes at a time would take far too
      // long.
      if (row.Bytes.size() > 4096) continue;
      for (std::size_t cut = 0; cut <= row.Bytes.size(); ++cut) {
        Check(row, how + ", split at " + std::to_string(cut), {cut}, step);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(RequestReader, BodyRoomWantedIsTheRestOfADeclaredLengthOrTheBytesAtHand) {
  TRequestReader declared;
  declared.SetBodyRoom(0);
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const TFeedResult r = declared.Feed(head + "abc");
  EXPECT_EQ(r.Status, TReadStatus::NeedMore);
  // With no room, the head is consumed and "abc" is left untouched, so the caller must keep those
  // three bytes and offer them again.
  EXPECT_EQ(r.Consumed, head.size());
  // The declared length is known, so the whole 10 is wanted although only 3 bytes are at hand.
  EXPECT_EQ(declared.BodyRoomWanted(3), 10u);
  declared.SetBodyRoom(4);
  // Room for 4 lets in 4 of the 6 bytes offered, and 10 - 4 = 6 are still wanted afterwards.
  EXPECT_EQ(declared.Feed("abcdef").Consumed, 4u);
  EXPECT_EQ(declared.BodyRoomWanted(2), 6u);

  TRequestReader toClose;
  toClose.SetBodyRoom(0);
  const std::string open = "POST / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(toClose.Feed(open + "abcde").Consumed, open.size());
  // Without a length the reader cannot know what is still to come, so it asks for no more than the
  // 5 bytes waiting.
  EXPECT_EQ(toClose.BodyRoomWanted(5), 5u);
  // A body to the close never wants room past the body limit.
  TRequestReader limited(TRequestLimits{.MaxBody = 3, .MaxHeaderBytes = 100});
  limited.SetBodyRoom(0);
  EXPECT_EQ(limited.Feed(open + "ab").Consumed, open.size());
  EXPECT_EQ(limited.BodyRoomWanted(10), 3u);
  // Outside the body nothing is wanted.
  TRequestReader get;
  get.SetBodyRoom(0);
  EXPECT_EQ(get.Feed("GET / HTTP/1.1\r\n\r\n").Status, TReadStatus::Complete);
  EXPECT_EQ(get.BodyRoomWanted(10), 0u);
}

TEST(RequestReader, ABodyEndsInABufferOfItsOwnSize) {
  const std::string mib(1 << 20, 'm');
  // The two kinds of body grow differently, one towards a known size and the other unknown until
  // the close, yet both must end with no spare capacity.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "to the close");
    TRequestReader reader;
    const std::string head =
        declared ? "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" : "POST / HTTP/1.1\r\n\r\n";
    // Only the head is fed at first, so that the capacity can be looked at before a body byte
    // arrives.
    ASSERT_EQ(reader.Feed(head).Status, TReadStatus::NeedMore);
    // Nothing set aside before the bytes come.
    EXPECT_LT(reader.Request().NotificationText.capacity(), 64u);
    // 64 pieces of 16384 bytes make up the 1048576. The last one completes the declared body,
    // while the other still needs the close below.
    for (std::size_t at = 0; at < mib.size(); at += 16384) reader.Feed(std::string_view(mib).substr(at, 16384));
    if (!declared) reader.FeedEof();
    ASSERT_EQ(reader.Status(), TReadStatus::Complete);
    EXPECT_EQ(reader.Request().NotificationText, mib);
    // std::string's own growth would end at nearly twice this.
    EXPECT_EQ(reader.Request().NotificationText.capacity(), mib.size());
  }
}

TEST(RequestReader, DeclaredBodyOverLimitSetsNoRoomAside) {
  // One byte over the limit, and the largest length that still parses. Both are valid numbers, so
  // it is the limit that refuses them and not the parser.
  for (const char* length : {"1048577", "2147483647"}) {
    TRequestReader reader;
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: "s + length + "\r\n\r\n";
    const TFeedResult r = reader.Feed(head);
    EXPECT_EQ(r.Status, TReadStatus::Abandoned);
    EXPECT_EQ(r.Reason, R::BodyTooLarge);
    // The limit must be checked before memory is reserved, or a single header line could claim 2
    // GiB. 64 leaves space for the small buffer inside a string object.
    EXPECT_LT(reader.Request().NotificationText.capacity(), 64u) << length;
  }
}

TEST(RequestReader, ShortenedLimits) {
  TRequestReader body(TRequestLimits{.MaxBody = 4, .MaxHeaderBytes = 100});
  // The body is one byte over its limit, while the header block, 21 bytes, is well within 100.
  // Four bytes then fit exactly.
  EXPECT_EQ(body.Feed(Post("abcde")).Reason, R::BodyTooLarge);
  TRequestReader fits(TRequestLimits{.MaxBody = 4, .MaxHeaderBytes = 100});
  EXPECT_EQ(fits.Feed(Post("abcd")).Status, TReadStatus::Complete);
  TRequestReader headers(TRequestLimits{.MaxBody = 4, .MaxHeaderBytes = 10});
  // The request line alone has 16 bytes, so it cannot be part of the 10 allowed here. The header
  // line uses them up exactly.
  EXPECT_EQ(headers.Feed(kGet + "X: 12345\r\n").Status, TReadStatus::NeedMore);  // 10 bytes
  // The eleventh byte is refused on arrival, before the LF that would end the headers.
  EXPECT_EQ(headers.Feed("\r").Reason, R::HeaderBlockTooLarge);
}

TEST(RequestReader, AfterTheEndNothingMoreIsConsumed) {
  TRequestReader reader;
  EXPECT_EQ(reader.Feed(kGet + "\r\n").Status, TReadStatus::Complete);
  // A second request offered to a finished reader is left whole for the caller: none of its bytes
  // count as consumed and the first result stands.
  const TFeedResult again = reader.Feed("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(again.Status, TReadStatus::Complete);
  EXPECT_EQ(again.Consumed, 0u);
  EXPECT_EQ(reader.FeedEof().Status, TReadStatus::Complete);
}

// After trimming, the entire value must be a decimal number with an optional sign. The sign itself
// is not refused, the negative result is: "-0" gives 0 while "-1" gives nothing. Values beyond
// int32 give nothing rather than being cut down, and leading zeros do not mean octal.
TEST(RequestReaderRules, ContentLengthValues) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"0", 0},
      {"12", 12},
      {" 12 ", 12},
      {"\t12\r", 12},
      {"007", 7},
      {"+5", 5},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", 0},
      {"-2147483649", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseContentLength(text), expected) << "'" << text << "'";
  }
}

TEST(RequestReaderRules, CommandKinds) {
  // The full word has to match, in any case: "GETX" is not a GET. An unknown or empty method is no
  // error but becomes Other.
  const std::vector<std::pair<std::string, K>> cases = {
      {"GET", K::Get},       {"get", K::Get},    {"Head", K::Head},   {"post", K::Post},
      {"DELETE", K::Delete}, {"put", K::Put},    {"TRACE", K::Trace}, {"options", K::Options},
      {"PATCH", K::Other},   {"GETX", K::Other}, {"", K::Other},
  };
  for (const auto& [method, kind] : cases) EXPECT_EQ(CommandTypeOf(method), kind) << method;
  EXPECT_TRUE(RaisesRequestEvent(K::Get));
  EXPECT_TRUE(RaisesRequestEvent(K::Head));
  EXPECT_TRUE(RaisesRequestEvent(K::Post));
  // With the three above, this covers the eight kinds used in this table, so a kind that starts
  // raising the event by mistake is noticed.
  for (K k : {K::Delete, K::Put, K::Trace, K::Options, K::Other}) {
    EXPECT_FALSE(RaisesRequestEvent(k));
  }
}

// The scheme must be the whole value or be followed by a space. A tab does not count as the
// separator, so "Basic\tx" is refused.
TEST(RequestReaderRules, Authorization) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"Basic", true},     {"basic dXNlcg==", true},
      {"BASIC x y", true}, {"Bearer x", false}, {"Digest a=b", false},
      {"Basicx", false},   {"Basic\tx", false}, {"x", false},
  };
  for (const auto& [value, allowed] : cases) {
    EXPECT_EQ(AuthorizationAllowed(&value), allowed) << value;
  }
  // A null pointer stands for a request without the header, which is allowed just like an empty
  // value.
  EXPECT_TRUE(AuthorizationAllowed(nullptr));
}

TEST(RequestReaderRules, Trim) {
  // Bytes up to 0x20 are removed from both ends, while the blank between "a" and "b" stays.
  EXPECT_EQ(common::TrimBlanksAndControls(" \t\r\n\x01 a b \x1f"), "a b");
  EXPECT_EQ(common::TrimBlanksAndControls("  "), "");
  // 0xFF is negative where char is signed, so a comparison without conversion to unsigned would
  // wrongly trim it as a control character.
  EXPECT_EQ(common::TrimBlanksAndControls("\xff"), "\xff");
}

}  // namespace
}  // namespace merrowin::listener
