/*
 * Runs a check job from its records to its exit code. LoadNotifications reads and filters the
 * records, PlanChecks turns them into sends, and RunCheck carries these out one at a time: note,
 * begin, exchange, end, then judge and print. TInflight is the state that loop shares with the
 * endpoint's threads. It has room for a single send, so sends must not overlap.
 */
#include "check/Check.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "check/CheckReport.h"
#include "postback/Endpoint.h"
#include "records/RecordFile.h"
#include "relay/ReplayRecords.h"
#include "relay/Samples.h"

namespace merrowin::check {
namespace {

using TSteady = std::chrono::steady_clock;

// The send in flight and the postback that came for it. The endpoint's
// connection threads hand postbacks in; the runner waits for them.
class TInflight {
 public:
  void Begin(std::string token, TSteady::time_point start) {
    const std::lock_guard lock(mutex_);
    token_ = std::move(token);
    start_ = start;
    // Offer drops postbacks while seen_ holds one, so the previous send's result has to go before
    // this send can get its own.
    seen_.reset();
    active_ = true;
  }
  // A postback of this send (matched to its noted token), or one matching
  // no notification while it is in flight; one of an earlier send (late)
  // changes nothing.
  void Offer(const postback::TPostback& p) {
    const std::lock_guard lock(mutex_);
    // The first postback taken stands; a second one for the same send doesn't overwrite it.
    if (!active_ || seen_) return;
    const auto& v = p.Verdict;
    const bool ours = v.Of && v.Of->Received == token_;
    // While "check #3" is in flight, a postback matched to "check #2" stops here. One that matched
    // nothing goes on and is recorded with Matched false.
    if (!ours && v.MatchedBy != postback::TMatchedBy::None) return;
    TPostbackSeen s;
    s.Matched = ours;
    s.Exact = v.Comparison.Exact && ours;
    s.Differences = v.Comparison.Differences;
    s.Verified = v.Verified;
    s.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.ReceivedAt - start_);
    seen_ = std::move(s);
    cv_.notify_all();
  }
  // Waits until a postback came or `until`; ends the send.
  std::optional<TPostbackSeen> End(TSteady::time_point until) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before any waiting, so a postback that came during the exchange is
    // returned at once, even when `until` has already passed. It also keeps a spurious wake-up
    // from ending the wait.
    cv_.wait_until(lock, until, [this] { return seen_.has_value(); });
    // Still under the lock, so no postback can be recorded between the end of the wait and the
    // copy returned.
    active_ = false;
    return seen_;
  }

 private:
  // Guards active_, token_, start_ and seen_, which the runner and the connection threads both
  // touch.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool active_ = false;
  std::string token_;
  TSteady::time_point start_;
  std::optional<TPostbackSeen> seen_;
};

// Fits an exchange into the wait: a shorter connect timeout is kept, the two other limits are
// replaced. With a wait of 10 s, a connect timeout of 3 s stays and one of 30 s becomes 10 s.
relay::TExchangeSettings BoundedBy(relay::TExchangeSettings s, std::chrono::milliseconds wait) {
  s.Limits.ConnectTimeout = std::min(s.Limits.ConnectTimeout, wait);
  s.Limits.ReadWait = wait;
  s.Limits.ExchangeDeadline = wait;
  return s;
}

}  // namespace

