#include "form/HttpForm.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "form/NotificationRecorder.h"
#include "net/TlsTrust.h"
#include "postback/Answer.h"
#include "records/Record.h"
#include "records/RecordTime.h"
#include "relay/ForwardRequest.h"
#include "relay/Outcome.h"
#include "validation/Cookies.h"
#include "validation/HttpRequest.h"

namespace merrowin {

namespace {
constexpr const char* kValidateSuffix = "&cmd=_notify-validate";
// What a forward skipped for its own mark says, after "Forwarded: " in the
// log line and as the record's forward error.
constexpr const char* kSkippedOwnMark = "skipped: it came from this Merrowin";

// This run's Via token: "merrowin-" and 16 hex digits, so that two
// Merrowins forwarding to each other tell their marks apart.
std::string MakeViaToken() {
  std::random_device random;
  std::string token = "merrowin-";
  for (int i = 0; i < 2; ++i) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
    token += hex;
  }
  return token;
}

// The validation text as it was posted: the body rule's form of the one
// parameter (bytes 0x00 to 0x20 removed from its ends), made in place. The
// log keeps the text as built.
std::string PostedText(std::vector<std::string>& params) {
  std::string joined;
  const std::string_view posted = validation::FormBodyView(params, joined);
  std::string& text = params.front();
  if (!joined.empty()) return std::string(posted);  // never for the one parameter
  const auto from = static_cast<std::size_t>(posted.data() - text.data());
  text.resize(from + posted.size());
  text.erase(0, from);
  return std::move(text);
}
}  // namespace

validation::TClientLimits ForwardLimits(validation::TClientLimits limits, std::chrono::milliseconds requestDeadline,
                                        std::chrono::milliseconds elapsed) {
  const std::chrono::milliseconds left = std::max(requestDeadline - elapsed, std::chrono::milliseconds{0});
  limits.ConnectTimeout = std::min(limits.ConnectTimeout, left);
  limits.ReadWait = std::min(limits.ReadWait, left);
  limits.ExchangeDeadline = std::min(limits.ExchangeDeadline, left);
  return limits;
}

std::string ValidationText(const std::string& notificationText) {
  // Built in a buffer of its own size: a body may be a megabyte.
  const std::string_view suffix = kValidateSuffix;
  std::string text;
  text.reserve(notificationText.size() + suffix.size());
  text.append(notificationText).append(suffix);
  return text;
}

TForm1::TForm1(TFormSink& shell, TForm1Settings settings) : shell_(shell), settings_(std::move(settings)) {
  // Before anything listens: a record file that cannot be opened stops the
  // start.
  if (Records() || settings_.RecordLinesForSink)
    recorder_ = std::make_unique<TNotificationRecorder>(settings_.RecordPath, settings_.Endpoint);
  IdHTTPServer1 = std::make_unique<listener::TIdHTTPServer>();
  IdHTTPServer1->DefaultPort = settings_.Port;
  IdHTTPServer1->Limits = settings_.ListenerLimits;
  IdHTTPServer1->OnCommandGet = [this](listener::TIdContext& c, listener::TIdHTTPRequestInfo& rq,
                                       listener::TIdHTTPResponseInfo& rs) { IdHTTPServer1CommandGet(c, rq, rs); };

  // One cookie store for the run, shared by every validation client.
  http1 = std::make_unique<validation::TIdHTTP>(std::make_shared<validation::TCookieStore>(), settings_.ClientLimits);
  OpenSSL = std::make_unique<validation::TIdSSLIOHandlerSocketOpenSSL>();
  OpenSSL->SSLOptions.CAFile = settings_.CAFile;
  http1->SetIOHandler(OpenSSL.get());

  // The forward is bounded like the validation and trusts the same roots.
  if (!settings_.ForwardTo.empty()) {
    auto url = relay::ParseRelayUrl(settings_.ForwardTo);
    if (!url) throw std::invalid_argument("invalid forward URL '" + settings_.ForwardTo + "': " + url.Error());
    forwardTo_ = std::move(*url);
    forwardSettings_.Limits = settings_.ClientLimits;
    forwardSettings_.Trust = OpenSSL->Trust();
    viaToken_ = MakeViaToken();
  }

  // The postback endpoint, beside the listener, with the same bounds.
  if (!settings_.PostbackUrl.empty()) {
    postback::TPostbackEndpointSettings endpoint;
    endpoint.Url = settings_.PostbackUrl;
    endpoint.CertFile = settings_.PostbackCert;
    endpoint.KeyFile = settings_.PostbackKey;
    endpoint.Limits = settings_.ListenerLimits;
    auto started = postback::TPostbackEndpoint::Start(std::move(endpoint),
                                                      [this](const postback::TPostback& p) { OnPostback(p); });
    if (!started) throw EPostbackEndpointError(started.Error());
    postback_ = std::move(*started);
  }

  // Every setting is in place: only now does the listener start.
  IdHTTPServer1->SetActive(true);
}

