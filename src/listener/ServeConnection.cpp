#include "listener/ServeConnection.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Posix.h"
#include "listener/ReplyWriter.h"
#include "listener/RequestReader.h"

namespace merrowin::listener {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 16384;

// Sends all of data; each wait for room lasts at most `most`.
bool SendAll(int fd, std::string_view data, int flags, std::chrono::milliseconds most) {
  return common::WriteFully(fd, data, {true, flags}, [fd, most] { return common::WaitForRoom(fd, most); }).Error == 0;
}

// Waits for request bytes at most `most` and never past `deadline`. False:
// the wait ran out (or failed).
bool WaitForBytes(int fd, Clock::time_point deadline, std::chrono::milliseconds most) {
  const auto now = Clock::now();
  if (now >= deadline) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return common::PollFor(fd, POLLIN, std::min(left, most)) > 0;
}

TIdContext ContextOf(const sockaddr_storage& peer) {
  TIdContext context;
  char text[INET6_ADDRSTRLEN] = {};
  context.Family = peer.ss_family;
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &peer, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    context.PeerPort = ntohs(v4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &peer, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    context.PeerPort = ntohs(v6.sin6_port);
  }
  context.PeerIP = text;
  return context;
}

}  // namespace

void ServeConnection(const TAcceptedConnection& connection, const std::atomic<bool>& stopped,
                     const TListenerLimits& limits, TBodyRoom& room, const TIdHTTPCommandEvent& handler) {
  const int fd = connection.Fd;
  TRequestReader reader(limits.Request);
  TBodyLease lease(room);
  reader.SetBodyRoom(0);
  const Clock::time_point deadline = connection.AcceptedAt + limits.RequestDeadline;
  char buffer[kReadBufferBytes];
  std::string_view pending;  // read and not yet taken by the reader

  TReadStatus status = TReadStatus::NeedMore;
  while (status == TReadStatus::NeedMore) {
    if (pending.empty()) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending = std::string_view(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        status = reader.FeedEof().Status;
        if (stopped.load()) return;  // the stop shut the connection: no event
        continue;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitForBytes(fd, deadline, limits.IdleWait)) return;  // too slow: abandoned
        continue;
      } else {
        return;  // reset: abandoned
      }
    }
    const TFeedResult fed = reader.Feed(pending);
    pending.remove_prefix(fed.Consumed);
    status = fed.Status;
    if (status == TReadStatus::NeedMore && !pending.empty()) {
      // The body needs room: it waits for it, within the request's deadline,
      // and reads nothing meanwhile.
      const std::size_t wanted = reader.BodyRoomWanted(pending.size());
      if (wanted == 0 || !lease.Take(wanted, deadline)) return;  // abandoned
      reader.SetBodyRoom(reader.BodyRoom() + wanted);
    }
    if (stopped.load()) return;
  }
  if (status != TReadStatus::Complete) return;

  TIdHTTPRequestInfo& request = reader.Request();
  TIdHTTPResponseInfo reply;
  if (RaisesRequestEvent(request.CommandType) && handler) {
    TIdContext context = ContextOf(connection.Peer);
    context.AcceptedAt = connection.AcceptedAt;
    try {
      handler(context, request, reply);
    } catch (const EIdSocketError&) {
      return;  // abandoned
    } catch (const std::exception& e) {
      SetHandlerFailure(reply, e.what());
    } catch (...) {
      SetHandlerFailure(reply, {});
    }
  }
  // The body and whatever the handler made of it are gone: its room is free.
  std::string().swap(request.NotificationText);
  // After a burst of big bodies the allocator's per-thread pools hold their
  // peak: what they keep free goes back to the system.
  if (lease.Return(limits.GiveBackAfterBodyBytes)) ::malloc_trim(0);

  const TReplyWrites writes = PlanReply(reply);
  bool sent = true;
  if (!writes.Head.empty()) {
    sent = SendAll(fd, writes.Head, writes.Body.empty() ? 0 : MSG_MORE, limits.WriteWait);
  }
  if (sent && !writes.Body.empty()) sent = SendAll(fd, writes.Body, 0, limits.WriteWait);
  // Orderly close: the sending side first; the connection threads close the socket.
  ::shutdown(fd, SHUT_WR);
}

}  // namespace merrowin::listener
