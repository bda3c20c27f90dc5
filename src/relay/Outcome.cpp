#include "relay/Outcome.h"

#include <algorithm>

#include "common/Utf8.h"
#include "relay/RelayLimits.h"
#include "net/RequestHead.h"
#include "net/ReplyReader.h"

namespace merrowin::relay {
namespace {

// A field of the replay line: no tab and no line break inside.
std::string Field(std::string_view text) {
  std::string out = net::OneLine(text);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

}  // namespace

std::optional<TStatus> SplitStatusLine(std::string_view statusLine) {
  const net::TStatusLine parsed = net::ParseStatusLine(statusLine);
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

nlohmann::ordered_json ForwardRecord(std::string_view url, const TExchangeOutcome& outcome) {
  nlohmann::ordered_json j;
  const auto s = StatusOf(outcome);
  j["url"] = common::Latin1ToUtf8(url);
  j["status"] = s ? nlohmann::ordered_json(s->Code) : nlohmann::ordered_json(nullptr);
  j["reason"] = s ? nlohmann::ordered_json(common::Latin1ToUtf8(s->Reason)) : nlohmann::ordered_json(nullptr);
  j["ms"] = outcome.Elapsed.count();
  j["error"] = s ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(common::Latin1ToUtf8(FailureText(outcome)));
  if (s) {
    j["body"] = common::Latin1ToUtf8(std::string_view(outcome.ReplyBody).substr(0, kMaxForwardReplyBody));
  } else {
    j["body"] = nullptr;
  }
  return j;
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

int ReplayExitStatus(std::span<const TExchangeOutcome> outcomes) {
  const bool allAnswered = std::all_of(outcomes.begin(), outcomes.end(), AnsweredWith2xx);
  return !outcomes.empty() && allAnswered ? 0 : 1;
}

}  // namespace merrowin::relay
