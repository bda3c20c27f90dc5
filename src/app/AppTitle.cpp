#include "app/AppTitle.h"

#include <unistd.h>

#include <array>

namespace merrowin::app {

std::string DeriveApplicationTitle(std::string_view executablePath) {
  std::string_view name = executablePath;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::string title(name);
  // ASCII only: file names here are UTF-8, and folding their bytes as
  // Latin-1 letters would break multi-byte characters.
  for (std::size_t i = 1; i < title.size(); ++i) {
    char& c = title[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return title;
}

std::string ExecutablePath(const char* argv0) {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
  return argv0 ? std::string(argv0) : std::string();
}

}  // namespace merrowin::app
