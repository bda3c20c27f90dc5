/*
 * Serves scripted TLS connections on loopback. One thread accepts, picks a script by connection
 * number and starts a thread that runs it against a peer object owning that connection. The mutex
 * guards the stop flag, the count and the set of open descriptors. Stopping sets the flag, shuts
 * those sockets down to end blocked reads and writes, and wakes the sleepers; the accept thread is
 * joined before the connection threads, and the TLS context is freed last.
 */
#include "robustness/HostileEndpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/LoopbackSocket.h"
#include "support/TlsServerParts.h"

namespace merrowin::robustness {

// The result is a view into the request, which must outlive it. For "A\r\n\r\nx=1" the blank line
// is found at 1, so the body starts at 5: "x=1". Without a blank line it is empty.
std::string_view BodyOf(std::string_view request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : request.substr(end + 4);
}

struct THostileEndpoint::TImpl {
  SSL_CTX* Ctx = nullptr;
  int ListenFd = -1;
  testsupport::TWakePipe Wake;
  std::vector<TScript> Scripts;
  std::atomic<bool> Hold{false};

  mutable std::mutex Mutex;
  bool Stop = false;         // guarded by Mutex
  std::set<int> Open;        // descriptors of connections being served, guarded by Mutex
  std::size_t Accepted = 0;  // guarded by Mutex

  struct TRunning {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  // Needs no lock: the destructor touches it only after joining that thread.
  std::vector<TRunning> Running;  // the accepting thread's own
  std::thread AcceptThread;

  bool Stopping() const {
    std::lock_guard lock(Mutex);
    return Stop;
  }

  // Removes and closes the descriptor under the lock, so the stop never
  // shuts down a number the system has handed out again.
  void CloseFd(int fd) {
    std::lock_guard lock(Mutex);
    Open.erase(fd);
    ::close(fd);
  }

