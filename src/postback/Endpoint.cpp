// The postback endpoint: the listener's server with a handler that matches
// each postback and answers it, and the certificate it serves https with.
#include "postback/Endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "common/Posix.h"
#include "listener/IdHTTPServer.h"
#include "net/TlsServer.h"
#include "postback/Answer.h"
#include "postback/Authority.h"
#include "postback/EndpointUrl.h"
#include "records/Record.h"

namespace merrowin::postback {

namespace {

using common::Fail;

// A certificate or key file larger than this is not one.
constexpr std::size_t kMaxPemFileBytes = std::size_t{1} << 20;

// A PEM file's text; `what` names it in the reason.
common::TResult<std::string> ReadPemFile(const std::string& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot read the " + std::string(what) + " " + path + ": " + common::ErrnoText(errno));
  std::string text;
  char buf[16384];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPemFileBytes) break;
  }
  ::close(fd);
  if (err != 0) return Fail("cannot read the " + std::string(what) + " " + path + ": " + common::ErrnoText(err));
  if (text.size() > kMaxPemFileBytes) return Fail("the " + std::string(what) + " " + path + " is too large");
  return text;
}

// Wipes a key's text before its memory goes back.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool IsDirectory(const char* path) {
  struct stat st {};
  return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

common::TResult<std::string> DefaultCaFile(std::uint16_t port) {
  // Named after the port, so two runs at once never share a file: no two
  // endpoints listen on one port.
  const std::string fileName = "merrowin-postback-ca-" + std::to_string(port) + ".pem";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsDirectory(runtime)) return std::string(runtime) + "/" + fileName;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/merrowin-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return Fail("cannot make a directory for the postback authority under " + pattern.substr(0, pattern.size() - 16) +
                ": " + common::ErrnoText(errno));
  }
  return std::string(name.data()) + "/" + fileName;
}

namespace {

// The server side of TLS: the merchant's own certificate and key, or a
// certificate made now and signed by an authority made with it (whose
// certificate goes to *caCertPem, to be written once the port is known).
common::TResult<std::shared_ptr<net::TTlsServerContext>> ServerTls(const TPostbackEndpointSettings& settings,
                                                                   const std::string& host, std::string& caCertPem) {
  std::string chain;
  std::string key;
  if (!settings.CertFile.empty()) {
    common::TResult<std::string> c = ReadPemFile(settings.CertFile, "postback certificate");
    if (!c) return Fail(c.Error());
    common::TResult<std::string> k = ReadPemFile(settings.KeyFile, "postback key");
    if (!k) return Fail(k.Error());
    chain = std::move(*c);
    key = std::move(*k);
  } else {
    common::TResult<TMadeAuthority> made = MakeAuthority(host);
    if (!made) return Fail("cannot make the postback authority: " + made.Error());
    caCertPem = std::move(made->CaCertPem);
    chain = std::move(made->ServerCertPem);
    key = std::move(made->ServerKeyPem);
    Wipe(made->CaKeyPem);
  }
  common::TResult<std::shared_ptr<net::TTlsServerContext>> context = net::TTlsServerContext::FromPem(chain, key);
  Wipe(key);
  if (!context) {
    return Fail(settings.CertFile.empty()
                    ? "cannot serve TLS: " + context.Error()
                    : "cannot use " + settings.CertFile + " and " + settings.KeyFile + ": " + context.Error());
  }
  return context;
}

// Writes the made authority's certificate to `path`, or where
// DefaultCaFile(port) says; gives the file's path.
common::TResult<std::string> WriteMadeAuthority(std::string path, std::uint16_t port, const std::string& caCertPem) {
  if (path.empty()) {
    common::TResult<std::string> def = DefaultCaFile(port);
    if (!def) return Fail(def.Error());
    path = std::move(*def);
  }
  if (common::TStatus written = WriteCaCertificate(path, caCertPem); !written) return Fail(written.Error());
  return path;
}

}  // namespace

struct TPostbackEndpoint::Impl {
  TEndpointUrl Parts;
  std::optional<bool> ExactAnswer;
  TPostbackCallback OnPostback;
  TMatchTable Table;
  listener::TIdHTTPServer Server;
  std::string Url;
  std::string CaFile;

  explicit Impl(const TMatchLimits& match) : Table(match) {}

