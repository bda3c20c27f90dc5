#include "validation/IdHTTP.h"

#include <algorithm>

#include "net/ClientConnection.h"
#include "net/NetError.h"
#include "net/ReplyReader.h"
#include "net/Url.h"
#include "validation/Cookies.h"
#include "validation/HttpRequest.h"
#include "validation/Messages.h"

namespace merrowin::validation {

using net::TClientConnection;
using net::TClock;
using net::TReplyReader;

TIdHTTP::TIdHTTP(std::shared_ptr<TCookieStore> cookies, TClientLimits limits) : cookies_(std::move(cookies)) {
  Limits = limits;
}

TIdHTTP::~TIdHTTP() = default;

void TIdHTTP::SetIOHandler(TIdSSLIOHandlerSocketOpenSSL* handler) { ioHandler_ = handler; }

TIdSSLIOHandlerSocketOpenSSL& TIdHTTP::Handler() {
  if (ioHandler_ != nullptr) return *ioHandler_;
  if (!ownHandler_) ownHandler_ = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  return *ownHandler_;
}

void TIdHTTP::CopySettingsFrom(const TIdHTTP& model) {
  static_cast<TIdHTTPSettings&>(*this) = static_cast<const TIdHTTPSettings&>(model);
  cookies_ = model.cookies_;
  const TIdSSLIOHandlerSocketOpenSSL* handler =
      model.ioHandler_ != nullptr ? model.ioHandler_ : model.ownHandler_.get();
  if (handler != nullptr) Handler().CopySettingsFrom(*handler);
}

std::string TIdHTTP::Post(const std::string& url, const std::vector<std::string>& params) {
  Request.ContentType = DefaultContentType(Request.ContentType);
  std::string joined;
  const std::string_view body = FormBodyView(params, joined);

  // A connection a reply kept alive is never reused: the last post's goes now.
  Handler().Close();

  // The request from the URL, always HTTP/1.0.
  const auto u = net::SplitUrl(url);
  if (!u) throw EIdException(std::string(messages::kInvalidUrlPrefix) + u.Error());
  if (u->Protocol != "https") throw EIdException(std::string(messages::kOnlyHttpsPrefix) + url);
  const std::string head = RequestHeadFor(*u, body.size());
  try {
    return Exchange(*u, head, body);
  } catch (const net::ENetError& e) {
    throw EIdException(e.what());  // the connection's text, as the client's failure
  }
}

std::string TIdHTTP::RequestHeadFor(const net::TUrlParts& url, std::size_t bodySize) {
  Request.AcceptEncoding = WithIdentity(Request.AcceptEncoding);
  TRequestHead head;
  head.Target = url.RequestTarget();
  head.ContentType = Request.ContentType;
  head.ContentLength = std::to_string(bodySize);
  head.Host = url.HostHeader();
  head.Accept = Request.Accept;
  head.AcceptEncoding = Request.AcceptEncoding;
  head.UserAgent = Request.UserAgent;
  if (AllowCookies && cookies_) head.Cookie = cookies_->CookieHeader(url.Host, url.Path, TCookieStore::Now());
  return BuildRequestHead(head);
}

std::string TIdHTTP::Exchange(const net::TUrlParts& url, std::string_view head, std::string_view body) {
  const auto start = TClock::now();
  const auto deadline = start + Limits.ExchangeDeadline;
  Response = TIdHTTPResponse{};
  TReplyRead reply;
  TIdSSLIOHandlerSocketOpenSSL& io = Handler();
  TClientConnection& conn = io.Connection();
  conn.Open(url.Host, url.EffectivePort(), *io.Trust(), std::min(start + Limits.ConnectTimeout, deadline));
  try {
    // Request line and headers in one write, the body in a second.
    conn.Write(head, deadline, Limits.ReadWait);
    conn.Write(body, deadline, Limits.ReadWait);
    ReadReply(conn, url, deadline, reply);
  } catch (...) {
    conn.Close();
    throw;
  }
  // Kept open only when the reply asked for it and the peer has not closed;
  // closed by the next post or the handler's end.
  if (!reply.KeepOpen) conn.Close();
  if (!reply.Success) throw EIdException(Response.ResponseText);  // redirects are never followed
  return std::move(reply.Body);                                   // empty for 204
}

void TIdHTTP::ReadReply(TClientConnection& conn, const net::TUrlParts& url, TClock::time_point deadline,
                        TReplyRead& reply) {
  // Status lines and headers (a 100 is skipped), the cookies of every one,
  // the judgement of the final reply, then its body, read for a failure too.
  net::TReplyLimits replyLimits;
  replyLimits.MaxBody = Limits.MaxReply;
  replyLimits.MaxHeaderBytes = Limits.MaxHeaderBytes;
  TReplyReader reader(replyLimits);
  bool keepAlive = false;
  for (bool done = false; !done;) {
    switch (reader.Next()) {
      case TReplyReader::TStep::NeedMore:
        conn.FeedReply(reader, deadline, Limits.ReadWait);
        break;
      case TReplyReader::TStep::Head:
        if (AllowCookies) {
          if (!cookies_) cookies_ = std::make_shared<TCookieStore>();
          cookies_->TakeIn(url.Host, reader.Head().Headers, TCookieStore::Now());
        }
        if (!reader.HeadIsInterim()) {
          Response.ResponseText = reader.Head().StatusLine;
          Response.ResponseCode = reader.Head().StatusCode;
          Response.RawHeaders = reader.Head().Headers;
          reply.Success = IsSuccess(reader.Head());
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

  reply.KeepOpen = keepAlive && !reader.SawEof() && !conn.PeerClosed();
  reply.Body = reader.Body();
}

}  // namespace merrowin::validation
