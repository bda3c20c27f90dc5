// `merrowin check URL`: plays the service on both sides of a merchant's
// listener. Starts the postback endpoint, sends each planned notification
// (CheckPlan.h) to URL as the service sends one, waits for the reply and
// the postback, and writes one judged line per send (CheckReport.h). The
// thin shell around the pure parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "check/CheckPlan.h"
#include "check/Limits.h"
#include "relay/Exchange.h"
#include "relay/RelayUrl.h"

namespace merrowin::check {

struct TCheckJob {
  relay::TRelayUrl To;                 // the listener under test
  std::filesystem::path File;          // --from; ignored with Samples
  bool Samples = true;                 // the shipped samples (the default)
  std::vector<std::size_t> Picks;      // --pick: numbers from 1 in file order; empty: all
  std::optional<std::string> TxnType;  // --txn-type
  std::string PostbackUrl{kDefaultPostbackUrl};
  bool AnswerVerified = true;  // --answer: what an exact postback gets
  std::chrono::milliseconds Wait = kDefaultWait;
  relay::TExchangeSettings Exchange;  // --ca-file: trusted roots for an https URL
  bool Json = false;
};

// The notifications a job checks: the file's (or the samples') records in
// file order, kept by the picks and the txn_type. Fails with the line for
// standard error (no samples, an unreadable file); notes skipped lines on
// `err`.
common::TResult<std::vector<TCheckNotification>> LoadNotifications(const TCheckJob& job, std::ostream& err,
                                                                   std::string_view program);

// Runs the job: 0 when every check passed, 1 when one failed, 2 when it
// could not run (the file, no notification selected, the endpoint).
int RunCheck(const TCheckJob& job, std::ostream& out, std::ostream& err, std::string_view program);

}  // namespace merrowin::check