  void Handle(listener::TIdContext& context, listener::TIdHTTPRequestInfo& request,
              listener::TIdHTTPResponseInfo& reply);
};

void TPostbackEndpoint::Impl::Handle(listener::TIdContext& context, listener::TIdHTTPRequestInfo& request,
                                     listener::TIdHTTPResponseInfo& reply) {
  if (request.CommandType != listener::THTTPCommandType::Post || request.Document != Parts.Path) {
    // Not a postback: nothing is matched or reported.
    reply.ResponseNo = 404;
    reply.ResponseText = "Not Found";
    reply.ServerSoftware.clear();
    return;
  }
  TPostback postback;
  postback.Received = std::chrono::system_clock::now();
  postback.ReceivedAt = TClock::now();
  postback.Verdict = Table.Match(request.NotificationText, postback.ReceivedAt);
  if (ExactAnswer && postback.Verdict.Comparison.Exact) postback.Verdict.Verified = *ExactAnswer;
  postback.Peer = records::FormatPeer(context.PeerIP, context.PeerPort);
  postback.Target = request.Target;
  postback.Body = std::move(request.NotificationText);
  if (OnPostback) {
    try {
      OnPostback(postback);
    } catch (...) {  // the callback must not throw; its failure changes no answer
    }
  }
  // The reply's bytes are the service's, whole: no header of the listener's own.
  reply.ContentText = PostbackReplyBytes(postback.Verdict.Verified);
  reply.HeaderHasBeenWritten = true;
}

common::TResult<std::unique_ptr<TPostbackEndpoint>> TPostbackEndpoint::Start(TPostbackEndpointSettings settings,
                                                                             TPostbackCallback onPostback) {
  common::TResult<TEndpointUrl> parts = ParseEndpointUrl(settings.Url);
  if (!parts) return Fail(parts.Error());
  if (settings.CertFile.empty() != settings.KeyFile.empty())
    return Fail("--postback-cert and --postback-key go together");
  if (!parts->Https && !settings.CertFile.empty())
    return Fail("--postback-cert and --postback-key need an https:// postback URL");

  auto impl = std::make_unique<Impl>(settings.Match);
  impl->Parts = std::move(*parts);
  impl->ExactAnswer = settings.ExactAnswer;
  impl->OnPostback = std::move(onPostback);

  std::string caCertPem;  // the made authority's, written once the port is known
  if (impl->Parts.Https) {
    common::TResult<std::shared_ptr<net::TTlsServerContext>> context = ServerTls(settings, impl->Parts.Host, caCertPem);
    if (!context) return Fail(context.Error());
    impl->Server.Tls = std::move(*context);
  }

  impl->Server.DefaultPort = impl->Parts.Port;
  impl->Server.Limits = settings.Limits;
  Impl* self = impl.get();
  impl->Server.OnCommandGet = [self](listener::TIdContext& context, listener::TIdHTTPRequestInfo& request,
                                     listener::TIdHTTPResponseInfo& reply) { self->Handle(context, request, reply); };
  try {
    impl->Server.SetActive(true);
  } catch (const std::exception& e) {
    return Fail("the postback endpoint cannot listen on port " + std::to_string(impl->Parts.Port) + ": " + e.what());
  }
  impl->Url = EndpointUrlText(impl->Parts, impl->Server.BoundPort());
  if (!caCertPem.empty()) {
    common::TResult<std::string> written = WriteMadeAuthority(settings.CaFile, impl->Server.BoundPort(), caCertPem);
    if (!written) return Fail(written.Error());
    impl->CaFile = std::move(*written);
  }
  return std::unique_ptr<TPostbackEndpoint>(new TPostbackEndpoint(std::move(impl)));
}

TPostbackEndpoint::TPostbackEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TPostbackEndpoint::~TPostbackEndpoint() { Stop(); }

const std::string& TPostbackEndpoint::Url() const { return impl_->Url; }

const std::string& TPostbackEndpoint::CaFile() const { return impl_->CaFile; }

void TPostbackEndpoint::Note(std::string body, std::string received, std::optional<std::string> answer) {
  impl_->Table.Note(std::move(body), std::move(received), std::move(answer), TClock::now());
}

void TPostbackEndpoint::Stop() { impl_->Server.SetActive(false); }

}  // namespace merrowin::postback
