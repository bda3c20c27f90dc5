/*
 * Reads a process's memory, thread and CPU figures out of the text files under /proc, and polls
 * conditions against a steady clock. Nothing is kept between calls, so a caller measures growth by
 * subtracting two readings.
 */
#include "robustness/Probe.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace merrowin::robustness {

namespace {

std::string ProcPath(pid_t pid, const char* file) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

std::size_t Field(const std::string& line, const char* name) {
  const std::string prefix = std::string(name) + ":";
  if (line.compare(0, prefix.size(), prefix) != 0) return 0;
  // stoul skips the padding before the number and stops at the unit: "VmHWM:    5120 kB" gives
  // 5120.
  return std::stoul(line.substr(prefix.size()));
}

}  // namespace

TProcStatus ReadStatus(pid_t pid) {
  TProcStatus s;
  std::ifstream in(ProcPath(pid, "status"));
  // If the file cannot be opened the loop never runs and every figure stays 0.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmPeak:")) s.VmPeakKiB = Field(line, "VmPeak");
    if (line.starts_with("VmHWM:")) s.VmHWMKiB = Field(line, "VmHWM");
    if (line.starts_with("VmRSS:")) s.VmRSSKiB = Field(line, "VmRSS");
    if (line.starts_with("Threads:")) s.Threads = Field(line, "Threads");
  }
  return s;
}

// The temporary stream is flushed and closed within this statement, so a following ReadStatus sees
// the new peak.
void ResetPeakResident() { std::ofstream(ProcPath(0, "clear_refs")) << "5"; }

std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in(ProcPath(pid, "stat"));
  std::string all;
  std::getline(in, all);  // one line
  // The command name may hold blanks and parentheses: fields count from the last ")".
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, 150 user and 50 system ticks give 2000 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so even a zero limit gets one try.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace merrowin::robustness
