// The component: starts and stops the listening sockets, one accepting
// thread per socket and the connection threads, and hands each accepted
// connection to a connection thread that serves it.
#include "listener/IdHTTPServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "common/ByteRoom.h"
#include "common/Posix.h"
#include "listener/ConnectionThreads.h"
#include "listener/ListeningSockets.h"
#include "listener/ServeConnection.h"
#include "net/TlsServer.h"

namespace merrowin::listener {

namespace {

// Sanitizers make stack frames much larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif
#else
constexpr std::size_t kStackFactor = 1;
#endif

// How long an accepting thread waits before it looks at the stop flag and
// joins the connection threads that have ended.
constexpr std::chrono::milliseconds kAcceptWait{250};

}  // namespace

struct TIdHTTPServer::Impl {
  // Fixed from the start to the stop.
  TListenerLimits Limits;
  TIdHTTPCommandEvent Handler;
  std::shared_ptr<const net::TTlsServerContext> Tls;
  std::optional<TListeningSockets> Sockets;
  std::optional<common::TByteRoom> Room;
  std::optional<TConnectionThreads> Threads;
  std::vector<std::thread> Accepting;

  std::atomic<bool> Active{false};
  std::atomic<bool> Stopping{false};
  // Requests abandoned since the server was made, by reason.
  std::array<std::atomic<std::uint64_t>, kAbandonReasons> Abandoned{};

  void Start(const TIdHTTPServer& settings);
  void Stop() noexcept;
  void StopAccepting() noexcept;
  void AcceptLoop(int fd) noexcept;
};

void TIdHTTPServer::Impl::Start(const TIdHTTPServer& settings) {
  Limits = settings.Limits;
  Handler = settings.OnCommandGet;
  Tls = settings.Tls;
  Stopping.store(false);
  Sockets.emplace(settings.DefaultPort, settings.ListenQueue);
  Room.emplace(Limits.MaxBodyBytesHeld);
  try {
    Threads.emplace(Limits.MaxConnections, Limits.ThreadStackSize * kStackFactor,
                    [this](const TAcceptedConnection& connection, const std::atomic<bool>& stopped) {
                      const TAbandonReason why =
                          ServeConnection(connection, stopped, Limits, *Room, Handler, Tls.get());
                      // Counted before the connection closes, so a sender sees the count once it sees the close.
                      if (why != TAbandonReason::None) Abandoned[static_cast<std::size_t>(why)].fetch_add(1);
                    });
    for (const int fd : {Sockets->IPv4(), Sockets->IPv6()}) {
      if (fd >= 0) Accepting.emplace_back([this, fd] { AcceptLoop(fd); });
    }
  } catch (...) {
    StopAccepting();
    Room->Close();
    Threads.reset();
    Sockets.reset();
    throw;
  }
  Active.store(true);
}

void TIdHTTPServer::Impl::StopAccepting() noexcept {
  Stopping.store(true);
  if (Sockets) {
    // Wakes each accepting thread's wait at once (else within kAcceptWait).
    for (const int fd : {Sockets->IPv4(), Sockets->IPv6()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (std::thread& t : Accepting) t.join();
  Accepting.clear();
}

void TIdHTTPServer::Impl::Stop() noexcept {
  if (!Active.exchange(false)) return;
  // Nothing new comes in: the accepting threads are joined and the
  // listening sockets closed before the open connections are shut.
  StopAccepting();
  Sockets.reset();
  Room->Close();  // a body waiting for room waits no more
  Threads->StopAndJoin();
  Threads.reset();
}

void TIdHTTPServer::Impl::AcceptLoop(int fd) noexcept {
  common::NameThisThread("accept");
  while (!Stopping.load()) {
    // Connection threads join the ended ones as they start; here only when
    // no connection has come for a while.
    if (common::PollFor(fd, POLLIN, kAcceptWait) <= 0) {
      Threads->Tidy();
      continue;
    }
    // Take every pending connection.
    while (!Stopping.load()) {
      TAcceptedConnection connection;
      socklen_t len = sizeof connection.Peer;
      connection.Fd = ::accept4(fd, reinterpret_cast<sockaddr*>(&connection.Peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection.Fd >= 0) {
        connection.AcceptedAt = std::chrono::steady_clock::now();
        Threads->Hand(connection);
        continue;
      }
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of resources: the pending connection stays queued; do not spin.
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
      break;  // EAGAIN (none left) or a failure dropped without a trace
    }
  }
}

TIdHTTPServer::TIdHTTPServer() : impl_(std::make_unique<Impl>()) {}

TIdHTTPServer::~TIdHTTPServer() { impl_->Stop(); }

void TIdHTTPServer::SetActive(bool active) {
  if (active) {
    if (!impl_->Active.load()) impl_->Start(*this);
  } else {
    impl_->Stop();
  }
}

bool TIdHTTPServer::Active() const { return impl_->Active.load(); }

uint16_t TIdHTTPServer::BoundPort() const { return impl_->Active.load() ? impl_->Sockets->Port() : 0; }

std::uint64_t TIdHTTPServer::Abandoned(TAbandonReason reason) const {
  const auto at = static_cast<std::size_t>(reason);
  return reason == TAbandonReason::None || at >= kAbandonReasons ? 0 : impl_->Abandoned[at].load();
}

bool TIdHTTPServer::ListeningIPv6() const { return impl_->Active.load() && impl_->Sockets->IPv6() >= 0; }

}  // namespace merrowin::listener
