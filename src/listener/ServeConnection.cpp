#include "listener/ServeConnection.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/Posix.h"
#include "listener/ReplyWriter.h"
#include "listener/RequestReader.h"
#include "net/TlsServer.h"

namespace merrowin::listener {

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 16384;

// Sends all of data; each wait for room lasts at most `most`.
bool SendAll(int fd, std::string_view data, int flags, std::chrono::milliseconds most) {
  return common::WriteFully(fd, data, {true, flags}, [fd, most] { return common::WaitForRoom(fd, most); }).Error == 0;
}

// Waits for request bytes at most `most` and never past `deadline`. False:
// the wait ran out (or failed).
bool WaitForBytes(int fd, TClock::time_point deadline, std::chrono::milliseconds most) {
  const auto now = TClock::now();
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

// One read of request bytes into `buffer`: the bytes read, or none (after an
// interruption, after a wait that found bytes, and at the close, which has
// been fed to `reader`), or the reason the request is abandoned.
struct TReadSome {
  std::string_view Bytes;
  TAbandonReason Reason = TAbandonReason::None;
};

TReadSome ReadSome(int fd, std::span<char> buffer, TClock::time_point deadline, const TListenerLimits& limits,
                   const std::atomic<bool>& stopped, TRequestReader& reader) {
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n > 0) return {std::string_view(buffer.data(), static_cast<std::size_t>(n))};
  if (n == 0) {
    reader.FeedEof();
    if (stopped.load()) return {{}, TAbandonReason::Stopped};  // the stop shut the connection: no event
    return {};
  }
  if (errno == EINTR) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    if (!WaitForBytes(fd, deadline, limits.IdleWait)) return {{}, TAbandonReason::TooSlow};
    return {};
  }
  return {{}, TAbandonReason::ConnectionFailed};  // reset
}

// The same over TLS: the TLS connection's own bounded waits stand for the
// socket's.
TReadSome ReadSomeTls(net::TTlsServerConnection& tls, std::span<char> buffer, TClock::time_point deadline,
                      const TListenerLimits& limits, const std::atomic<bool>& stopped, TRequestReader& reader) {
  const TClock::time_point wait = std::min(deadline, TClock::now() + limits.IdleWait);
  const common::TResult<std::size_t> n = tls.Read(buffer.data(), buffer.size(), wait);
  if (!n) {
    if (stopped.load()) return {{}, TAbandonReason::Stopped};
    return {{}, TClock::now() >= wait ? TAbandonReason::TooSlow : TAbandonReason::ConnectionFailed};
  }
  if (*n == 0) {
    reader.FeedEof();
    if (stopped.load()) return {{}, TAbandonReason::Stopped};
    return {};
  }
  return {std::string_view(buffer.data(), *n)};
}

// Reads one request into `reader`, taking room in `lease` for its body;
// `readSome` is one of the two above, bound to its connection. None: the
// request is complete.
template <typename TReadFn>
TAbandonReason ReadRequest(const TAcceptedConnection& connection, const std::atomic<bool>& stopped,
                           const TListenerLimits& limits, TRequestReader& reader, common::TByteLease& lease,
                           TReadFn&& readSome) {
  const TClock::time_point deadline = connection.AcceptedAt + limits.RequestDeadline;
  char buffer[kReadBufferBytes];
  std::string_view pending;  // read and not yet taken by the reader
  while (reader.Status() == TReadStatus::NeedMore) {
    if (pending.empty()) {
      const TReadSome read = readSome(std::span<char>(buffer), deadline, reader);
      if (read.Reason != TAbandonReason::None) return read.Reason;
      pending = read.Bytes;
      continue;
    }
    const TFeedResult fed = reader.Feed(pending);
    pending.remove_prefix(fed.Consumed);
    if (fed.Status == TReadStatus::NeedMore && !pending.empty()) {
      // The body needs room: it waits for it, within the request's deadline,
      // and reads nothing meanwhile.
      const std::size_t wanted = reader.BodyRoomWanted(pending.size());
      if (wanted == 0 || !lease.Take(wanted, deadline)) {
        return stopped.load() ? TAbandonReason::Stopped : TAbandonReason::NoBodyRoom;
      }
      reader.SetBodyRoom(reader.BodyRoom() + wanted);
    }
    if (reader.Status() == TReadStatus::Abandoned) return reader.Reason();
    if (stopped.load()) return TAbandonReason::Stopped;
  }
  return reader.Status() == TReadStatus::Complete ? TAbandonReason::None : reader.Reason();
}

