/*
 * Checks the two texts that a postback leads to: the HTTP reply's bytes and the one-line log
 * message. The log tests match a postback against a fresh TMatchTable, with or without a
 * notification noted in it first, and hand the result to PostbackLogLine, so matching and wording
 * are tested together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "postback/Answer.h"
#include "postback/MatchTable.h"

namespace merrowin::postback {
namespace {

using namespace std::chrono_literals;

const std::string kCmd = "cmd=_notify-validate";
const std::string kBody =
    "payment_date=20%3A12%3A59+Jan+13%2C+2009+PST&txn_id=61E67681CH3238416&payer_email=a%2Bb%40example.com"
    "&payment_status=Completed";

TEST(PostbackReply, IsWhatTheServiceAnswers) {
  // Content-Length has to follow the answer: 8 bytes for VERIFIED, 7 for INVALID. One fixed length
  // would be wrong for one of the two.
  EXPECT_EQ(PostbackReplyBytes(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\nVERIFIED");
  EXPECT_EQ(PostbackReplyBytes(false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\nINVALID");
}

TEST(PostbackLogLine, SaysExactTheAnswerAndWhenAfterTheForward) {
  TMatchTable table;
  table.Note(kBody, "r", "VERIFIED", TClock::time_point{});
  // The 14 ms in the line comes from the second argument. The table sees the same time point in
  // Note and Match.
  EXPECT_EQ(PostbackLogLine(table.Match(kCmd + "&" + kBody, TClock::time_point{}), 14ms),
            "Postback for txn_id 61E67681CH3238416: exact, answered VERIFIED (14 ms after the forward)");
}

TEST(PostbackLogLine, CountsAndNamesTheDifferences) {
  TMatchTable table;
  table.Note(kBody, "r", "VERIFIED", TClock::time_point{});
  const std::string two = kCmd +
                          "&payment_date=20%3A12%3A59%20Jan+13%2C+2009+PST&txn_id=61E67681CH3238416"
                          "&payer_email=a+b%40example.com&payment_status=Completed";
  // Offsets count bytes of the notification, not of the postback. "payment_date=" takes 13 bytes
  // and "20%3A12%3A59" takes 12, so the first "+" is at 25. The "%2B" stays at 83 although the
  // earlier "%20" made the postback longer.
  EXPECT_EQ(PostbackLogLine(table.Match(two, TClock::time_point{}), 3ms),
            "Postback for txn_id 61E67681CH3238416: 2 differences, answered INVALID: payment_date: \"+\" came back "
            "as \"%20\" at byte 25 (a \"+\" decoded to a blank and re-encoded); payer_email: \"%2B\" came back as "
            "\"+\" at byte 83 (a \"%2B\" decoded to \"+\" and sent back as it is, which reads as a blank)");
  EXPECT_EQ(PostbackLogLine(table.Match(kBody, TClock::time_point{}), 3ms),
            "Postback for txn_id 61E67681CH3238416: 1 difference, answered INVALID: cmd: no \"cmd=_notify-validate\" "
            "before or after the notification's body");
}

TEST(PostbackLogLine, SaysWhenNoNotificationMatches) {
  TMatchTable table;
  // Without a match there is no forward to measure from, so the line leaves out the delay passed
  // in.
  EXPECT_EQ(PostbackLogLine(table.Match(kCmd + "&" + kBody, TClock::time_point{}), 0ms),
            "Postback for txn_id 61E67681CH3238416: matches no recent notification (none with its bytes, its "
            "ipn_track_id or its txn_id and payment_status), answered INVALID");
  EXPECT_EQ(PostbackLogLine(table.Match(kCmd, TClock::time_point{}), 0ms),
            "Postback without a txn_id: matches no recent notification (none with its bytes, its ipn_track_id or its "
            "txn_id and payment_status), answered INVALID");
}

}  // namespace
}  // namespace merrowin::postback
