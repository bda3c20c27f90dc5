// Log lines of 0 to 7 characters drawn from an alphabet of the characters
// that matter to the append rule, the same lines for the same seed: the
// batch-against-line-by-line tests of the rule and of the window's log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merrowin::app::test {

inline std::vector<std::string> SomeLines(std::uint32_t seed, int count, std::string_view alphabet) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    std::string line(seed >> 29, 'x');
    for (auto& ch : line) {
      seed = seed * 1664525u + 1013904223u;
      ch = alphabet[(seed >> 24) % alphabet.size()];
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace merrowin::app::test
