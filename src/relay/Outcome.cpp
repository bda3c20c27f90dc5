/*
 * Turns the outcome of an exchange into a log line, record fields, a replay line and an exit
 * status. StatusOf decides for the log line, the record and the 2xx test whether a usable status
 * came back, and FailureText gives the reason when none did. ReplayLine does not ask StatusOf: it
 * shows a status line as it came, even one without a code.
 */
#include "relay/Outcome.h"

#include <algorithm>

#include "net/ReplyReader.h"
#include "net/RequestHead.h"
#include "relay/RelayLimits.h"

namespace merrowin::relay {
namespace {

// A field of the replay line: no tab and no line break inside.
std::string Field(std::string_view text) {
  // OneLine deals with the line breaks; the tabs are left to the next step, since a tab inside a
  // field would add a column.
  std::string out = net::OneLine(text);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

}  // namespace

std::optional<TStatus> SplitStatusLine(std::string_view statusLine) {
  const net::TStatusLine parsed = net::ParseStatusLine(statusLine);
  // A negative code is how the parser reports a line without a number.
  if (parsed.Code < 0) return std::nullopt;
  return TStatus{parsed.Code, std::string(parsed.Reason)};
}

std::optional<TStatus> StatusOf(const TExchangeOutcome& outcome) {
  if (!outcome.StatusLine) return std::nullopt;
  return SplitStatusLine(*outcome.StatusLine);
}

std::string FailureText(const TExchangeOutcome& outcome) {
  return outcome.StatusLine ? *outcome.StatusLine : outcome.Error;
}

std::string ForwardLogLine(const TExchangeOutcome& outcome) {
  if (const auto s = StatusOf(outcome)) {
    std::string line = "Forwarded: " + std::to_string(s->Code);
    if (!s->Reason.empty()) line += " " + s->Reason;
    return line + " (" + std::to_string(outcome.Elapsed.count()) + " ms)";
  }
  // One line: a socket error text's CR LF becomes one blank (the record keeps it).
  return "Forwarded: failed: " + net::OneLine(FailureText(outcome));
}

records::TForwardFields ForwardFields(std::string_view url, const TExchangeOutcome& outcome) {
  records::TForwardFields f;
  f.Url = std::string(url);
  f.Ms = outcome.Elapsed.count();
  // Status and error exclude each other: a line such as "HTTP/1.1 abc" has no code, so it goes
  // into Error whole and the reply body is not recorded.
  if (const auto s = StatusOf(outcome)) {
    f.Status = s->Code;
    f.Reason = s->Reason;
    f.Body = std::string(std::string_view(outcome.ReplyBody).substr(0, kMaxForwardReplyBody));
  } else {
    f.Error = FailureText(outcome);
  }
  return f;
}

std::string ReplayLine(std::string_view received, const std::optional<std::string>& txnId,
                       const TExchangeOutcome& outcome) {
  std::string line = Field(received);
  line += '\t';
  line += (txnId && !txnId->empty()) ? Field(*txnId) : std::string("-");
  line += '\t';
  line += Field(outcome.StatusLine ? *outcome.StatusLine : outcome.Error);
  return line;
}

bool AnsweredWith2xx(const TExchangeOutcome& outcome) {
  const auto s = StatusOf(outcome);
  return s && s->Code >= 200 && s->Code <= 299;
}

// Three sent with two answered 2xx gives 1, and so does nothing sent, although both counts are
// then equal.
int ReplayExitStatus(const TReplayTally& tally) { return tally.Sent > 0 && tally.Answered2xx == tally.Sent ? 0 : 1; }

}  // namespace merrowin::relay
