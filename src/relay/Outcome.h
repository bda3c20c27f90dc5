// What came back from one forward or replay exchange, and how it is shown:
// the forward's log line and record fields, the replay's output line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "records/Record.h"

namespace merrowin::relay {

struct TExchangeOutcome {
  // The status line that came back, without its line end; nullopt when none
  // came back (refused, reset, timed out, TLS failure).
  std::optional<std::string> StatusLine;
  std::string Error;  // the client's message text, when no status line came back
  std::chrono::milliseconds Elapsed{0};
  std::string ReplyBody;  // what was read of the reply body, as bytes
};

struct TStatus {
  int Code = 0;
  std::string Reason;  // may be empty
};

// "HTTP/1.1 200 OK" gives 200 and "OK"; "HTTP/1.1 200" gives 200 and "";
// the reason is everything after the blank that ends the code. A line whose
// second field is not a number (as the validation client reads it) is no
// status: nullopt.
std::optional<TStatus> SplitStatusLine(std::string_view statusLine);

// The outcome's status, or nullopt when no status line came back or the
// line has no code. In the nullopt case FailureText() says why: the
// client's message, or the line itself (as the validation client fails with
// a status line it cannot judge).
std::optional<TStatus> StatusOf(const TExchangeOutcome& outcome);
std::string FailureText(const TExchangeOutcome& outcome);

// "Forwarded: 200 OK (12 ms)", "Forwarded: 500 Internal Server Error (3 ms)",
// or "Forwarded: failed: <message>" on one line (each run of CR and LF in the
// message one blank; the record keeps the message whole).
std::string ForwardLogLine(const TExchangeOutcome& outcome);

// What the record keeps of the forward: url, status and reason (both absent
// without a status), ms, error (absent with a status), body (the first
// kMaxForwardReplyBody bytes of the reply body; absent when no status came
// back). The record writes it (records::ForwardJson).
records::TForwardFields ForwardFields(std::string_view url, const TExchangeOutcome& outcome);

// The replay's line for one record: received, txn_id ("-" without one) and
// the status line (or the failure text), separated by tabs; an empty txn_id
// is "-" too. Tabs and runs of
// CR and LF inside a field become one blank each, so the line stays one line
// of three fields.
std::string ReplayLine(std::string_view received, const std::optional<std::string>& txnId,
                       const TExchangeOutcome& outcome);

// True when a status line with a 2xx code came back.
bool AnsweredWith2xx(const TExchangeOutcome& outcome);

// What replay keeps of the outcomes it has printed: how many there were and
// how many were answered with a 2xx status, nothing of the replies.
struct TReplayTally {
  std::size_t Sent = 0;
  std::size_t Answered2xx = 0;
  void Count(const TExchangeOutcome& outcome) {
    ++Sent;
    if (AnsweredWith2xx(outcome)) ++Answered2xx;
  }
};

// The replay's exit status once every selected record has been sent: 0 when
// there was at least one and each was answered with a 2xx status, else 1
// (a selection that keeps nothing is a failure, so a mistyped --txn does not
// pass for a successful run).
int ReplayExitStatus(const TReplayTally& tally);

}  // namespace merrowin::relay
