/*
 * Accepts connections on one background thread and takes each through the same steps: read a
 * request, record it, run the callback, act out the scripted mode, close. Test threads share the
 * recorded requests, the counters and the stop flag with it under m_, and cv_ wakes those that
 * wait for a count. Because connections are served in turn, a stalled one holds up the next until
 * its client goes, the wait runs out or the server stops.
 */
#include "support/HttpTestServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/LoopbackSocket.h"
#include "support/TlsServerParts.h"

namespace merrowin::testsupport {
namespace {

// How long the server waits for request bytes or the client's end.
constexpr auto kWait = std::chrono::seconds(10);

// True also when poll reports a hang-up or an error, so the accept or recv that follows is what
// finds out. A poll that itself fails counts as not readable.
bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

THttpTestServer::THttpTestServer(THandlerScript script) : script_(std::move(script)) {
  listenFd_ = script_.OnIPv6 ? ListenOnLoopback6(16, &port_, "the HTTP test server")
                             : ListenOnLoopback(16, &port_, "the HTTP test server");
  // Started last, since Serve uses the listening descriptor and the script at once.
  thread_ = std::thread([this] { Serve(); });
}

THttpTestServer::~THttpTestServer() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  // Serve looks at stop_ about every 20 ms while idle or holding a connection, but a read of an
  // unfinished request can delay the join by up to kWait. The listening descriptor is closed after
  // the join, so the thread never polls a closed one.
  thread_.join();
  ::close(listenFd_);
}

std::string THttpTestServer::Url(std::string_view target) const {
  return std::string(script_.OnIPv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(target);
}

std::vector<std::string> THttpTestServer::Requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool THttpTestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool THttpTestServer::WaitForFinished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
}

std::size_t THttpTestServer::Resets() const {
  std::lock_guard lock(m_);
  return resets_;
}

void THttpTestServer::Serve() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (stop_) return;
    }
    // The short limit is what lets the loop come back to stop_ when no client connects.
    if (!Readable(listenFd_, std::chrono::milliseconds(20))) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd);
    ::close(fd);
    {
      std::lock_guard lock(m_);
      // Counted after the close, so WaitForFinished returning true means the descriptors of those
      // connections are already closed here.
      ++finished_;
    }
    cv_.notify_all();
  }
}

void THttpTestServer::ServeOne(int fd) {
  std::string bytes;
  char buf[16384];
  // RequestLength gives 0 while the request is incomplete. If the client leaves or stays silent
  // for kWait, the loop ends and the bytes so far are recorded anyway, even an empty string.
  while (RequestLength(bytes) == 0) {
    if (!Readable(fd, kWait)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(m_);
    requests_.push_back(bytes);
  }
  cv_.notify_all();
  // Called without m_ held, so the callback may use Requests() or the wait methods without a
  // deadlock.
  if (script_.BeforeReply) script_.BeforeReply(bytes);

  switch (script_.Mode) {
    case THandlerScript::TMode::Reset:
      // Sets the option only; the close in Serve then sends the reset.
      ResetOnClose(fd);
      return;
    case THandlerScript::TMode::Reply:
    case THandlerScript::TMode::ReplyAndHold:
      // send may take part of the reply, so the view shrinks by what went out. MSG_NOSIGNAL turns
      // a vanished client into an error return instead of a SIGPIPE that would end the test
      // process.
      for (std::string_view out = script_.Reply; !out.empty();) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      // Ends the reply with an end-of-file the client can see while its own bytes can still be
      // read. ReplyAndHold skips this, so its client sees no end.
      if (script_.Mode == THandlerScript::TMode::Reply) ::shutdown(fd, SHUT_WR);
      [[fallthrough]];
    case THandlerScript::TMode::Stall:
      // Until the client's end (or the test's), so it is the client that closes.
      for (const auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
        {
          std::lock_guard lock(m_);
          if (stop_) return;
        }
        if (!Readable(fd, std::chrono::milliseconds(20))) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == ECONNRESET) {
          std::lock_guard lock(m_);
          ++resets_;
        }
        if (n <= 0) return;
      }
  }
}

}  // namespace merrowin::testsupport