// Raises the request event (when bound and the method raises it) and fills
// `reply`; a failure of the handler's own becomes the failure reply.
TAbandonReason RaiseEvent(const TAcceptedConnection& connection, TIdHTTPRequestInfo& request,
                          TIdHTTPResponseInfo& reply, const TIdHTTPCommandEvent& handler) {
  if (!RaisesRequestEvent(request.CommandType) || !handler) return TAbandonReason::None;
  TIdContext context = ContextOf(connection.Peer);
  context.AcceptedAt = connection.AcceptedAt;
  try {
    handler(context, request, reply);
  } catch (const EIdSocketError&) {
    return TAbandonReason::HandlerSocketError;
  } catch (const std::exception& e) {
    SetHandlerFailure(reply, e.what());
  } catch (...) {
    SetHandlerFailure(reply, {});
  }
  return TAbandonReason::None;
}

void SendReply(int fd, TIdHTTPResponseInfo& reply, const TListenerLimits& limits) {
  const TReplyWrites writes = PlanReply(reply);
  bool sent = true;
  if (!writes.Head.empty()) {
    sent = SendAll(fd, writes.Head, writes.Body.empty() ? 0 : MSG_MORE, limits.WriteWait);
  }
  if (sent && !writes.Body.empty()) sent = SendAll(fd, writes.Body, 0, limits.WriteWait);
  // Orderly close: the sending side first; the connection threads close the socket.
  ::shutdown(fd, SHUT_WR);
}

// The same over TLS: one write of both parts, close_notify, then the
// sending side shut.
void SendReplyTls(int fd, net::TTlsServerConnection& tls, TIdHTTPResponseInfo& reply, const TListenerLimits& limits) {
  const TReplyWrites writes = PlanReply(reply);
  std::string bytes = writes.Head;
  bytes.append(writes.Body);
  if (tls.Write(bytes, TClock::now() + limits.WriteWait)) tls.Shutdown();
  ::shutdown(fd, SHUT_WR);
}

// What ServeConnection does once the request's bytes can be read: read it,
// raise the event, free the body's room. None: `reply` is to be sent.
template <typename TReadFn>
TAbandonReason ReadAndHandle(const TAcceptedConnection& connection, const std::atomic<bool>& stopped,
                             const TListenerLimits& limits, common::TByteRoom& room, const TIdHTTPCommandEvent& handler,
                             TIdHTTPResponseInfo& reply, TReadFn&& readSome) {
  TRequestReader reader(limits.Request);
  common::TByteLease lease(room);
  reader.SetBodyRoom(0);
  if (const TAbandonReason why = ReadRequest(connection, stopped, limits, reader, lease, readSome);
      why != TAbandonReason::None) {
    return why;
  }

  TIdHTTPRequestInfo& request = reader.Request();
  if (const TAbandonReason why = RaiseEvent(connection, request, reply, handler); why != TAbandonReason::None) {
    return why;
  }
  // The body and whatever the handler made of it are gone: its room is free.
  std::string().swap(request.NotificationText);
  // After a burst of big bodies the allocator's per-thread pools hold their
  // peak: what they keep free goes back to the system.
  if (lease.Return(limits.GiveBackAfterBodyBytes)) ::malloc_trim(0);
  return TAbandonReason::None;
}

}  // namespace

TAbandonReason ServeConnection(const TAcceptedConnection& connection, const std::atomic<bool>& stopped,
                               const TListenerLimits& limits, common::TByteRoom& room,
                               const TIdHTTPCommandEvent& handler, const net::TTlsServerContext* tls) {
  const int fd = connection.Fd;
  TIdHTTPResponseInfo reply;
  if (tls == nullptr) {
    if (const TAbandonReason why =
            ReadAndHandle(connection, stopped, limits, room, handler, reply,
                          [&](std::span<char> buffer, TClock::time_point deadline, TRequestReader& reader) {
                            return ReadSome(fd, buffer, deadline, limits, stopped, reader);
                          });
        why != TAbandonReason::None) {
      return why;
    }
    SendReply(fd, reply, limits);
    return TAbandonReason::None;
  }

  // TLS: the handshake first, within the request's deadline.
  net::TTlsServerConnection conn(*tls, fd);
  const TClock::time_point deadline = connection.AcceptedAt + limits.RequestDeadline;
  const TClock::time_point handshakeBy = std::min(deadline, TClock::now() + limits.IdleWait);
  if (!conn.Handshake(handshakeBy)) {
    if (stopped.load()) return TAbandonReason::Stopped;
    return TClock::now() >= handshakeBy ? TAbandonReason::TooSlow : TAbandonReason::ConnectionFailed;
  }
  if (const TAbandonReason why =
          ReadAndHandle(connection, stopped, limits, room, handler, reply,
                        [&](std::span<char> buffer, TClock::time_point until, TRequestReader& reader) {
                          return ReadSomeTls(conn, buffer, until, limits, stopped, reader);
                        });
      why != TAbandonReason::None) {
    return why;
  }
  SendReplyTls(fd, conn, reply, limits);
  return TAbandonReason::None;
}

}  // namespace merrowin::listener
