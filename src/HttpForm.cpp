#include "HttpForm.h"

#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "validation/Cookies.h"
#include "validation/HttpRequest.h"

namespace merrowin {

namespace {
constexpr const char* kValidateSuffix = "&cmd=_notify-validate";
constexpr const char* kPostErrorPrefix = "Error encountered during POST: ";
}  // namespace

std::string ValidationText(const std::string& notificationText) {
  // Built in a buffer of its own size: a body may be a megabyte.
  const std::string_view suffix = kValidateSuffix;
  std::string text;
  text.reserve(notificationText.size() + suffix.size());
  text.append(notificationText).append(suffix);
  return text;
}

TForm1::TForm1(app::THandOverQueue& shell, TForm1Settings settings)
    : shell_(shell), settings_(std::move(settings)) {
  IdHTTPServer1 = std::make_unique<listener::TIdHTTPServer>();
  IdHTTPServer1->DefaultPort = settings_.Port;
  IdHTTPServer1->Limits = settings_.ListenerLimits;
  IdHTTPServer1->OnCommandGet = [this](listener::TIdContext& c, listener::TIdHTTPRequestInfo& rq,
                                       listener::TIdHTTPResponseInfo& rs) {
    IdHTTPServer1CommandGet(c, rq, rs);
  };

  // One cookie store for the run, shared by every validation client.
  http1 = std::make_unique<validation::TIdHTTP>(std::make_shared<validation::TCookieStore>(),
                                                settings_.ClientLimits);
  OpenSSL = std::make_unique<validation::TIdSSLIOHandlerSocketOpenSSL>();
  OpenSSL->SSLOptions.CAFile = settings_.CAFile;
  http1->SetIOHandler(OpenSSL.get());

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
}

void TForm1::IdHTTPServer1CommandGet(listener::TIdContext& /*AContext*/,
                                     listener::TIdHTTPRequestInfo& ARequestInfo,
                                     listener::TIdHTTPResponseInfo& /*AResponseInfo*/) {
  // The validation text is built once; the notification's own bytes then
  // go on to its log line (the request's text is empty from there on).
  std::vector<std::string> params;
  params.push_back(ValidationText(ARequestInfo.NotificationText));
  shell_.AppendLogLine("Notification:");
  shell_.AppendLogLine(std::move(ARequestInfo.NotificationText));
  shell_.AppendLogLine("Answer:");

  std::string error;
  try {
    shell_.AppendLogLine(params.front());

    // Each call gets a client and TLS handler of its own, configured like
    // http1 and OpenSSL and sharing their cookie store and trust, so a slow
    // validation never holds up another one. Its ReadTimeout is http1's 0:
    // only the client's limits bound the waits.
    validation::TIdHTTP client;
    client.CopySettingsFrom(*http1);
    client.Request.ContentType = validation::kFormContentType;
    std::string answer = client.Post(settings_.Endpoint, params);
    shell_.AppendLogLine(std::move(answer));
  } catch (const std::bad_alloc&) {
    throw;  // this notification fails as a whole: the listener sends its failure reply
  } catch (const std::exception& e) {
    error = std::string(kPostErrorPrefix) + e.what();
  } catch (...) {
    error = std::string(kPostErrorPrefix) + "Unknown failure.";
  }
  if (!error.empty()) shell_.ShowMessageBox(std::move(error));
}

}  // namespace merrowin
