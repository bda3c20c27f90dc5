#include "validation/IdHTTP.h"

#include <algorithm>

#include "validation/Cookies.h"
#include "validation/HttpRequest.h"
#include "validation/Messages.h"
#include "validation/ReplyReader.h"
#include "validation/TlsHandler.h"
#include "validation/Url.h"

namespace merrowin::validation {

// ---- the TLS handler -------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(std::shared_ptr<TTlsTrust> trust)
    : trust_(std::move(trust)), conn_(std::make_unique<TTlsConnection>()) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() = default;

void TIdSSLIOHandlerSocketOpenSSL::SetTrust(std::shared_ptr<TTlsTrust> trust) { trust_ = std::move(trust); }

std::shared_ptr<TTlsTrust> TIdSSLIOHandlerSocketOpenSSL::Trust() {
  if (!trust_) trust_ = TTlsTrust::ForCAFile(SSLOptions.CAFile);
  return trust_;
}

bool TIdSSLIOHandlerSocketOpenSSL::Connected() const { return conn_->IsOpen(); }
void TIdSSLIOHandlerSocketOpenSSL::Close() { conn_->Close(); }
TTlsConnection& TIdSSLIOHandlerSocketOpenSSL::Connection() { return *conn_; }

// ---- the client ------------------------------------------------------------

namespace {

// A configured time-out in ms (0: none of its own) within the client's bound.
std::chrono::milliseconds Bounded(int ms, std::chrono::milliseconds bound) {
  return ms > 0 ? std::min(std::chrono::milliseconds{ms}, bound) : bound;
}

}  // namespace

TIdHTTP::TIdHTTP(std::shared_ptr<TCookieStore> cookies, TClientLimits limits)
    : cookies_(std::move(cookies)), limits_(limits) {}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::SetReadTimeout(int ms) {
  readTimeout_ = ms;
  if (ioHandler_ != nullptr) ioHandler_->ReadTimeout = ms;
}

void TIdHTTP::SetIOHandler(TIdSSLIOHandlerSocketOpenSSL* handler) {
  ioHandler_ = handler;
  if (handler == nullptr) return;
  handler->ConnectTimeout = ConnectTimeout;
  handler->ReadTimeout = readTimeout_;
}

std::string TIdHTTP::Post(const std::string& url, const std::vector<std::string>& params) {
  const auto start = TClock::now();
  const auto deadline = start + limits_.ExchangeDeadline;

  // 1-2: content type, body.
  Request.ContentType = DefaultContentType(Request.ContentType);
  const std::string body = FormBody(params);

  // 3: a connection left open by the last post is closed.
  TIdSSLIOHandlerSocketOpenSSL* io = ioHandler_;
  if (io == nullptr) {
    if (!ownHandler_) ownHandler_ = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    io = ownHandler_.get();
  }
  io->Close();

  // 4-5: the request, from the URL (HTTP/1.0 always).
  std::string why;
  const auto u = SplitUrl(url, &why);
  if (!u) throw EIdException(std::string(messages::kInvalidUrlPrefix) + why);
  if (u->Protocol != "https") throw EIdException(std::string(messages::kOnlyHttpsPrefix) + url);
  io->Host = u->Host;
  io->Port = u->EffectivePort();

  Request.AcceptEncoding = WithIdentity(Request.AcceptEncoding);
  Request.ContentLength = static_cast<long long>(body.size());
  TRequestHead head;
  head.Target = u->RequestTarget();
  head.ContentType = Request.ContentType;
  head.ContentLength = std::to_string(body.size());
  head.Host = u->HostHeader();
  head.Accept = Request.Accept;
  head.AcceptEncoding = Request.AcceptEncoding;
  head.UserAgent = Request.UserAgent;
  if (AllowCookies && cookies_) head.Cookie = cookies_->CookieHeader(u->Host, u->Path, TCookieStore::Now());
  const std::string requestHead = BuildRequestHead(head);

  Response = TIdHTTPResponse{};
  TTlsConnection& conn = io->Connection();
  const auto connectTimeout = Bounded(ConnectTimeout, limits_.ConnectTimeout);
  const auto wait = Bounded(readTimeout_, limits_.ReadWait);
  conn.Open(u->Host, io->Port, *io->Trust(), std::min(start + connectTimeout, deadline));

  bool keepOpen = false;
  try {
    // Request line and headers in one write, the body in a second.
    conn.Write(requestHead, deadline, wait);
    conn.Write(body, deadline, wait);

    // 6-7: status lines and headers (100 skipped), cookies, judgement, body.
    TReplyReader reader(TReaderLimits{16384, limits_.MaxReply, limits_.MaxHeaderBytes});
    bool success = false;
    bool keepAlive = false;
    char buf[16384];
    for (bool done = false; !done;) {
      switch (reader.Next()) {
        case TReplyReader::TStep::NeedMore: {
          const std::size_t n = conn.Read(buf, sizeof buf, deadline, wait);
          if (n == 0) {
            reader.FeedEof();
          } else {
            reader.Feed(std::string_view(buf, n));
          }
          break;
        }
        case TReplyReader::TStep::Head:
          if (AllowCookies) {
            if (!cookies_) cookies_ = std::make_shared<TCookieStore>();
            cookies_->TakeIn(u->Host, reader.Head().Headers, TCookieStore::Now());
          }
          if (!reader.HeadIsInterim()) {
            Response.ResponseText = reader.Head().StatusLine;
            Response.ResponseCode = reader.Head().StatusCode;
            Response.RawHeaders = reader.Head().Headers;
            success = IsSuccess(reader.Head());
            keepAlive = WantsKeepAlive(reader.Head());
          }
          break;
        case TReplyReader::TStep::Failed:
          throw EIdException(std::string(MessageOf(reader.Error())));
        case TReplyReader::TStep::Complete:
          done = true;
          break;
      }
    }

    // 8: kept open only when asked for and still open.
    keepOpen = keepAlive && !reader.SawEof() && !conn.PeerClosed();
    if (!keepOpen) conn.Close();
    if (!success) throw EIdException(Response.ResponseText);
    return reader.Body();  // empty for 204
  } catch (...) {
    if (!keepOpen) conn.Close();
    throw;
  }
}

}  // namespace merrowin::validation