common::TResult<std::vector<TCheckNotification>> LoadNotifications(const TCheckJob& job, std::ostream& err,
                                                                   std::string_view program) {
  std::filesystem::path file = job.File;
  if (job.Samples) {
    const auto found = relay::FindSamples();
    if (!found) return common::Fail(std::string(program) + ": cannot find samples.jsonl");
    file = *found;
  }
  auto reader = records::TRecordFileReader::Open(file, relay::ReplayWants());
  if (!reader) return common::Fail(std::string(program) + ": cannot read '" + file.string() + "': " + reader.Error());
  relay::TSelection selection;
  selection.Picks = job.Picks;
  const auto last = relay::LastSelectable(selection);
  std::vector<TCheckNotification> set;
  std::size_t skipped = 0;
  // Stops at the last line the picks can reach: when `last` is 5, nothing after the fifth numbered
  // line is read, so trouble further down is not reported.
  while (!last || reader->LinesNumbered() < *last) {
    const auto line = reader->Next();
    if (!line) break;
    const auto record = relay::ReplayRecordOf(*line);
    if (!record) {
      ++skipped;
      continue;
    }
    // Picks are applied before the txn_type filter, so their numbers count records of the file,
    // not those the filter leaves.
    if (!relay::Selects(selection, *record)) continue;
    TCheckNotification n = ReadNotification(record->Body, record->Target);
    // Compares optionals, so a notification without a txn_type is dropped too once a type is asked
    // for.
    if (job.TxnType && n.TxnType != job.TxnType) continue;
    set.push_back(std::move(n));
  }
  // The loop ends the same way at the end of the file and on a read error. An error fails the
  // whole load, and the records gathered so far are discarded.
  if (!reader->ReadError().empty())
    return common::Fail(std::string(program) + ": cannot read '" + file.string() + "': " + reader->ReadError());
  if (const std::string note = records::SkippedLinesNote(file.string(), reader->BadLines() + skipped); !note.empty())
    err << note << "\n";
  return set;
}

int RunCheck(const TCheckJob& job, std::ostream& out, std::ostream& err, std::string_view program) {
  auto set = LoadNotifications(job, err, program);
  if (!set) {
    err << set.Error() << "\n";
    return 2;
  }
  if (set->empty()) {
    err << program << ": no notifications matched\n";
    return 2;
  }
  const TPlan plan = PlanChecks(*set);

  // Declared before the endpoint, whose callback holds a reference to it, so that it is destroyed
  // after the endpoint on every return path.
  TInflight inflight;
  postback::TPostbackEndpointSettings settings;
  settings.Url = job.PostbackUrl;
  auto endpoint = postback::TPostbackEndpoint::Start(std::move(settings),
                                                     [&inflight](const postback::TPostback& p) { inflight.Offer(p); });
  if (!endpoint) {
    err << program << ": cannot start the postback endpoint: " << endpoint.Error() << "\n";
    return 2;
  }
  // Before anything is sent: where the listener must post back.
  out << (job.Json ? ReadyJson((*endpoint)->Url(), (*endpoint)->CaFile())
                   : ReadyLine((*endpoint)->Url(), (*endpoint)->CaFile()))
      << "\n"
      << std::flush;
  for (const std::string& note : plan.Skipped) err << program << ": " << note << "\n";

  const relay::TExchangeSettings exchange = BoundedBy(job.Exchange, job.Wait);
  const std::string answer = job.AnswerVerified ? "VERIFIED" : "INVALID";
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t number = 0;
  for (const TPlannedSend& send : plan.Sends) {
    // Each send noted under a token of its own, so that its postback is told
    // from a late one of an earlier send of the same bytes.
    const std::string token = "check #" + std::to_string(++number);
    (*endpoint)->Note(send.N.Body, token, send.ForceInvalid ? std::string("INVALID") : answer);
    const std::string request = NotificationRequest(send.N, job.To);
    const auto start = TSteady::now();
    // Must come before the exchange: a listener may post back before it replies, and Offer ignores
    // postbacks while no send is active.
    inflight.Begin(token, start);
    TCheckResult result;
    result.Kind = send.Kind;
    result.TxnType = send.N.TxnType;
    result.TxnId = send.N.TxnId;
    result.Wait = job.Wait;
    result.Reply = relay::Exchange(job.To, request, exchange);
    // Reply and postback share one wait counted from `start`. With 10 s, a reply after 3 s leaves
    // 7 s for the postback.
    result.Postback = inflight.End(start + job.Wait);
    const TJudgement judgement = Judge(result);
    (judgement.Pass ? passed : failed) += 1;
    out << (job.Json ? CheckJson(result, judgement) : CheckLine(result, judgement)) << "\n" << std::flush;
  }
  (*endpoint)->Stop();
  out << (job.Json ? SummaryJson(passed, failed) : SummaryLine(passed, failed)) << "\n" << std::flush;
  return failed == 0 ? 0 : 1;
}

}  // namespace merrowin::check
