/*
 * Judges what was seen of a send and renders it as text or JSON. Judge builds two texts side by
 * side: Happened, filled for every send, and a list of reasons that stays empty for a pass.
 * CheckLine and CheckJson take that judgement as it is and decide nothing themselves. The texts
 * pass bytes from outside through Flat to stay on one line, while the JSON relies on its own
 * escaping.
 */
#include "check/CheckReport.h"

#include <nlohmann/json.hpp>

#include "check/Limits.h"
#include "common/Utf8.h"
#include "net/Texts.h"
#include "postback/Answer.h"

namespace merrowin::check {
namespace {

using nlohmann::ordered_json;

std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// One line: each run of CR and LF one blank (as replay's lines have it),
// every other control byte a blank.
std::string Flat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      out += ' ';
    } else {
      // The cast matters where char is signed: bytes from 0x80 up, such as those of UTF-8 letters,
      // would be negative and turn into blanks.
      out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
  }
  return out;
}

// Differences hold bytes of the form; shown in the records' byte mapping.
std::string BytesText(std::string_view bytes) { return common::Latin1ToUtf8(bytes); }

std::string Plural(std::size_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

// The kinds that fail on a missing, unmatched or differing postback. Order and unknown-type sends
// never fail over their postback, and the INVALID path fails only when none came.
bool RequiresExactPostback(TCheckKind k) { return k == TCheckKind::Notification || k == TCheckKind::Resend; }

}  // namespace

TJudgement Judge(const TCheckResult& r) {
  TJudgement j;
  // Reasons are collected rather than returned at the first one, so a reply of 500 with no
  // postback gives a notification both of them.
  std::vector<std::string> why;
  const std::optional<relay::TStatus> status = relay::StatusOf(r.Reply);
  if (status) {
    j.Happened = "answered " + std::to_string(status->Code) + " in " + Ms(r.Reply.Elapsed);
    // Any status outside 200 to 299 fails, redirects included, whatever the kind of send.
    if (status->Code < 200 || status->Code > 299)
      why.push_back("answered " + std::to_string(status->Code) + ": " + std::string(kResendsForDays));
  } else if (r.Reply.Error == net::texts::kReadTimedOut) {
    j.Happened = "no reply within " + Ms(r.Wait);
    why.push_back("no reply in time: " + std::string(kResendsForDays));
  } else if (r.Reply.Error == net::texts::kConnectionClosedGracefully) {
    j.Happened = "closed the connection without a reply";
    why.push_back("no reply: " + std::string(kResendsForDays));
  } else {
    j.Happened = "no reply: " + Flat(relay::FailureText(r.Reply));
    why.push_back("no reply: " + std::string(kResendsForDays));
  }

  if (!r.Postback) {
    j.Happened += "; no postback within " + Ms(r.Wait);
    // The INVALID path is named here but not below: it needs a postback to have come, but not an
    // exact one.
    if (RequiresExactPostback(r.Kind) || r.Kind == TCheckKind::InvalidPath)
      why.emplace_back(
          "never posted back: the service would never be asked, so the listener would act on a forged "
          "notification as well");
  } else {
    const TPostbackSeen& p = *r.Postback;
    const std::string answered = ", answered " + std::string(postback::AnswerWord(p.Verified)) + " after " + Ms(p.Ms);
    // Tested before Exact, as an unmatched postback has no notification of this send to be exact
    // against.
    if (!p.Matched) {
      j.Happened += "; postback matching no notification" + answered;
      if (RequiresExactPostback(r.Kind))
        why.emplace_back("postback not of this notification: the service would answer INVALID");
    } else if (p.Exact) {
      j.Happened += "; postback exact" + answered;
    } else {
      std::string texts;
      // The differences are joined first and flattened together, so a line break inside a form
      // value can't split the output line.
      for (const postback::TDifference& d : p.Differences) texts += (texts.empty() ? "" : "; ") + BytesText(d.Text);
      j.Happened +=
          "; postback with " + Plural(p.Differences.size(), "difference") + answered + " (" + Flat(texts) + ")";
      if (RequiresExactPostback(r.Kind))
        why.emplace_back("postback not byte for byte: the service would answer INVALID");
    }
  }
  // This is the one place Pass is set, so a new rule has only to add its reason to `why`.
  j.Pass = why.empty();
  for (const std::string& w : why) j.Why += (j.Why.empty() ? "" : "; ") + w;
  return j;
}

