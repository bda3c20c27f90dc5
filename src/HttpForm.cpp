#include "HttpForm.h"

#include <utility>

#include "validation/Cookies.h"
#include <vector>

namespace merrowin {

namespace {
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kValidateSuffix = "&cmd=_notify-validate";
constexpr const char* kPostErrorPrefix = "Error encountered during POST: ";
}  // namespace

std::string ValidationText(const std::string& notificationText) {
  return notificationText + kValidateSuffix;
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
  StopListener();
  http1.reset();
  OpenSSL.reset();
}

void TForm1::StopListener() {
  if (IdHTTPServer1) IdHTTPServer1->SetActive(false);
}

void TForm1::IdHTTPServer1CommandGet(listener::TIdContext& /*AContext*/,
                                     listener::TIdHTTPRequestInfo& ARequestInfo,
                                     listener::TIdHTTPResponseInfo& /*AResponseInfo*/) {
  const std::string& notification = ARequestInfo.NotificationText;
  shell_.AppendLogLine("Notification:");
  shell_.AppendLogLine(notification);
  shell_.AppendLogLine("Answer:");
  std::vector<std::string> params;

  std::string error;
  try {
    params.push_back(ValidationText(notification));
    shell_.AppendLogLine(params.front());

    // Each call gets a client of its own, configured like http1 and sharing
    // its cookie store, so a slow validation never holds up another one.
    validation::TIdSSLIOHandlerSocketOpenSSL handler;
    handler.SSLOptions = OpenSSL->SSLOptions;
    validation::TIdHTTP client(http1->Cookies(), http1->Limits());
    client.Request = http1->Request;
    client.HandleRedirects = http1->HandleRedirects;
    client.AllowCookies = http1->AllowCookies;
    client.ConnectTimeout = http1->ConnectTimeout;

    client.Request.ContentType = kFormContentType;
    client.SetReadTimeout(0);
    client.SetIOHandler(&handler);
    std::string answer = client.Post(settings_.Endpoint, params);
    shell_.AppendLogLine(std::move(answer));
  } catch (const std::exception& e) {
    error = std::string(kPostErrorPrefix) + e.what();
  } catch (...) {
    error = std::string(kPostErrorPrefix) + "Unknown failure.";
  }
  if (!error.empty()) shell_.ShowMessageBox(std::move(error));
}

}  // namespace merrowin
