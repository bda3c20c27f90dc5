#include "validation/IdHTTP.h"

#include <algorithm>

#include "validation/Cookies.h"
#include "validation/HttpRequest.h"
#include "validation/Messages.h"
#include "validation/ReplyReader.h"
#include "validation/ClientConnection.h"
#include "validation/Url.h"

namespace merrowin::validation {

namespace {

// A configured time-out in ms (0: none of its own) within the client's bound.
std::chrono::milliseconds Bounded(int ms, std::chrono::milliseconds bound) {
  return ms > 0 ? std::min(std::chrono::milliseconds{ms}, bound) : bound;
}

}  // namespace

TIdHTTP::TIdHTTP(std::shared_ptr<TCookieStore> cookies, TClientLimits limits)
    : cookies_(std::move(cookies)), limits_(limits) {}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::SetReadTimeout(int ms) { readTimeout_ = ms; }

void TIdHTTP::SetIOHandler(TIdSSLIOHandlerSocketOpenSSL* handler) { ioHandler_ = handler; }

TIdSSLIOHandlerSocketOpenSSL& TIdHTTP::Handler() {
  if (ioHandler_ != nullptr) return *ioHandler_;
  if (!ownHandler_) ownHandler_ = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  return *ownHandler_;
}

void TIdHTTP::CopySettingsFrom(const TIdHTTP& model) {
  Request = model.Request;
  AllowCookies = model.AllowCookies;
  ConnectTimeout = model.ConnectTimeout;
  readTimeout_ = model.readTimeout_;
  limits_ = model.limits_;
  cookies_ = model.cookies_;
  const TIdSSLIOHandlerSocketOpenSSL* handler = model.ioHandler_ != nullptr ? model.ioHandler_ : model.ownHandler_.get();
  if (handler != nullptr) Handler().CopySettingsFrom(*handler);
}

std::string TIdHTTP::Post(const std::string& url, const std::vector<std::string>& params) {
  const auto start = TClock::now();
  const auto deadline = start + limits_.ExchangeDeadline;

  Request.ContentType = DefaultContentType(Request.ContentType);
  std::string joined;
  const std::string_view body = FormBodyView(params, joined);

  // A connection a reply kept alive is never reused: the last post's goes now.
  TIdSSLIOHandlerSocketOpenSSL& io = Handler();
  io.Close();

  // The request from the URL, always HTTP/1.0.
  std::string why;
  const auto u = SplitUrl(url, &why);
  if (!u) throw EIdException(std::string(messages::kInvalidUrlPrefix) + why);
  if (u->Protocol != "https") throw EIdException(std::string(messages::kOnlyHttpsPrefix) + url);

  Request.AcceptEncoding = WithIdentity(Request.AcceptEncoding);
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
  TClientConnection& conn = io.Connection();
  const auto connectTimeout = Bounded(ConnectTimeout, limits_.ConnectTimeout);
  const auto wait = Bounded(readTimeout_, limits_.ReadWait);
  conn.Open(u->Host, u->EffectivePort(), *io.Trust(), std::min(start + connectTimeout, deadline));

  bool keepOpen = false;
  try {
    // Request line and headers in one write, the body in a second.
    conn.Write(requestHead, deadline, wait);
    conn.Write(body, deadline, wait);

    // Status lines and headers (a 100 is skipped), the cookies of every one,
    // the judgement of the final reply, then its body, read for a failure too.
    TReplyLimits replyLimits;
    replyLimits.MaxBody = limits_.MaxReply;
    replyLimits.MaxHeaderBytes = limits_.MaxHeaderBytes;
    TReplyReader reader(replyLimits);
    bool success = false;
    bool keepAlive = false;
    for (bool done = false; !done;) {
      switch (reader.Next()) {
        case TReplyReader::TStep::NeedMore: {
          conn.FeedReply(reader, deadline, wait);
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

    // Kept open only when the reply asked for it and the peer has not closed.
    keepOpen = keepAlive && !reader.SawEof() && !conn.PeerClosed();
    if (!keepOpen) conn.Close();
    if (!success) throw EIdException(Response.ResponseText);  // redirects are never followed
    return reader.Body();  // empty for 204
  } catch (...) {
    if (!keepOpen) conn.Close();
    throw;
  }
}

}  // namespace merrowin::validation
