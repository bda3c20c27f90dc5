// The command line. With no arguments the program behaves as it always has:
// a window, the default port, the payment service's sandbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Defaults.h"

namespace merrowin::app {

struct TOptions {
  std::uint16_t Port = common::kDefaultPort;
  std::string Endpoint{common::kDefaultEndpoint};
  std::string CAFile;  // extra trusted roots (PEM); empty: the system's only
  bool Console = false;
  std::string RecordPath;  // --record: where each notification's record goes; empty: nowhere
  bool Json = false;       // --json: standard output carries the records instead of the log lines
  bool Help = false;
  bool Version = false;
};

struct TParseResult {
  std::optional<TOptions> Options;  // empty on error
  std::string Error;                // one line saying what is wrong
};

TParseResult ParseOptions(const std::vector<std::string_view>& args);

// What makes these options wrong for window mode (one line), or nothing.
std::string WindowModeError(const TOptions& options);

// The text --help prints.
std::string HelpText(std::string_view program);

// What a bad argument prints on standard error: the program's name and the
// error on one line, the usage synopsis, and where to find the rest.
std::string ArgumentErrorText(std::string_view program, std::string_view error);

}  // namespace merrowin::app
