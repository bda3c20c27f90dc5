// What the robustness tests measure about a process: memory, threads, CPU
// time (from /proc). Qt-free. (How much longer things may take under a
// sanitizer is tests/Slack.h's.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace merrowin::robustness {

struct TProcStatus {
  std::size_t VmPeakKiB = 0;  // peak virtual size
  std::size_t VmHWMKiB = 0;   // peak resident size (since the last ResetPeakResident)
  std::size_t VmRSSKiB = 0;   // resident size now
  std::size_t Threads = 0;
};

// /proc/<pid>/status; pid 0: this process.
TProcStatus ReadStatus(pid_t pid = 0);
// Starts VmHWM afresh at the current resident size (this process).
void ResetPeakResident();
// User plus system CPU time the process has used so far.
std::chrono::milliseconds CpuTime(pid_t pid);

// Polls `done` every 10 ms until it holds or `limit` has passed.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace merrowin::robustness
