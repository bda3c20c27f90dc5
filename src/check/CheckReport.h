// What `merrowin check` makes of each send: the judgement (PASS or FAIL,
// and for a FAIL what the service would do about it), the line on standard
// output, its JSON Lines object, the ready line and the summary. Pure: the
// runner hands in what it saw.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "check/CheckPlan.h"
#include "postback/Differences.h"
#include "relay/Outcome.h"

namespace merrowin::check {

// The postback that came for a send, as the endpoint judged it.
struct TPostbackSeen {
  bool Matched = true;  // it matched a notification (this one)
  bool Exact = false;
  std::vector<postback::TDifference> Differences;
  bool Verified = false;            // the answer it got
  std::chrono::milliseconds Ms{0};  // from the start of the send
};

// What was seen of one send.
struct TCheckResult {
  TCheckKind Kind = TCheckKind::Notification;
  std::optional<std::string> TxnType;  // UTF-8
  std::optional<std::string> TxnId;
  relay::TExchangeOutcome Reply;
  std::optional<TPostbackSeen> Postback;  // none came within the wait
  std::chrono::milliseconds Wait{0};      // --wait
};

struct TJudgement {
  bool Pass = false;
  std::string Happened;  // status and time of the reply; the postback
  // For a FAIL, each failing part and what the service would do about it,
  // joined by "; "; empty for a PASS.
  std::string Why;
};

// The rules, per kind: a notification and its resend pass when answered
// 2xx within the wait and posted back exactly; the order and unknown-type
// sends when answered 2xx; the INVALID path when answered 2xx with its
// postback (answered INVALID) come.
TJudgement Judge(const TCheckResult& result);

// "PASS notification web_accept 7M5BECBA7B234768D: answered 200 in 12 ms;
// postback exact, answered VERIFIED after 8 ms", a FAIL line adding " -- "
// and the Why. "-" for a missing txn_type or txn_id. One line, no line end:
// control bytes are blanks.
std::string CheckLine(const TCheckResult& result, const TJudgement& judgement);

// {"check", "txn_type", "txn_id", "pass", "reply": {"status", "ms"} or null,
// "postback": {"exact", "differences": [as in postback records], "ms"} or
// null, "why"}, one line, no line end.
std::string CheckJson(const TCheckResult& result, const TJudgement& judgement);

// "Post back to http://127.0.0.1:41234/cgi-bin/webscr", and " (trust the
// authority in FILE)" for https; {"ready": {"postback", "ca_file"}}.
std::string ReadyLine(const std::string& postbackUrl, const std::string& caFile);
std::string ReadyJson(const std::string& postbackUrl, const std::string& caFile);

// "3 passed, 1 failed"; {"summary": {"passed", "failed"}}.
std::string SummaryLine(std::size_t passed, std::size_t failed);
std::string SummaryJson(std::size_t passed, std::size_t failed);

}  // namespace merrowin::check
