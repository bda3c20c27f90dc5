// Serving one connection: its bytes through the request reader, the request
// event, the reply writer's bytes back, the sending side shut.
#pragma once

#include <atomic>

#include "listener/ConnectionThreads.h"
#include "listener/IdHTTPServer.h"

namespace merrowin::listener {

// Reads one request within the limits, raises `handler` for GET, HEAD and
// POST (when bound), sends the reply and shuts the sending side down. An
// abandoned request gets no byte. Returns early once `stopped` is set.
void ServeConnection(const TAcceptedConnection& connection, const std::atomic<bool>& stopped,
                     const TListenerLimits& limits, const TIdHTTPCommandEvent& handler);

}  // namespace merrowin::listener
