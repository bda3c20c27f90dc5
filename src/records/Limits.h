// The bounds of the notification records, in one place.
#pragma once

#include <cstddef>

namespace merrowin::records {

// Keys the resend index remembers, this run's and the record file's at
// start together; beyond it the oldest go first. A key costs about 60 bytes
// whatever its length (bench/README.md, resend index), so the index stays
// at about 15 MB however many distinct notifications arrive, and at a
// notification a minute it still covers the service's days of resending.
inline constexpr std::size_t kMaxResendKeys = 250'000;

// The longest `received` the index keeps for a key; this program writes 24
// bytes ("2026-12-24T08:36:39.899Z"). A record file's line with a longer
// one was not written by it and is not remembered.
inline constexpr std::size_t kMaxReceivedBytes = 31;

// Containers (objects and arrays) open at once in one record line, the
// record object itself counted. A record as written nests three deep; a
// line nested deeper is a bad line, so a hostile file cannot exhaust a
// stack or the time of a start.
inline constexpr std::size_t kMaxRecordLineDepth = 64;

// Charset names whose check (do they read a form's ASCII as itself?) is
// remembered, each as given. The check is some seventy conversions, run on
// every decode of a body otherwise; names beyond it are checked each time.
inline constexpr std::size_t kCharsetChecksKept = 256;

// How much of a record file one read takes.
inline constexpr std::size_t kRecordFileReadPiece = std::size_t{1} << 20;

}  // namespace merrowin::records
