// The main window module's components and its one event handler. The window
// itself (the activity log `Memo1` on screen) belongs to the user-interface
// side; everything here is free of it and reaches the screen only through
// a TFormSink (the application's hand-over queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/Defaults.h"
#include "form/FormSink.h"
#include "form/NotificationRecorder.h"
#include "listener/IdHTTPServer.h"
#include "postback/Endpoint.h"
#include "relay/Exchange.h"
#include "relay/RelayUrl.h"
#include "validation/IdHTTP.h"

namespace merrowin {

// The postback endpoint cannot start; what() says why.
class EPostbackEndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the command line may change; the defaults are common/Defaults.h.
struct TForm1Settings {
  std::uint16_t Port = common::kDefaultPort;
  std::string Endpoint{common::kDefaultEndpoint};
  std::string CAFile;
  std::string ForwardTo;  // --forward-to; empty: no forward
  listener::TListenerLimits ListenerLimits{};
  validation::TClientLimits ClientLimits{};
  std::string RecordPath;  // each notification's record appended here; empty: none
  bool Json = false;       // the records go to the log instead of the five lines
  // The sink may want the record lines (TFormSink::WantsRecordLines): the
  // window mode's notifications window. Without a record option too, each
  // notification's record (and each postback's) is then made for the sink
  // alone.
  bool RecordLinesForSink = false;
  // --postback: the endpoint's URL (empty: none), and the merchant's own
  // certificate and key for https (both or neither).
  std::string PostbackUrl;
  std::string PostbackCert;
  std::string PostbackKey;
};

class TForm1 {
 public:
  // Creates the components with `settings` and starts the
  // listener once all of them are in place. Throws the listener's start
  // failure, the record file's (EFOpenError) or the postback endpoint's
  // (EPostbackEndpointError); nothing keeps listening then.
  TForm1(TFormSink& shell, TForm1Settings settings);
  // Stops the listener (waiting for every running handler) before the
  // validation client and its TLS handler go. Never throws.
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Closing: stops accepting, ends open connections and returns once no
  // handler runs any more (the postback endpoint's too).
  void StopListener();

  // With --postback: the endpoint, for its URL and authority file.
  const postback::TPostbackEndpoint* Postback() const { return postback_.get(); }

  // Components, in the order the form declares them.
  std::unique_ptr<listener::TIdHTTPServer> IdHTTPServer1;
  std::unique_ptr<validation::TIdHTTP> http1;
  std::unique_ptr<validation::TIdSSLIOHandlerSocketOpenSSL> OpenSSL;

  // OnCommandGet of IdHTTPServer1: logs the notification, asks the
  // validation endpoint about it and logs the answer; with --forward-to it
  // then sends the request on and logs how that went; with a record option
  // the notification's record is written once the answer or the error (and
  // the forward's outcome) is there, and handed to the sink too while it
  // wants record lines; a failed validation is reported in a
  // message box last, so that neither the forward nor the record waits for
  // the user, and the sender's reply comes after all of it. Runs on the
  // connection's thread.
  void IdHTTPServer1CommandGet(listener::TIdContext& AContext, listener::TIdHTTPRequestInfo& ARequestInfo,
                               listener::TIdHTTPResponseInfo& AResponseInfo);

  const std::string& Endpoint() const { return settings_.Endpoint; }
  // The records of the run, or nothing without --record, --json and
  // RecordLinesForSink.
  TNotificationRecorder* Recorder() const { return recorder_.get(); }

 private:
  // Sends the request on to the forward URL and logs the outcome.
  relay::TExchangeOutcome Forward(const listener::TIdContext& context, const listener::TIdHTTPRequestInfo& request);
  // How long the validation took, and (with --postback) the `received`
  // its postback's record names, for the notification's record to keep.
  struct TExchangeTimes {
    std::chrono::milliseconds Validation{0};
    std::optional<std::chrono::system_clock::time_point> Received;
  };
  // Makes the record and writes it to the file, when there is one.
  TNotificationRecorder::TWritten RecordExchange(const listener::TIdContext& context,
                                                 const listener::TIdHTTPRequestInfo& request,
                                                 std::string validationText, std::optional<std::string> answer,
                                                 const std::string& error, const TExchangeTimes& times,
                                                 const std::optional<relay::TExchangeOutcome>& forwarded);
  // The record's line (a notification's or a postback's) to the sink
  // (toSink) and, with --json, to the log; then a failed write's box.
  void HandOverRecord(TNotificationRecorder::TWritten written, bool toSink);
  // With --record or --json.
  bool Records() const { return !settings_.RecordPath.empty() || settings_.Json; }

  // A postback's log line and record, once its notification's block is
  // out: the ones that come while it is still open (the merchant's listener
  // posts back before it answers the forward) wait for it.
  using TBlockKey = std::pair<std::string, std::size_t>;  // the noted `received` and the body's hash
  struct TOpenBlock {
    int Open = 0;
    std::vector<std::function<void()>> Held;
  };
  // With --postback, just before the forward: makes the notification
  // matchable and opens its block; the block's key, or nothing when it is
  // not forwarded (its own mark) or there is no endpoint.
  std::optional<TBlockKey> NoteForPostback(const listener::TIdContext& context,
                                           const listener::TIdHTTPRequestInfo& request,
                                           const std::optional<std::string>& answer, TExchangeTimes& times);
  void OnPostback(const postback::TPostback& postback);
  void OpenBlock(const TBlockKey& key);
  void CloseBlock(const TBlockKey& key);

  TFormSink& shell_;
  TForm1Settings settings_;
  std::unique_ptr<TNotificationRecorder> recorder_;  // with --record, --json or RecordLinesForSink only
  std::mutex blocksMutex_;
  std::map<TBlockKey, TOpenBlock> openBlocks_;
  // After the recorder and the blocks: the endpoint's handlers use them, so it goes first.
  std::unique_ptr<postback::TPostbackEndpoint> postback_;  // with --postback only
  std::optional<relay::TRelayUrl> forwardTo_;
  relay::TExchangeSettings forwardSettings_;
  std::string viaToken_;  // marks what this run forwards; with --forward-to only
};

// The forward's bounds when `elapsed` of the request's whole bound
// (`requestDeadline`, from the accept) has gone: each of the client's bounds,
// cut to what is left (none once nothing is), so that the sender's wait
// stays within the request's bound.
validation::TClientLimits ForwardLimits(validation::TClientLimits limits, std::chrono::milliseconds requestDeadline,
                                        std::chrono::milliseconds elapsed);

// The validation text: the notification text followed directly by
// "&cmd=_notify-validate", with no test on the notification text.
std::string ValidationText(const std::string& notificationText);

}  // namespace merrowin
