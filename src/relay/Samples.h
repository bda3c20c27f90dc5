// Finding the shipped samples.jsonl for `replay --samples`, installed or
// run from the build tree.
#pragma once

#include <filesystem>
#include <optional>

namespace merrowin::relay {

// The directory of the running executable (/proc/self/exe); empty when it
// cannot be read.
std::filesystem::path ExecutableDirectory();

// The first of these that is a regular file: <executableDir>/../<datadir>/
// merrowin/samples.jsonl (the installed copy, datadir being the install's
// data directory, "share"), then <sourceDataDir>/samples.jsonl (the source
// tree's copy, for a binary run from the build tree). The installed copy
// comes first so an installed binary never reads a source tree left at the
// path it was built from.
std::optional<std::filesystem::path> FindSamples(const std::filesystem::path& executableDir,
                                                 const std::filesystem::path& sourceDataDir);

// The same with this build's own directories.
std::optional<std::filesystem::path> FindSamples();

}  // namespace merrowin::relay
