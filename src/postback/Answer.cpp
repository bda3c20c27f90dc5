/*
 * Turns a postback's verdict into the HTTP reply and the line for the log. Both take their word
 * from AnswerWord, so for one flag the log names what the reply carried. Neither function sends or
 * logs anything; each returns a finished string.
 */
#include "postback/Answer.h"

namespace merrowin::postback {

std::string PostbackReplyBytes(bool verified) {
  const std::string_view body = AnswerWord(verified);
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: ";
  // Must count the body exactly: 8 for VERIFIED, 7 for INVALID.
  reply += std::to_string(body.size());
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

std::string PostbackLogLine(const TPostbackVerdict& verdict, std::chrono::milliseconds sinceForward) {
  // The matched notification's txn_id names it; without a match, the
  // postback's own.
  const std::optional<std::string>& txn = verdict.Of ? verdict.Of->TxnId : verdict.PostbackTxnId;
  std::string line = txn ? "Postback for txn_id " + *txn + ": " : std::string("Postback without a txn_id: ");
  const std::string answered = "answered " + std::string(AnswerWord(verdict.Verified));
  if (!verdict.Of) {
    line +=
        "matches no recent notification (none with its bytes, its ipn_track_id or its txn_id and "
        "payment_status), " +
        answered;
    return line;
  }
  if (verdict.Comparison.Exact) {
    line += "exact, " + answered + " (" + std::to_string(sinceForward.count()) + " ms after the forward)";
    return line;
  }
  const std::size_t n = verdict.Comparison.Differences.size();
  line += std::to_string(n) + (n == 1 ? " difference, " : " differences, ") + answered + ":";
  // A blank before the first text, "; " before later ones: texts a and b end the line as ": a; b".
  const char* sep = " ";
  for (const TDifference& d : verdict.Comparison.Differences) {
    line += sep;
    line += d.Text;
    sep = "; ";
  }
  return line;
}

}  // namespace merrowin::postback
