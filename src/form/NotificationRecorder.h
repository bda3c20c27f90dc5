// The notification records of a run: each one appended to the record file
// (--record) and handed to standard output (--json), with resend detection
// over this run and what the file held at start.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "listener/IdHTTPServer.h"
#include "records/PostbackRecord.h"
#include "records/Record.h"
#include "records/RecordAppender.h"
#include "records/ResendIndex.h"

namespace merrowin {

// The record file cannot be opened or read at start: the start fails.
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TNotificationRecorder {
 public:
  // With a path: opens the file for appending (creating it, mode 0600) and
  // seeds the resend index from it, or throws EFOpenError. Without one the
  // index starts empty. `endpoint` is the validation endpoint, for the hints.
  TNotificationRecorder(const std::string& recordPath, std::string endpoint);

  // The request's side of the exchange: when it arrived, from where, and
  // the request as received (its method as sent, not upper-cased).
  records::TRecordFields Fields(const listener::TIdContext& context, const listener::TIdHTTPRequestInfo& request) const;

  // When the request arrived, on the wall clock: its accept (now, for a
  // context that has none). The record's `received`.
  static std::chrono::system_clock::time_point ReceivedAt(const listener::TIdContext& context);

  struct TWritten {
    std::string Line;    // the record's JSON and its line feed
    std::string Report;  // a failed write after a written one (or the run's first), said once; else empty
  };
  // Makes the record (noting it in the resend index) and appends it to the
  // file, when there is one, in one write. Any thread.
  TWritten Record(const records::TRecordFields& exchange);
  // A postback's record line, appended the same way (never in the resend
  // index). Any thread.
  TWritten RecordPostback(const records::TPostbackFields& postback);

  // The record file, or nothing without --record: its start warning,
  // reopening (SIGUSR1) and the count of records it could not take.
  records::TRecordAppender* File() const { return file_.get(); }

 private:
  const std::string endpoint_;
  std::unique_ptr<records::TRecordAppender> file_;
  records::TResendIndex index_;
};

}  // namespace merrowin