  // Joins finished threads, or with all set waits for every one. Done is a connection thread's
  // last step, so joining a finished one hardly blocks.
  void Reap(bool all) {
    for (auto it = Running.begin(); it != Running.end();) {
      if (all || it->Done->load()) {
        it->Thread.join();
        it = Running.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop();
};

namespace {

class TPeerImpl final : public THostileEndpoint::TPeer {
 public:
  TPeerImpl(THostileEndpoint::TImpl& owner, int fd) : owner_(owner), fd_(fd) {}
  // After a reset the descriptor is already closed and its number may belong to another
  // connection, so neither the TLS shutdown nor a second close may run. SSL_free leaves the
  // descriptor open, because SSL_set_fd does not take ownership.
  ~TPeerImpl() override {
    if (ssl_ != nullptr) {
      if (!reset_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ERR_clear_error();
    if (!reset_) owner_.CloseFd(fd_);
  }
  TPeerImpl(const TPeerImpl&) = delete;
  TPeerImpl& operator=(const TPeerImpl&) = delete;

  std::string ReadClientHello() override { return testsupport::ReadTlsRecord(fd_); }

  bool Handshake() override {
    ssl_ = SSL_new(owner_.Ctx);
    if (ssl_ == nullptr) return false;
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) == 1) return true;
    ERR_clear_error();
    return false;
  }

  // Cuts off bytes that arrived beyond the first request.
  std::optional<std::string> ReadRequest() override {
    std::string got;
    if (ssl_ == nullptr || !testsupport::ReadTlsRequest(ssl_, got)) return std::nullopt;
    return got.substr(0, testsupport::RequestLength(got));
  }

  // Writes at most 16384 bytes a time, the largest plaintext of one TLS record: 40000 bytes go as
  // 16384, 16384 and 7232. Before a handshake it returns false, even for empty input.
  bool Send(std::string_view bytes) override {
    while (ssl_ != nullptr && !bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 16384));
      const int n = SSL_write(ssl_, bytes.data(), chunk);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ssl_ != nullptr;
  }

  // Pauses after the last byte too, so 100 bytes with a 1 s gap take about 100 s.
  bool Trickle(std::string_view bytes, std::chrono::milliseconds gap) override {
    for (char c : bytes) {
      if (!Send(std::string_view(&c, 1)) || !Sleep(gap)) return false;
    }
    return true;
  }

  void Reset() override {
    if (reset_) return;
    // Must come before the close, since the close is what sends the reset.
    testsupport::ResetOnClose(fd_);
    reset_ = true;
    owner_.CloseFd(fd_);
  }

  // Reads raw bytes if no handshake was tried, otherwise through TLS. The endpoint's stop ends it
  // too, by shutting the socket down.
  void WaitForClientClose() override {
    char buf[16384];
    for (;;) {
      const int n =
          ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) break;
    }
  }

  bool Sleep(std::chrono::milliseconds d) override { return owner_.Wake.Sleep(d); }

 private:
  THostileEndpoint::TImpl& owner_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool reset_ = false;
};

}  // namespace

void THostileEndpoint::TImpl::AcceptLoop() {
  testsupport::BlockSigPipe();  // connection threads inherit the mask
  for (;;) {
    // The wake descriptor ends the wait on a stop; the 50 ms limit lets finished threads be joined
    // even when nobody connects.
    pollfd fds[2] = {{ListenFd, POLLIN, 0}, {Wake.Fd(), POLLIN, 0}};
    ::poll(fds, 2, 50);
    Reap(false);
    if (Stopping()) return;
    // While held, connections stay in the kernel's queue and are taken once the hold is lifted.
    if (Hold.load() || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(Mutex);
      // Checked again under the lock that covers the insert: either the destructor finds this
      // descriptor in Open and shuts it down, or the stop is seen here. Otherwise a connection
      // accepted during the stop could block its thread, and the final join, forever.
      if (Stop) {
        ::close(fd);
        return;
      }
      Open.insert(fd);
      index = Accepted++;
    }
    // With two scripts, connection 0 gets the first, and 1 and 5 both get the second. Several
    // threads may run the last script at once, so state it captures must allow that.
    const TScript& script = Scripts[std::min(index, Scripts.size() - 1)];
    auto done = std::make_shared<std::atomic<bool>>(false);
    Running.push_back({std::thread([this, fd, &script, done] {
                         {
                           // The inner scope destroys the peer, closing the connection, before
                           // Done is set.
                           TPeerImpl peer(*this, fd);
                           script(peer);
                         }
                         done->store(true);
                       }),
                       done});
  }
}

THostileEndpoint::THostileEndpoint(std::vector<TScript> scripts, int backlog, testsupport::TCredential credential)
    : impl_(std::make_unique<TImpl>()) {
  if (scripts.empty()) throw std::invalid_argument("THostileEndpoint: no script");
  impl_->Scripts = std::move(scripts);

  impl_->Ctx = testsupport::NewServerContext(credential, "THostileEndpoint");
  // The socket listens before the thread starts, so clients can connect as soon as the constructor
  // returns.
  impl_->ListenFd = testsupport::ListenOnLoopback(backlog, &port_, "THostileEndpoint");
  impl_->AcceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

THostileEndpoint::~THostileEndpoint() {
  {
    std::lock_guard lock(impl_->Mutex);
    impl_->Stop = true;
    // Shut down but not closed: each connection's own thread still uses the descriptor and closes
    // it.
    for (int fd : impl_->Open) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->Wake.Wake();
  impl_->AcceptThread.join();
  impl_->Reap(true);
  ::close(impl_->ListenFd);
  SSL_CTX_free(impl_->Ctx);
}

std::string THostileEndpoint::Url() const { return "https://localhost:" + std::to_string(port_) + "/cgi-bin/webscr"; }

std::size_t THostileEndpoint::Accepted() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->Accepted;
}

void THostileEndpoint::HoldAccepts(bool hold) { impl_->Hold.store(hold); }

void THostileEndpoint::SetBacklog(int backlog) {
  // Calling listen on a socket that already listens just changes its queue length.
  if (::listen(impl_->ListenFd, backlog) != 0) throw std::runtime_error("THostileEndpoint: listen");
}

// The reply goes out verbatim, so it must hold status line and headers too. The connection closes
// when the script returns.
THostileEndpoint::TScript THostileEndpoint::Answering(std::string reply, std::chrono::milliseconds delay) {
  return [reply = std::move(reply), delay](TPeer& peer) {
    if (!peer.Handshake() || !peer.ReadRequest()) return;
    if (delay.count() > 0 && !peer.Sleep(delay)) return;
    peer.Send(reply);
  };
}

THostileEndpoint::TScript THostileEndpoint::Echoing(std::chrono::milliseconds delay) {
  return [delay](TPeer& peer) {
    if (!peer.Handshake()) return;
    const auto request = peer.ReadRequest();
    if (!request) return;
    const std::string_view body = BodyOf(*request);
    // For the body "txn_id=7&cmd=x" the "&" is at 8, giving "VERIFIED txn_id=7" and a
    // Content-Length of 17. Without an "&" the whole body is echoed.
    const std::string answer = "VERIFIED " + std::string(body.substr(0, body.find('&')));
    if (delay.count() > 0 && !peer.Sleep(delay)) return;
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
  };
}

}  // namespace merrowin::robustness
