// The notifications window's bounds: one definition each.
#pragma once

#include <cstddef>

namespace merrowin::notifications {

// Rows the window holds; past it the oldest row goes for each new one.
inline constexpr std::size_t kMaxRows = 100'000;

// A record line longer than this is not kept in memory: its row keeps the
// columns only, and the details are read back from the record file at the
// row's offset, or shown as dropped when there is no file.
inline constexpr std::size_t kMaxKeptLineBytes = 64 * 1024;

// A row keeps the details (differences named) of its last this many
// postbacks; the earlier ones are only counted.
inline constexpr std::size_t kMaxPostbacksKept = 16;

}  // namespace merrowin::notifications
