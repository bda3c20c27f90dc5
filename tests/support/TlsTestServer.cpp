#include "support/TlsTestServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace merrowin::testsupport {
namespace {

bool IEqualsPrefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Length of a whole request at the start of `data` (head + Content-Length
// body), or 0 while it is incomplete.
std::size_t RequestLength(std::string_view data) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::size_t length = 0;
  std::string_view head = data.substr(0, end + 2);
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(std::min(head.size(), eol + 2));
    if (IEqualsPrefix(line, "content-length:")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      length = 0;
      for (char c : v) {
        if (c < '0' || c > '9') break;
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
    }
  }
  const std::size_t total = end + 4 + length;
  return data.size() >= total ? total : 0;
}

SSL_CTX* NewServerContext(const TCredential& credential, const char* who) {
  const std::string name(who);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error(name + ": SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(credential.CertPem.data(), static_cast<int>(credential.CertPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(credential.KeyPem.data(), static_cast<int>(credential.KeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error(name + ": bad credential");
  }
  return ctx;
}

int ListenOnLoopback(int backlog, std::uint16_t* port, const char* who) {
  const std::string name(who);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(name + ": socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(name + ": bind/listen");
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

struct TTlsTestServer::TImpl {
  SSL_CTX* Ctx = nullptr;
  int ListenFd = -1;
  int Wake[2] = {-1, -1};
  std::vector<TServerScript> Scripts;
  mutable std::mutex Mutex;
  mutable std::condition_variable Changed;
  std::vector<TConnectionRecord> Records;  // guarded by Mutex
  int ActiveFd = -1;                       // guarded by Mutex
  bool Stop = false;                       // guarded by Mutex
  std::thread Thread;

  bool Stopping() const {
    std::lock_guard lock(Mutex);
    return Stop;
  }

  template <typename F>
  void Update(std::size_t i, F&& f) {
    {
      std::lock_guard lock(Mutex);
      f(Records[i]);
    }
    Changed.notify_all();
  }

  void Received(std::size_t i, std::string_view bytes) {
    Update(i, [&](TConnectionRecord& r) {
      r.Received.append(bytes);
      r.Reads.emplace_back(bytes);
    });
  }

  // Sleeps, or returns false at once when the server stops.
  bool Sleep(std::chrono::milliseconds d) {
    pollfd p{Wake[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  void Run() {
    // SSL_write uses write(): a client that has gone must not kill the test
    // process with SIGPIPE. Blocked in this thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    for (;;) {
      const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (Stopping()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::size_t index;
      {
        std::lock_guard lock(Mutex);
        if (Stop) {
          ::close(fd);
          return;
        }
        ActiveFd = fd;
        Records.emplace_back();
        index = Records.size() - 1;
      }
      Changed.notify_all();
      const TServerScript& script = Scripts[std::min(index, Scripts.size() - 1)];
      Serve(fd, script, index);
      {
        std::lock_guard lock(Mutex);
        ActiveFd = -1;
        Records[index].Finished = true;
      }
      Changed.notify_all();
      ::close(fd);
    }
  }

  void ReadRawUntilClose(int fd, std::size_t i) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      Received(i, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    Update(i, [](TConnectionRecord& r) { r.ClientClosed = true; });
  }

  // Reads until the peer closes; returns when it has.
  void ReadTlsUntilClose(SSL* ssl, std::size_t i) {
    std::string buf(65536, '\0');
    for (;;) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      Received(i, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    Update(i, [](TConnectionRecord& r) { r.ClientClosed = true; });
  }

  // Reads one whole request; false when the client closed first.
  bool ReadRequest(SSL* ssl, std::size_t i) {
    std::string got;
    std::string buf(65536, '\0');
    while (RequestLength(got) == 0) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        Update(i, [](TConnectionRecord& r) { r.ClientClosed = true; });
        return false;
      }
      got.append(buf.data(), static_cast<std::size_t>(n));
      Received(i, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return true;
  }

  void Serve(int fd, const TServerScript& s, std::size_t i) {
    using TMode = TServerScript::TMode;
    if (s.Mode == TMode::NeverAnswer) {
      ReadRawUntilClose(fd, i);
      return;
    }
    if (s.Mode == TMode::CloseDuringHandshake) {
      // One TLS record: a 5-byte header whose last two bytes are the length.
      std::string rec;
      char buf[16384];
      auto recordLength = [&rec] {
        return std::size_t{5} + (std::size_t{static_cast<unsigned char>(rec[3])} << 8) +
               std::size_t{static_cast<unsigned char>(rec[4])};
      };
      while (rec.size() < 5 || rec.size() < recordLength()) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        rec.append(buf, static_cast<std::size_t>(n));
      }
      Received(i, rec);
      return;
    }

    SSL* ssl = SSL_new(Ctx);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      const bool reused = SSL_session_reused(ssl) == 1;
      Update(i, [&](TConnectionRecord& r) {
        r.HandshakeDone = true;
        r.SessionReused = reused;
        r.ServerName = sni != nullptr ? sni : "";
      });
    }
    bool open = true;
    switch (s.Mode) {
      case TMode::CloseAfterHandshake: {
        if (s.CleanClose) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        char buf[16384];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        Update(i, [](TConnectionRecord& r) { r.ClientClosed = true; });
        open = false;
        break;
      }
      case TMode::AbortAfterHandshake:
        open = false;
        break;
      case TMode::ResetAfterRequest: {
        if (s.WaitForRequest) ReadRequest(ssl, i);
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        open = false;  // closing the socket now sends RST
        break;
      }
      case TMode::Reply: {
        if (s.WaitForRequest) open = ReadRequest(ssl, i);
        if (!open) break;
        if (s.Trickle.count() > 0) {
          for (char c : s.Reply) {
            if (SSL_write(ssl, &c, 1) != 1 || !Sleep(s.Trickle)) {
              open = false;
              break;
            }
          }
        } else if (!s.Reply.empty() && SSL_write(ssl, s.Reply.data(), static_cast<int>(s.Reply.size())) <= 0) {
          open = false;
        }
        if (open && s.After == TServerScript::TAfter::Stall) {
          ReadTlsUntilClose(ssl, i);
          open = false;
        }
        break;
      }
      default:
        break;
    }
    if (open && s.CleanClose) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
  }
};

TTlsTestServer::TTlsTestServer(TCredential credential, TServerScript script)
    : TTlsTestServer(std::move(credential), std::vector<TServerScript>{std::move(script)}) {}

TTlsTestServer::TTlsTestServer(TCredential credential, std::vector<TServerScript> scripts)
    : impl_(std::make_unique<TImpl>()) {
  if (scripts.empty()) throw std::invalid_argument("TTlsTestServer: no script");
  impl_->Scripts = std::move(scripts);

  impl_->Ctx = NewServerContext(credential, "TTlsTestServer");
  impl_->ListenFd = ListenOnLoopback(16, &port_, "TTlsTestServer");
  if (::pipe2(impl_->Wake, O_CLOEXEC) != 0) throw std::runtime_error("TTlsTestServer: pipe");
  impl_->Thread = std::thread([this] { impl_->Run(); });
}

TTlsTestServer::~TTlsTestServer() {
  {
    std::lock_guard lock(impl_->Mutex);
    impl_->Stop = true;
    if (impl_->ActiveFd >= 0) ::shutdown(impl_->ActiveFd, SHUT_RDWR);
  }
  ::shutdown(impl_->ListenFd, SHUT_RDWR);
  const char c = 'x';
  [[maybe_unused]] const ssize_t w = ::write(impl_->Wake[1], &c, 1);
  if (impl_->Thread.joinable()) impl_->Thread.join();
  ::close(impl_->ListenFd);
  ::close(impl_->Wake[0]);
  ::close(impl_->Wake[1]);
  SSL_CTX_free(impl_->Ctx);
}

std::string TTlsTestServer::Url(std::string_view host, std::string_view target) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(target);
}

std::size_t TTlsTestServer::ConnectionCount() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Records.size();
}

std::vector<TConnectionRecord> TTlsTestServer::Connections() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Records;
}

bool TTlsTestServer::WaitForFinished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->Mutex);
  return impl_->Changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->Records.begin(), impl_->Records.end(),
                                                  [](const TConnectionRecord& r) { return r.Finished; })) >= n;
  });
}

}  // namespace merrowin::testsupport
