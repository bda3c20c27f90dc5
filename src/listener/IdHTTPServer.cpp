// The component: starts and stops the listening sockets and the connection
// threads that accept on them and serve what they accept.
#include "listener/IdHTTPServer.h"

#include <array>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "common/ByteRoom.h"
#include "listener/ConnectionThreads.h"
#include "listener/ListeningSockets.h"
#include "listener/ServeConnection.h"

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

}  // namespace

struct TIdHTTPServer::Impl {
  // Fixed from the start to the stop.
  TListenerLimits Limits;
  TIdHTTPCommandEvent Handler;
  std::optional<TListeningSockets> Sockets;
  std::optional<common::TByteRoom> Room;
  std::optional<TConnectionThreads> Threads;

  std::atomic<bool> Active{false};
  // Requests abandoned since the server was made, by reason.
  std::array<std::atomic<std::uint64_t>, kAbandonReasons> Abandoned{};

  void Start(const TIdHTTPServer& settings);
  void Stop() noexcept;
};

void TIdHTTPServer::Impl::Start(const TIdHTTPServer& settings) {
  Limits = settings.Limits;
  Handler = settings.OnCommandGet;
  Sockets.emplace(settings.DefaultPort, settings.ListenQueue);
  Room.emplace(Limits.MaxBodyBytesHeld);
  try {
    std::vector<int> listening{Sockets->IPv4()};
    if (Sockets->IPv6() >= 0) listening.push_back(Sockets->IPv6());
    Threads.emplace(std::move(listening), Limits.MaxConnections, Limits.ThreadStackSize * kStackFactor,
                    [this](const TAcceptedConnection& connection, const std::atomic<bool>& stopped) {
                      const TAbandonReason why = ServeConnection(connection, stopped, Limits, *Room, Handler);
                      // Counted before the connection closes, so a sender sees the count once it sees the close.
                      if (why != TAbandonReason::None) Abandoned[static_cast<std::size_t>(why)].fetch_add(1);
                    });
  } catch (...) {
    Room->Close();
    Sockets.reset();
    throw;
  }
  Active.store(true);
}

void TIdHTTPServer::Impl::Stop() noexcept {
  if (!Active.exchange(false)) return;
  // Nothing new comes in: no thread accepts any more and the listening
  // sockets are closed before the open connections are shut.
  Threads->StopAccepting();
  Sockets.reset();
  Room->Close();  // a body waiting for room waits no more
  Threads->StopAndJoin();
  Threads.reset();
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

uint16_t TIdHTTPServer::BoundPort() const {
  return impl_->Active.load() ? impl_->Sockets->Port() : 0;
}

std::uint64_t TIdHTTPServer::Abandoned(TAbandonReason reason) const {
  const auto at = static_cast<std::size_t>(reason);
  return reason == TAbandonReason::None || at >= kAbandonReasons ? 0 : impl_->Abandoned[at].load();
}

bool TIdHTTPServer::ListeningIPv6() const {
  return impl_->Active.load() && impl_->Sockets->IPv6() >= 0;
}

}  // namespace merrowin::listener