TForm1::~TForm1() {
  // Only a failing lock or join inside the listener's stop can throw; let out
  // of a destructor it would end the program through std::terminate, and at
  // this point there is nobody left to tell.
  try {
    StopListener();
  } catch (...) {
  }
  http1.reset();
  OpenSSL.reset();
}

void TForm1::StopListener() {
  if (IdHTTPServer1) IdHTTPServer1->SetActive(false);
  if (postback_) postback_->Stop();
}

void TForm1::OpenBlock(const TBlockKey& key) {
  const std::lock_guard lock(blocksMutex_);
  ++openBlocks_[key].Open;
}

void TForm1::CloseBlock(const TBlockKey& key) {
  std::vector<std::function<void()>> held;
  {
    const std::lock_guard lock(blocksMutex_);
    const auto it = openBlocks_.find(key);
    if (it == openBlocks_.end()) return;
    if (--it->second.Open > 0) return;
    held = std::move(it->second.Held);
    openBlocks_.erase(it);
  }
  for (const auto& emit : held) emit();
}

void TForm1::OnPostback(const postback::TPostback& p) {
  const postback::TPostbackVerdict& v = p.Verdict;
  const auto since = v.Of ? std::chrono::duration_cast<std::chrono::milliseconds>(p.ReceivedAt - v.Of->NotedAt)
                          : std::chrono::milliseconds{0};
  std::string line = postback::PostbackLogLine(v, since);
  // Asked once, as for a notification: the record is made for the sink,
  // even without a record option, while it wants record lines (the
  // notifications window's rows take their verdicts from it).
  const bool toSink = settings_.RecordLinesForSink && shell_.WantsRecordLines();
  const bool recording = Records() || toSink;
  records::TPostbackFields fields;
  if (recording) {
    fields.Received = p.Received;
    fields.Peer = p.Peer;
    fields.Target = p.Target;
    fields.Body = p.Body;
    if (v.Of) fields.Of = records::TPostbackOf{v.Of->Received, v.Of->IpnTrackId, v.Of->TxnId};
    fields.Exact = v.Comparison.Exact;
    for (const postback::TDifference& d : v.Comparison.Differences) {
      fields.Differences.push_back(
          {std::string(postback::KindWord(d.Kind)), d.Parameter, d.Offset, d.Sent, d.Got, d.Text});
    }
    fields.Answer = std::string(postback::AnswerWord(v.Verified));
  }
  auto emit = [this, line = std::move(line), fields = std::move(fields), recording, toSink]() mutable {
    if (!settings_.Json) shell_.AppendLogLine(std::move(line));
    if (!recording) return;
    HandOverRecord(recorder_->RecordPostback(fields), toSink);
  };
  if (v.Of) {
    const TBlockKey key{v.Of->Received, std::hash<std::string_view>{}(v.Of->Body)};
    const std::lock_guard lock(blocksMutex_);
    if (const auto it = openBlocks_.find(key); it != openBlocks_.end()) {
      it->second.Held.emplace_back(std::move(emit));
      return;
    }
  }
  emit();
}

relay::TExchangeOutcome TForm1::Forward(const listener::TIdContext& context,
                                        const listener::TIdHTTPRequestInfo& request) {
  // A request this Merrowin sent on came back (a forward URL that leads
  // here by another name): sending it on again would go round without end.
  if (relay::CarriesVia(request.RawHeaders, viaToken_)) {
    relay::TExchangeOutcome skipped;
    skipped.Error = kSkippedOwnMark;
    if (!settings_.Json) shell_.AppendLogLine(std::string("Forwarded: ") + kSkippedOwnMark);
    return skipped;
  }
  const relay::TReceivedRequest received{request.Command, request.RawHeaders, request.NotificationText, context.PeerIP};
  // The sender waits for the forward too: it gets what is left of the
  // request's whole bound, counted from the accept.
  relay::TExchangeSettings bounded = forwardSettings_;
  if (context.AcceptedAt != std::chrono::steady_clock::time_point{}) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - context.AcceptedAt);
    bounded.Limits = ForwardLimits(bounded.Limits, settings_.ListenerLimits.RequestDeadline, elapsed);
  }
  relay::TExchangeOutcome outcome =
      relay::Exchange(*forwardTo_, relay::BuildForwardRequest(received, *forwardTo_, viaToken_), bounded);
  // With --json the record holds the outcome instead.
  if (!settings_.Json) shell_.AppendLogLine(relay::ForwardLogLine(outcome));
  return outcome;
}

