#pragma once

#include <string>
#include <string_view>

namespace merrowin::app {

// The application title, from the executable's full path: the file name
// (after the last "/" or "\"), cut at its first ".", every character after the
// first in lower case ("MONITOR.NEW.EXE" gives "Monitor").
std::string DeriveApplicationTitle(std::string_view executablePath);

// Full path of the running executable (/proc/self/exe), or argv0 when that
// cannot be read.
std::string ExecutablePath(const char* argv0);

}  // namespace merrowin::app
