/*
 * Locates the samples file by probing candidate paths in order. An empty directory argument skips
 * its candidate, which is how a failed lookup of the executable falls through to the source tree.
 */
#include "relay/Samples.h"

#include <system_error>

namespace merrowin::relay {
namespace {

constexpr const char* kSamplesFile = "samples.jsonl";

bool IsFile(const std::filesystem::path& p) {
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe.parent_path();
}

std::optional<std::filesystem::path> FindSamples(const std::filesystem::path& executableDir,
                                                 const std::filesystem::path& sourceDataDir) {
  if (!executableDir.empty()) {
    const auto installed = executableDir / ".." / MERROWIN_INSTALL_DATADIR / "merrowin" / kSamplesFile;
    // The ".." is folded away only after the path itself was found to exist.
    if (IsFile(installed)) return installed.lexically_normal();
  }
  if (!sourceDataDir.empty()) {
    const auto source = sourceDataDir / kSamplesFile;
    if (IsFile(source)) return source;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> FindSamples() {
  return FindSamples(ExecutableDirectory(), MERROWIN_SOURCE_DATA_DIR);
}

}  // namespace merrowin::relay
