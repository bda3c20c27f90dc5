/*
 * Turns a notification or a postback into one record line and appends it to the record file when
 * there is one. Fields fills in the request's side of the exchange, and Record then makes the line
 * against the resend index that the constructor seeded.
 */
#include "form/NotificationRecorder.h"

#include <sys/stat.h>

#include <utility>

namespace merrowin {

TNotificationRecorder::TNotificationRecorder(const std::string& recordPath, std::string endpoint)
    : endpoint_(std::move(endpoint)) {
  // file_ stays null here, which Record and RecordPostback test before appending.
  if (recordPath.empty()) return;
  auto opened = records::TRecordAppender::Open(recordPath);
  if (!opened) throw EFOpenError(opened.Error());
  file_ = std::move(opened).Value();
  // Once, before the listener starts: later records of this run go to the
  // index as they are made. Only a regular file holds earlier records (a
  // pipe or a device such as /dev/full would never end).
  struct stat st {};
  // If stat itself fails, seeding is still tried and its own error decides.
  if (::stat(recordPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  if (const auto seeded = index_.SeedFromFile(recordPath); !seeded)
    throw EFOpenError("Could not read the record file " + recordPath + ". " + seeded.Error() + ".");
}

std::chrono::system_clock::time_point TNotificationRecorder::ReceivedAt(const listener::TIdContext& context) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto since =
      context.AcceptedAt == steady_clock::time_point{} ? steady_clock::duration{} : now - context.AcceptedAt;
  // Steady time has no calendar meaning, so only the elapsed part is carried over: accepted 3 s
  // ago at 12:00:05 gives 12:00:02.
  return system_clock::now() - duration_cast<system_clock::duration>(since);
}

records::TRecordFields TNotificationRecorder::Fields(const listener::TIdContext& context,
                                                     const listener::TIdHTTPRequestInfo& request) const {
  records::TRecordFields x;
  x.Received = ReceivedAt(context);
  x.Peer = records::FormatPeer(context.PeerIP, context.PeerPort);
  const std::string& line = request.RawHTTPCommand;
  // "get /a HTTP/1.1" gives "get"; with no space, find returns npos and the whole line is taken.
  x.Method = line.substr(0, line.find(' '));
  x.Target = request.Target;
  x.Version = request.Version;
  x.Headers = request.RawHeaders;
  x.Body = request.NotificationText;
  x.Endpoint = endpoint_;
  return x;
}

TNotificationRecorder::TWritten TNotificationRecorder::Record(const records::TRecordFields& exchange) {
  TWritten out;
  // Made before the append, so a failed write does not undo the index entry.
  out.Line = records::MakeRecord(exchange, &index_).Line;
  if (file_) out.Report = file_->Append(out.Line).Report;
  return out;
}

TNotificationRecorder::TWritten TNotificationRecorder::RecordPostback(const records::TPostbackFields& postback) {
  TWritten out;
  out.Line = records::MakePostbackRecord(postback).Line;
  // Without a file, Report stays empty.
  if (file_) out.Report = file_->Append(out.Line).Report;
  return out;
}

}  // namespace merrowin