void TForm1::IdHTTPServer1CommandGet(listener::TIdContext& AContext, listener::TIdHTTPRequestInfo& ARequestInfo,
                                     listener::TIdHTTPResponseInfo& /*AResponseInfo*/) {
  // With --json the records take the place of the five lines.
  const auto log = [this](std::string line) {
    if (!settings_.Json) shell_.AppendLogLine(std::move(line));
  };
  // Asked once, so one notification is recorded for the sink whole or not
  // at all.
  const bool toSink = settings_.RecordLinesForSink && shell_.WantsRecordLines();
  const bool recording = Records() || toSink;
  // The validation text is built once. Unless a record or a forward still
  // needs the request's body, the notification's own bytes then go on to
  // its log line (the request's text is empty from there on).
  std::vector<std::string> params;
  params.push_back(ValidationText(ARequestInfo.NotificationText));
  log("Notification:");
  if (recording || forwardTo_)
    log(ARequestInfo.NotificationText);
  else
    log(std::move(ARequestInfo.NotificationText));
  log("Answer:");

  std::string error;
  std::optional<std::string> answerKept;
  const auto validationStart = std::chrono::steady_clock::now();
  try {
    log(params.front());

    // Each call gets a client and TLS handler of its own, configured like
    // http1 and OpenSSL and sharing their cookie store and trust, so a slow
    // validation never holds up another one.
    validation::TIdHTTP client;
    client.CopySettingsFrom(*http1);
    client.Request.ContentType = validation::kFormContentType;
    std::string answer = client.Post(settings_.Endpoint, params);
    if (recording || postback_) answerKept = answer;
    log(std::move(answer));
  } catch (const std::bad_alloc&) {
    throw;  // this notification fails as a whole: the listener sends its failure reply
  } catch (const std::exception& e) {
    error = std::string(records::kValidationErrorPrefix) + e.what();
  } catch (...) {
    error = std::string(records::kValidationErrorPrefix) + "Unknown failure.";
  }
  const auto validationTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - validationStart);
  // The forward comes before the box, so that it never waits for the user.
  std::optional<relay::TExchangeOutcome> forwarded;
  // With --postback, what is forwarded is noted just before, so that its
  // postback can be matched; its postback's lines wait for this block's end.
  TExchangeTimes times{validationTime, std::nullopt};
  const std::optional<TBlockKey> block = NoteForPostback(AContext, ARequestInfo, answerKept, times);
  if (forwardTo_) forwarded = Forward(AContext, ARequestInfo);
  if (recording) {
    HandOverRecord(RecordExchange(AContext, ARequestInfo, PostedText(params), std::move(answerKept), error, times,
                                  forwarded),
                   toSink);
  }
  if (block) CloseBlock(*block);
  if (!error.empty()) shell_.ShowMessageBox(std::move(error));
}

std::optional<TForm1::TBlockKey> TForm1::NoteForPostback(const listener::TIdContext& context,
                                                         const listener::TIdHTTPRequestInfo& request,
                                                         const std::optional<std::string>& answer,
                                                         TExchangeTimes& times) {
  if (!forwardTo_ || !postback_ || relay::CarriesVia(request.RawHeaders, viaToken_)) return std::nullopt;
  times.Received = TNotificationRecorder::ReceivedAt(context);
  std::string received = records::Rfc3339Utc(*times.Received);
  TBlockKey block{received, std::hash<std::string_view>{}(request.NotificationText)};
  OpenBlock(block);
  postback_->Note(request.NotificationText, std::move(received), answer);
  return block;
}

TNotificationRecorder::TWritten TForm1::RecordExchange(const listener::TIdContext& context,
                                                       const listener::TIdHTTPRequestInfo& request,
                                                       std::string validationText, std::optional<std::string> answer,
                                                       const std::string& error, const TExchangeTimes& times,
                                                       const std::optional<relay::TExchangeOutcome>& forwarded) {
  records::TRecordFields x = recorder_->Fields(context, request);
  if (times.Received) x.Received = *times.Received;  // the time its postback's record names
  x.ValidationText = std::move(validationText);
  x.Answer = std::move(answer);
  if (!error.empty()) x.Error = error;
  x.ValidationTime = times.Validation;
  if (forwarded) x.Forward = relay::ForwardFields(settings_.ForwardTo, *forwarded);
  return recorder_->Record(x);
}

void TForm1::HandOverRecord(TNotificationRecorder::TWritten written, bool toSink) {
  written.Line.pop_back();  // each gets its line end where it is written
  // Before the box: the window's row shows the failure while the box is open.
  if (toSink && settings_.Json) {
    shell_.AppendRecordLine(written.Line);
  } else if (toSink) {
    shell_.AppendRecordLine(std::move(written.Line));
  }
  if (settings_.Json) shell_.AppendLogLine(std::move(written.Line));
  // Once per episode of failed writes; the listener goes on.
  if (!written.Report.empty()) shell_.ShowMessageBox(std::move(written.Report));
}

}  // namespace merrowin