std::string CheckLine(const TCheckResult& r, const TJudgement& j) {
  std::string line = j.Pass ? "PASS " : "FAIL ";
  line += CheckWord(r.Kind);
  // Happened goes in as it is, because Judge has already flattened the outside text in it. The
  // type and id come straight from the notification and are flattened here.
  line += " " + Flat(r.TxnType.value_or("-")) + " " + Flat(r.TxnId.value_or("-")) + ": " + j.Happened;
  if (!j.Pass) line += " -- " + j.Why;
  return line;
}

std::string CheckJson(const TCheckResult& r, const TJudgement& j) {
  const auto textOrNull = [](const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
  };
  // The ordered type keeps keys in the order they are set, so moving an assignment changes the
  // output.
  ordered_json o;
  o["check"] = CheckWord(r.Kind);
  o["txn_type"] = textOrNull(r.TxnType);
  o["txn_id"] = textOrNull(r.TxnId);
  o["pass"] = j.Pass;
  if (const auto status = relay::StatusOf(r.Reply)) {
    o["reply"] = {{"status", status->Code}, {"ms", r.Reply.Elapsed.count()}};
  } else {
    // The reason for a missing reply is not repeated here; it stands in "why".
    o["reply"] = nullptr;
  }
  // An unmatched postback has no key of its own: it appears with "exact" false, whatever its
  // differences.
  if (r.Postback) {
    ordered_json differences = ordered_json::array();
    for (const postback::TDifference& d : r.Postback->Differences) {
      ordered_json x;
      x["kind"] = postback::KindWord(d.Kind);
      // The form's bytes may not be UTF-8, so they are mapped to characters before they go into
      // the JSON.
      x["parameter"] = BytesText(d.Parameter);
      x["offset"] = d.Offset;
      x["sent"] = BytesText(d.Sent);
      x["got"] = BytesText(d.Got);
      x["text"] = BytesText(d.Text);
      differences.push_back(std::move(x));
    }
    ordered_json p;
    p["exact"] = r.Postback->Exact;
    p["differences"] = std::move(differences);
    p["ms"] = r.Postback->Ms.count();
    o["postback"] = std::move(p);
  } else {
    o["postback"] = nullptr;
  }
  o["why"] = j.Pass ? ordered_json(nullptr) : ordered_json(j.Why);
  // Compact and with non-ASCII text left as it is. Invalid UTF-8, which would make dump throw by
  // default, is replaced, so one odd txn_id can't end the run.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ReadyLine(const std::string& postbackUrl, const std::string& caFile) {
  std::string line = "Post back to " + Flat(postbackUrl);
  if (!caFile.empty()) line += " (trust the authority in " + Flat(caFile) + ")";
  return line;
}

std::string ReadyJson(const std::string& postbackUrl, const std::string& caFile) {
  ordered_json ready;
  // Not flattened as in ReadyLine: JSON escapes control characters, so the value stays on one line
  // and unchanged.
  ready["postback"] = postbackUrl;
  ready["ca_file"] = caFile.empty() ? ordered_json(nullptr) : ordered_json(caFile);
  ordered_json o;
  o["ready"] = std::move(ready);
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string SummaryLine(std::size_t passed, std::size_t failed) {
  return std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
}

std::string SummaryJson(std::size_t passed, std::size_t failed) {
  ordered_json o;
  o["summary"] = {{"passed", passed}, {"failed", failed}};
  // The plain dump is enough, as the object holds only fixed keys and numbers.
  return o.dump();
}

}  // namespace merrowin::check
