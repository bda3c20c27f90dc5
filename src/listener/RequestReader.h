// The request reader: turns the bytes of one connection into one request
// (request line, header block, body, Authorization check). Pure: no
// sockets, no clocks. Bytes may arrive split anywhere; Feed them as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "listener/IdHTTPServer.h"
#include "listener/Limits.h"

namespace merrowin::listener {

enum class TReadStatus { NeedMore, Complete, Abandoned };

// Why a request was abandoned: TAbandonReason, in listener/IdHTTPServer.h.

struct TFeedResult {
  TReadStatus Status = TReadStatus::NeedMore;
  std::size_t Consumed = 0;  // bytes of this Feed taken into the request
  TAbandonReason Reason = TAbandonReason::None;
};

class TRequestReader {
 public:
  explicit TRequestReader(TRequestLimits limits = {});

  // Takes the next bytes of the connection. Bytes after the end of the request
  // (such as a second request) are not consumed. Once Complete or Abandoned,
  // further calls consume nothing and repeat the outcome.
  TFeedResult Feed(std::string_view bytes);
  // The sender closed its sending side. Completes a POST read to the close;
  // abandons a request that is not complete yet otherwise.
  TFeedResult FeedEof();

  // The body may hold at most `bytes` from now on (the room its connection
  // has taken from the listener's bound); unlimited until set. A Feed that
  // reaches it stops short, NeedMore, with the rest of its bytes unconsumed.
  void SetBodyRoom(std::size_t bytes) { bodyRoom_ = bytes; }
  std::size_t BodyRoom() const { return bodyRoom_; }
  // The room the body needs beyond BodyRoom() to go on, with `pending`
  // bytes at hand: the rest of a declared length at once, else (a body read
  // to the close) room for the bytes at hand. 0 outside the body.
  std::size_t BodyRoomWanted(std::size_t pending) const;

  TReadStatus Status() const { return status_; }
  TAbandonReason Reason() const { return reason_; }
  // The request taken apart so far; whole once Complete.
  TIdHTTPRequestInfo& Request() { return request_; }
  const TIdHTTPRequestInfo& Request() const { return request_; }

 private:
  enum class TPhase { RequestLine, Headers, BodyByLength, BodyToEof, Done };

  TFeedResult Abandon(TAbandonReason reason, std::size_t consumed);
  // Feed's phases: each takes bytes from `pos` on and moves it past them.
  // A result: Feed returns it; nothing: Feed goes on from `pos`.
  std::optional<TFeedResult> FeedLine(std::string_view bytes, std::size_t& pos);  // request line or a header
  std::optional<TFeedResult> FeedBodyByLength(std::string_view bytes, std::size_t& pos);
  std::optional<TFeedResult> FeedBodyToEof(std::string_view bytes, std::size_t& pos);
  bool TakeRequestLine(std::string_view line);
  bool TakeHeaderLine(std::string_view line);
  bool EndOfHeaders();  // false: abandoned
  bool FinishBody();    // false: abandoned
  // Takes at most `take` body bytes from `bytes`, within the room; the
  // body's buffer never grows past `most`. Returns the bytes taken.
  std::size_t TakeBody(const char* bytes, std::size_t take, std::size_t most);

  TRequestLimits limits_;
  TPhase phase_ = TPhase::RequestLine;
  TReadStatus status_ = TReadStatus::NeedMore;
  TAbandonReason reason_ = TAbandonReason::None;
  std::string line_;  // the unfinished line carried over between Feeds
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  std::size_t bodyLeft_ = 0;
  std::size_t bodyRoom_ = SIZE_MAX;
  TIdHTTPRequestInfo request_;
};

// Rules, exposed for the tests.
// A usable Content-Length value (already trimmed or not), or none.
std::optional<std::int32_t> ParseContentLength(std::string_view value);
THTTPCommandType CommandTypeOf(std::string_view method);  // case-insensitive
// GET, HEAD and POST raise the request event.
bool RaisesRequestEvent(THTTPCommandType type);
// The Authorization rule: no header or an empty value, or a first word
// "Basic" in any case, lets the request go on.
bool AuthorizationAllowed(const std::string* value);

}  // namespace merrowin::listener
