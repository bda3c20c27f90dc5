// The reply side of an exchange as bytes: its lines, the status line and
// headers, whether it is a success, and its body. Pure and incremental:
// bytes are fed in pieces of any size and the reader says whether it needs
// more, has a complete header block, is complete, or has failed. No sockets;
// can be split at any byte and fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/HeaderField.h"
#include "net/Limits.h"

namespace merrowin::net {

struct TReplyHead {
  std::string StatusLine;                     // as received, without its line end
  int StatusCode = -1;                        // second blank-separated field as a decimal number, else -1
  std::vector<common::THeaderField> Headers;  // in the order received

  // The first header of that name (any case); empty when there is none.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The one status-line parser. The code: the text between the first and the
// second blank (or the end), when it is 1 to 9 decimal digits; otherwise -1
// (and no reason). The reason: everything after the blank that ends the
// code, empty when there is none. "HTTP/1.1 200 OK" gives 200 and "OK".
struct TStatusLine {
  int Code = -1;
  std::string_view Reason;  // a view into the line
};
TStatusLine ParseStatusLine(std::string_view statusLine);
// ParseStatusLine(statusLine).Code.
int ParseStatusCode(std::string_view statusLine);

// True for a success (200..299 without a non-empty Location header); false
// for a failure, whose message text is the status line. Redirects are never
// followed: a 3xx or a Location is a failure like any other.
bool IsSuccess(const TReplyHead& head);

// Connection or Proxy-Connection, without surrounding blanks, equals
// "keep-alive" in any case.
bool WantsKeepAlive(const TReplyHead& head);

enum class TBodyFraming {
  None,     // Content-Length 0 (or a negative number), or status 204
  Chunked,  // Transfer-Encoding contains "chunked" (any case)
  Length,   // Content-Length > 0: that many bytes, or fewer when the peer closes
  ToClose,  // no Content-Length, or not a number: up to the peer's close
};
struct TFraming {
  TBodyFraming Kind = TBodyFraming::None;
  std::uint64_t Length = 0;  // for Length
};
// 204 never has a body, whatever the judgement; otherwise the rules above in
// the order chunked, Content-Length > 0, no number, none.
TFraming FramingOf(const TReplyHead& head);

// What one reply may hold (Limits.h has the defaults and their texts).
struct TReplyLimits {
  std::size_t MaxLine = kMaxReplyLine;                // longest line text (without the line end)
  std::size_t MaxBody = kMaxReplyBody;                // body bytes; also chunked framing bytes
  std::size_t MaxHeaderBytes = kMaxReplyHeaderBytes;  // all status and header lines of the reply
};

// How a reply is read beyond its bounds: what the request was and which
// interim replies the caller accepts. The defaults are the validation
// client's (only a 100 is interim).
struct TReplyRules {
  // Every 1xx but 101 is an interim reply; a 101 is final and ends the
  // exchange without a body (the caller takes it as a failure).
  bool EveryInformationalIsInterim = false;
  // The request was HEAD: the final reply has no body.
  bool ToHead = false;
};

enum class TReplyError {
  None,
  ConnectionClosed,  // "Connection Closed Gracefully."
  MaxLineLength,     // "Max line length exceeded."
  TooLarge,          // "Reply too large."
};
std::string_view MessageOf(TReplyError e);

class TReplyReader {
 public:
  enum class TStep {
    NeedMore,  // feed more bytes, or FeedEof()
    Head,      // a status line and its headers are complete: Head(), HeadIsInterim()
    Complete,  // the reply has been read in full: Body()
    Failed,    // Error()
  };

  explicit TReplyReader(TReplyLimits limits = {}, TReplyRules rules = {});

  // Adds received bytes. Bytes after the end of the reply are ignored.
  void Feed(std::string_view bytes);
  // The peer has closed the connection; no more bytes come.
  void FeedEof();
  // Works through the bytes fed so far. After Head, call Next() again to go on
  // (to the next status line after an interim reply, else to the body).
  TStep Next();

  const TReplyHead& Head() const { return head_; }
  bool HeadIsInterim() const { return interim_; }
  const std::string& Body() const { return body_; }
  TReplyError Error() const { return error_; }
  bool SawEof() const { return eof_; }

 private:
  enum class TPhase { Status, Headers, ChunkSize, ChunkData, ChunkEnd, Trailer, Length, ToClose, Done, Failed };
  enum class TLine { Got, NeedMore, TooLong };

  TLine TakeLine(std::string& line);
  std::size_t Available() const { return buf_.size() - pos_; }
  TStep Fail(TReplyError e);
  TStep FinishHead();
  // One step of each phase: the step to return, or nullopt to go on.
  std::optional<TStep> NextHeadLine();
  std::optional<TStep> NextFramingLine();
  std::optional<TStep> NextCountedBytes();
  std::optional<TStep> NextBytesToClose();
  void Compact();

  TReplyLimits limits_;
  TReplyRules rules_;
  std::string buf_;
  std::size_t pos_ = 0;   // first unconsumed byte
  std::size_t scan_ = 0;  // where the search for LF resumes
  bool eof_ = false;
  TPhase phase_ = TPhase::Status;
  TReplyHead head_;
  bool interim_ = false;
  std::size_t headerLines_ = 0;  // header lines of the current block
  std::size_t headerBytes_ = 0;
  std::size_t framingBytes_ = 0;
  std::uint64_t remaining_ = 0;
  std::string body_;
  TReplyError error_ = TReplyError::None;
};

}  // namespace merrowin::net
