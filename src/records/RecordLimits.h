// The bounds of reading record lines back, in one place.
#pragma once

#include <cstddef>

namespace merrowin::records {

// Containers (objects and arrays) open at once in one record line, the
// record object itself counted. A record as written nests three deep; a
// line nested deeper is a bad line, so a hostile file cannot exhaust a
// stack or the time of a start.
inline constexpr std::size_t kMaxRecordLineDepth = 64;

// How much of a record file one read takes.
inline constexpr std::size_t kRecordFileReadPiece = std::size_t{1} << 20;

}  // namespace merrowin::records
