// The relay's fixed bounds and defaults: one home for each.
#pragma once

#include <cstddef>
#include <string>

#include "common/Defaults.h"

namespace merrowin::relay {

// How much of the handler's reply body a forward keeps (in the record's
// forward.body); the rest is read and ignored.
inline constexpr std::size_t kMaxForwardReplyBody = 64 * 1024;

// Where `replay` sends without --to: this host's own listener.
inline std::string DefaultReplayUrl() { return "http://127.0.0.1:" + std::to_string(common::kDefaultPort); }

}  // namespace merrowin::relay
