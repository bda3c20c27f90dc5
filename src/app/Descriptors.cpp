/*
 * Fills closed standard descriptors and raises the soft open-file limit with direct system calls;
 * both functions report by value and throw nothing.
 */
#include "app/Descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace merrowin::app {
namespace {

bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1; }

}  // namespace

TStandardDescriptors EnsureStandardDescriptors() noexcept {
  TStandardDescriptors closed;
  closed.InputWasClosed = IsClosed(0);
  closed.OutputWasClosed = IsClosed(1);
  closed.ErrorWasClosed = IsClosed(2);
  // open() takes the lowest free number, so the gaps fill in order.
  for (const bool wasClosed : {closed.InputWasClosed, closed.OutputWasClosed, closed.ErrorWasClosed}) {
    // Left open on purpose: with 0 and 2 closed, the first call takes 0 and the second 2.
    if (wasClosed) (void)::open("/dev/null", O_RDWR);
  }
  return closed;
}

std::size_t RaiseDescriptorLimit(std::size_t needed) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    // Soft 1024, hard 4096 and needed 10000 ask for 4096.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    // On failure `limit` keeps the values read above, still in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? needed : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace merrowin::app
