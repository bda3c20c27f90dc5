// The bounds of the postback check, one definition each.
#pragma once

#include <chrono>
#include <cstddef>

namespace merrowin::postback {

// A notification stays matchable this long after it was noted...
inline constexpr std::chrono::minutes kMatchableFor{10};
// ...and among at most this many of the newest...
inline constexpr std::size_t kMatchableCount = 10'000;
// ...whose bodies take at most this many bytes in all; whichever bound is
// reached first drops the oldest.
inline constexpr std::size_t kMatchableBodyBytes = std::size_t{64} << 20;

// A difference's one-line text quotes at most this many bytes of what was
// sent and what came back; the record keeps them whole.
inline constexpr std::size_t kQuoteBytes = 40;

}  // namespace merrowin::postback
