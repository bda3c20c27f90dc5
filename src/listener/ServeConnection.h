// Serving one connection: its bytes through the request reader, the request
// event, the reply writer's bytes back, the sending side shut.
#pragma once

#include <atomic>

#include "common/ByteRoom.h"
#include "listener/ConnectionThreads.h"
#include "listener/IdHTTPServer.h"

namespace merrowin::listener {

// Reads one request within the limits, raises `handler` for GET, HEAD and
// POST (when bound), sends the reply and shuts the sending side down. An
// abandoned request gets no byte. Returns early once `stopped` is set. A
// body's bytes are held in `room` from before they are read until the
// handler has returned. A failure to allocate abandons the request (it
// comes out as std::bad_alloc, as any other failure of the listener's own).
// Returns why the request was abandoned, None when it was served. With
// `tls`, the connection is a TLS one: the server handshake comes first
// (within the request's deadline; a failed one abandons the request), and
// the request and reply go through it.
TAbandonReason ServeConnection(const TAcceptedConnection& connection, const std::atomic<bool>& stopped,
                               const TListenerLimits& limits, common::TByteRoom& room,
                               const TIdHTTPCommandEvent& handler, const net::TTlsServerContext* tls = nullptr);

}  // namespace merrowin::listener
