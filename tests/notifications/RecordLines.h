// Record lines for the notifications window's tests, made by the record
// writer itself (records::MakeRecord), so the window reads what a run writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <vector>

#include "records/PostbackRecord.h"
#include "records/Record.h"
#include "records/ResendIndex.h"
#include "relay/Outcome.h"

namespace merrowin::notifications::test {

// Describes one notification and turns it into the record line a run would write, so that a test
// states just the fields it cares about. MakeLine and MakePostbackLine copy a shape into the
// writer's fields, fill the rest with fixed values and return the finished line, line feed
// included. Answered and Refused build the outcomes that go into Forward.
struct TLineShape {
  std::string Body = "mc_gross=19.95&mc_currency=EUR&txn_id=T1&txn_type=web_accept&payment_status=Completed";
  std::optional<std::string> Answer = std::string("VERIFIED");
  std::optional<std::string> Error;
  std::optional<relay::TExchangeOutcome> Forward;
  std::string ContentType = "application/x-www-form-urlencoded";
  std::chrono::milliseconds At{1'766'567'702'123};  // 2025-12-24T09:15:02.123Z
};

// An index shared between calls lets a later line be marked as a resend of an earlier one.
// Content-Length is computed from the body, so the headers stay right when a test changes it.
inline std::string MakeLine(const TLineShape& s, records::TResendIndex* index = nullptr) {
  records::TRecordFields x;
  x.Received = std::chrono::system_clock::time_point(s.At);
  x.Peer = "127.0.0.1:40000";
  x.Method = "POST";
  x.Target = "/ipn";
  x.Version = "HTTP/1.1";
  x.Headers = {{"Host", "127.0.0.1:82"}};
  if (!s.ContentType.empty()) x.Headers.push_back({"Content-Type", s.ContentType});
  x.Headers.push_back({"Content-Length", std::to_string(s.Body.size())});
  x.Body = s.Body;
  x.ValidationText = s.Body + "&cmd=_notify-validate";
  x.Answer = s.Answer;
  x.Error = s.Error;
  x.ValidationTime = std::chrono::milliseconds(21);
  x.Endpoint = "https://ipnpb.sandbox.paypal.com/cgi-bin/webscr";
  if (s.Forward) x.Forward = relay::ForwardFields("http://127.0.0.1:9000/hook", *s.Forward);
  return records::MakeRecord(x, index).Line;
}

// A postback's record line, made by the postback record writer: exact and
// VERIFIED unless given differences (then INVALID); answering nothing
// unless given what it answers.
struct TPostbackFor {
  std::optional<std::string> OfReceived;
  std::optional<std::string> OfTxnId;
  std::vector<std::string> Differences;
  static TPostbackFor Of(std::string received, std::string txnId) {
    TPostbackFor s;
    s.OfReceived = std::move(received);
    s.OfTxnId = std::move(txnId);
    return s;
  }
  // Works on a copy, so one base can be reused with other differences.
  TPostbackFor Differing(std::vector<std::string> texts) const {
    TPostbackFor s = *this;
    s.Differences = std::move(texts);
    return s;
  }
};

inline std::string MakePostbackLine(const TPostbackFor& s) {
  records::TPostbackFields x;
  // Fixed at 2025-12-24T09:16:40.000Z, the time the window's test expects in the detail text.
  x.Received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'567'800'000));
  x.Peer = "127.0.0.1:41000";
  x.Target = "/cgi-bin/webscr";
  x.Body = "cmd=_notify-validate&txn_id=" + s.OfTxnId.value_or("");
  if (s.OfReceived) x.Of = records::TPostbackOf{*s.OfReceived, std::nullopt, s.OfTxnId};
  // A postback that answers nothing is not exact even without differences, so TPostbackFor{} gives
  // INVALID with an empty list.
  x.Exact = s.Differences.empty() && s.OfReceived.has_value();
  for (const std::string& text : s.Differences) x.Differences.push_back({"value-changed", "a", 9, "x", "y", text});
  x.Answer = x.Exact ? "VERIFIED" : "INVALID";
  return records::MakePostbackRecord(x).Line;
}

// With a status line and no Error the exchange counts as answered whatever the code, so a 500 is
// built here too; Refused sets Error instead.
inline relay::TExchangeOutcome Answered(const std::string& statusLine) {
  relay::TExchangeOutcome o;
  o.StatusLine = statusLine;
  o.Elapsed = std::chrono::milliseconds(5);
  return o;
}

inline relay::TExchangeOutcome Refused() {
  relay::TExchangeOutcome o;
  o.Error = "Connection refused";
  o.Elapsed = std::chrono::milliseconds(1);
  return o;
}

}  // namespace merrowin::notifications::test
