/*
 * Runs a scripted TLS server on one background thread and keeps a record of each connection for
 * the test to inspect. Run accepts a connection, adds its record, picks its script and hands both
 * to Serve, which does the handshake and acts out the script. The server thread changes records
 * under Mutex and then signals Changed, on which WaitForFinished waits. Helpers that return false
 * mean the connection is over, so no close_notify follows. The destructor sets Stop before it
 * unblocks the thread, and frees the context only after the join.
 */
#include "support/TlsTestServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/LoopbackSocket.h"
#include "support/TlsServerParts.h"

namespace merrowin::testsupport {

struct TTlsTestServer::TImpl {
  SSL_CTX* Ctx = nullptr;
  int ListenFd = -1;
  TWakePipe Wake;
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

  // Takes an index, not a reference, because Records may reallocate as it grows. Notifies after
  // the lock is released, so a woken waiter need not block on it.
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

  void Run() {
    BlockSigPipe();  // in this thread only

    for (;;) {
      const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The destructor sets Stop before it shuts the listening socket down, so an accept that
        // fails for that reason ends the loop here.
        if (Stopping()) return;
        // A signal, or a client that gave up before it was accepted, concerns no later connection.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::size_t index;
      {
        std::lock_guard lock(Mutex);
        // Checked under the same lock that publishes ActiveFd: either the destructor finds the
        // descriptor and shuts it down, or this thread sees Stop. Without that, a connection
        // accepted during the stop could block the join.
        if (Stop) {
          ::close(fd);
          return;
        }
        ActiveFd = fd;
        Records.emplace_back();
        index = Records.size() - 1;
      }
      Changed.notify_all();
      // With two scripts, connections 0, 1, 2 and 3 get scripts 0, 1, 1 and 1.
      const TServerScript& script = Scripts[std::min(index, Scripts.size() - 1)];
      Serve(fd, script, index);
      {
        std::lock_guard lock(Mutex);
        // Cleared before the close below, so the destructor cannot shut down a descriptor number
        // that has since been reused.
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
      // An orderly close and an error both end the loop and count as the client's close, as does
      // the destructor's shutdown of the socket.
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
    // Each chunk is recorded as it arrives, so an incomplete request still shows in the record.
    if (ReadTlsRequest(ssl, got, [&](std::string_view bytes) { Received(i, bytes); })) return true;
    Update(i, [](TConnectionRecord& r) { r.ClientClosed = true; });
    return false;
  }

  // The handshake; records what the client sent in it. Null: it failed.
  SSL* Handshake(int fd, std::size_t i) {
    SSL* ssl = SSL_new(Ctx);
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return nullptr;
    }
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const bool reused = SSL_session_reused(ssl) == 1;
    Update(i, [&](TConnectionRecord& r) {
      r.HandshakeDone = true;
      r.SessionReused = reused;
      // The name belongs to the SSL object, so the record keeps a copy; null must not reach
      // std::string.
      r.ServerName = sni != nullptr ? sni : "";
    });
    return ssl;
  }

  // Sends the scripted reply, then stalls or waits for the client's close
  // as the script says. False: the connection is no longer open.
  bool SendReply(SSL* ssl, int fd, const TServerScript& s, std::size_t i) {
    if (s.WaitForRequest && !ReadRequest(ssl, i)) return false;
    if (s.Trickle.count() > 0) {
      for (char c : s.Reply) {
        // The pause follows each byte, the last one included: 50 bytes at 10 ms take about 500 ms.
        // A Wake from the destructor ends it early.
        if (SSL_write(ssl, &c, 1) != 1 || !Wake.Sleep(s.Trickle)) return false;
      }
    } else if (!s.Reply.empty() && SSL_write(ssl, s.Reply.data(), static_cast<int>(s.Reply.size())) <= 0) {
      return false;
    }
    if (s.After == TServerScript::TAfter::Stall) {
      ReadTlsUntilClose(ssl, i);
      return false;
    }
    if (s.After == TServerScript::TAfter::AwaitClientClose) {
      SSL_shutdown(ssl);
      char buf[16384];
      ssize_t n;
      // Read below TLS, so what the client still sends is dropped undecrypted and does not appear
      // in the record.
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      }
      // Taken before Update, whose calls could change errno.
      const bool reset = n < 0 && errno == ECONNRESET;
      Update(i, [reset](TConnectionRecord& r) {
        r.ClientClosed = true;
        r.EndedWithReset = reset;
      });
      return false;
    }
    return true;
  }

