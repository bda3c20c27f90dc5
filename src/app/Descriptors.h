// The process's descriptors at start: standard ones that were left closed,
// and the limit on how many may be open.
#pragma once

#include <cstddef>

namespace merrowin::app {

struct TStandardDescriptors {
  bool InputWasClosed = false;
  bool OutputWasClosed = false;
  bool ErrorWasClosed = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// anything else opens a descriptor: otherwise the program's own pipes and
// sockets would take those numbers, and a line meant for standard output
// would land in one of them. Says which were closed.
TStandardDescriptors EnsureStandardDescriptors() noexcept;

// Raises the soft limit on open descriptors toward the hard limit, as far as
// `needed`; never lowers it. Returns the soft limit in force afterwards.
std::size_t RaiseDescriptorLimit(std::size_t needed) noexcept;

}  // namespace merrowin::app
