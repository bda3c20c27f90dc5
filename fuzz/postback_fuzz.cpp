// The difference finder against arbitrary pairs of bodies: the verdict does
// not depend on how often it is asked, a postback is exact exactly when it
// is the body with "cmd=_notify-validate" before or after it, one that is
// not always names a difference, the differences stand in the
// notification's order, what each says was sent is the notification's own
// bytes at its offset and what came back is in the postback; the matching
// table agrees, and the log line and the record line are built from it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "postback/Answer.h"
#include "postback/Differences.h"
#include "postback/MatchTable.h"
#include "records/PostbackRecord.h"

namespace {

using namespace merrowin::postback;

bool SameDifferences(const TComparison& a, const TComparison& b) {
  if (a.Exact != b.Exact || a.Differences.size() != b.Differences.size()) return false;
  for (std::size_t i = 0; i < a.Differences.size(); ++i) {
    const TDifference& x = a.Differences[i];
    const TDifference& y = b.Differences[i];
    if (x.Kind != y.Kind || x.Parameter != y.Parameter || x.Offset != y.Offset || x.Sent != y.Sent || x.Got != y.Got ||
        x.Count != y.Count || x.Text != y.Text) {
      return false;
    }
  }
  return true;
}

// The comparison itself: stable, exact exactly for the two exact forms, and
// each difference in order, at the notification's bytes, naming what came back.
void CheckComparison(const TComparison& c, const std::string& notification, const std::string& postback,
                     const std::string& cmd) {
  FUZZ_CHECK(SameDifferences(c, FindDifferences(notification, postback)));
  FUZZ_CHECK(c.Exact == IsExactPostback(notification, postback));
  FUZZ_CHECK(c.Exact == (postback == cmd + "&" + notification || postback == notification + "&" + cmd));
  FUZZ_CHECK(c.Exact == c.Differences.empty());
  for (std::size_t i = 0; i < c.Differences.size(); ++i) {
    const TDifference& d = c.Differences[i];
    FUZZ_CHECK(i == 0 || c.Differences[i - 1].Offset <= d.Offset);
    FUZZ_CHECK(d.Offset <= notification.size());
    FUZZ_CHECK(notification.compare(d.Offset, d.Sent.size(), d.Sent) == 0);
    FUZZ_CHECK(postback.find(d.Got) != std::string::npos);
    FUZZ_CHECK(d.Count >= 1);
    FUZZ_CHECK(!KindWord(d.Kind).empty() && !d.Text.empty());
    // A change of bytes names bytes that differ.
    const bool whole = d.Kind == TDifferenceKind::Reordered || d.Kind == TDifferenceKind::CmdMissing ||
                       d.Kind == TDifferenceKind::Missing || d.Kind == TDifferenceKind::Added;
    FUZZ_CHECK(whole || d.Sent != d.Got);
  }
  // The exact forms are exact whatever the body.
  FUZZ_CHECK(FindDifferences(notification, cmd + "&" + notification).Exact);
  FUZZ_CHECK(FindDifferences(notification, notification + "&" + cmd).Exact);
}

// The matching table agrees with the comparison, and the log line and the
// record line are built from its verdict.
void CheckVerdictAndRecord(const TComparison& c, const std::string& notification, const std::string& postback) {
  TMatchTable table;
  table.Note(notification, "2026-12-26T00:00:00.000Z", "VERIFIED", TClock::time_point{});
  const TPostbackVerdict v = table.Match(postback, TClock::time_point{});
  if (c.Exact) FUZZ_CHECK(v.MatchedBy == TMatchedBy::ExactBytes && v.Verified);
  if (!c.Exact) FUZZ_CHECK(!v.Verified && v.MatchedBy != TMatchedBy::ExactBytes);
  if (v.Of) FUZZ_CHECK(SameDifferences(v.Comparison, c));
  const std::string line = PostbackLogLine(v, std::chrono::milliseconds{1});
  FUZZ_CHECK(line.starts_with("Postback "));

  merrowin::records::TPostbackFields x;
  x.Peer = "127.0.0.1:1";
  x.Target = "/cgi-bin/webscr";
  x.Body = postback;
  x.Exact = c.Exact;
  x.Answer = std::string(AnswerWord(v.Verified));
  for (const TDifference& d : c.Differences) {
    x.Differences.push_back({std::string(KindWord(d.Kind)), d.Parameter, d.Offset, d.Sent, d.Got, d.Text});
  }
  const merrowin::records::TRecord rec = merrowin::records::MakePostbackRecord(x);
  FUZZ_CHECK(!rec.Line.empty() && rec.Line.find('\n') == rec.Line.size() - 1);
  FUZZ_CHECK(nlohmann::ordered_json::parse(rec.Line) == rec.Json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  merrowin::fuzz::TCursor cursor(data, size);
  // Flags: bits 0-1 how the postback is made from the second part (as it
  // is, "cmd=..." put before it, put after it, or the notification itself
  // with "cmd=..." before it and the part after it); bit 2 puts a UTF-8
  // charset in front of the notification. The word is where the input
  // splits into the notification and the second part.
  const std::uint8_t flags = cursor.Byte();
  const std::uint16_t split = cursor.Word();
  const std::string_view rest = cursor.Rest();
  const std::size_t at = rest.empty() ? 0 : split % (rest.size() + 1);
  std::string notification = std::string((flags & 4) != 0 ? "charset=UTF-8&" : "") + std::string(rest.substr(0, at));
  const std::string part(rest.substr(at));
  const std::string cmd(kCmdField);
  std::string postback;
  switch (flags & 3) {
    case 0:
      postback = part;
      break;
    case 1:
      postback = cmd + "&" + part;
      break;
    case 2:
      postback = part + "&" + cmd;
      break;
    default:
      postback = cmd + "&" + notification + part;
      break;
  }

  const TComparison c = FindDifferences(notification, postback);
  CheckComparison(c, notification, postback, cmd);
  CheckVerdictAndRecord(c, notification, postback);
  return 0;
}