  // What the script does once the handshake is done. False: the connection
  // is no longer open.
  bool AfterHandshake(SSL* ssl, int fd, const TServerScript& s, std::size_t i) {
    using TMode = TServerScript::TMode;
    switch (s.Mode) {
      case TMode::CloseAfterHandshake: {
        if (s.CleanClose) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        char buf[16384];
        // Closing a socket with unread data makes the kernel send a reset, so the input is drained
        // until the client ends.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        Update(i, [](TConnectionRecord& r) { r.ClientClosed = true; });
        return false;
      }
      // False makes Serve skip close_notify, and Run then closes the descriptor with whatever is
      // unread.
      case TMode::AbortAfterHandshake:
        return false;
      case TMode::ResetAfterRequest:
        if (s.WaitForRequest) ReadRequest(ssl, i);
        ResetOnClose(fd);
        return false;
      case TMode::Reply:
        return SendReply(ssl, fd, s, i);
      // The modes that never handshake are handled in Serve and do not get here.
      default:
        return true;
    }
  }

  void Serve(int fd, const TServerScript& s, std::size_t i) {
    using TMode = TServerScript::TMode;
    // This mode and the next must branch off before Handshake, since SSL_accept would answer the
    // client.
    if (s.Mode == TMode::NeverAnswer) {
      ReadRawUntilClose(fd, i);
      return;
    }
    if (s.Mode == TMode::CloseDuringHandshake) {
      Received(i, ReadTlsRecord(fd));
      return;
    }
    SSL* ssl = Handshake(fd, i);
    if (ssl == nullptr) return;
    const bool open = AfterHandshake(ssl, fd, s, i);
    if (open && s.CleanClose) SSL_shutdown(ssl);
    ERR_clear_error();
    // Leaves the descriptor open, because SSL_set_fd does not hand over ownership; Run closes it.
    SSL_free(ssl);
  }
};

TTlsTestServer::TTlsTestServer(TCredential credential, TServerScript script)
    : TTlsTestServer(std::move(credential), std::vector<TServerScript>{std::move(script)}) {}

TTlsTestServer::TTlsTestServer(TCredential credential, std::vector<TServerScript> scripts)
    : impl_(std::make_unique<TImpl>()) {
  // Run picks a script with size() - 1, which would wrap round for an empty list.
  if (scripts.empty()) throw std::invalid_argument("TTlsTestServer: no script");
  impl_->Scripts = std::move(scripts);

  impl_->Ctx = NewServerContext(credential, "TTlsTestServer");
  impl_->ListenFd = ListenOnLoopback(16, &port_, "TTlsTestServer");
  // Started last, because Run uses the context, the listening socket and the scripts without a
  // lock.
  impl_->Thread = std::thread([this] { impl_->Run(); });
}

TTlsTestServer::~TTlsTestServer() {
  {
    std::lock_guard lock(impl_->Mutex);
    impl_->Stop = true;
    // Shutting down, not closing, wakes a blocked read while the descriptor stays owned by the
    // server thread.
    if (impl_->ActiveFd >= 0) ::shutdown(impl_->ActiveFd, SHUT_RDWR);
  }
  ::shutdown(impl_->ListenFd, SHUT_RDWR);
  impl_->Wake.Wake();
  if (impl_->Thread.joinable()) impl_->Thread.join();
  ::close(impl_->ListenFd);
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
  // Finished is never reset and records are never removed, so the count only grows; n = 0 succeeds
  // at once.
  return impl_->Changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->Records.begin(), impl_->Records.end(),
                                                  [](const TConnectionRecord& r) { return r.Finished; })) >= n;
  });
}

}  // namespace merrowin::testsupport
