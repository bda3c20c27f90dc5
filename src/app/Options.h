// The command line. With no arguments the program opens its window, listens
// on the default port and validates with the payment service's sandbox
// (common/Defaults.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/Check.h"
#include "common/Defaults.h"
#include "relay/Replay.h"

namespace merrowin::app {

struct TOptions {
  std::uint16_t Port = common::kDefaultPort;
  std::string Endpoint{common::kDefaultEndpoint};
  std::string CAFile;     // extra trusted roots (PEM); empty: the system's only
  std::string ForwardTo;  // --forward-to: an http:// or https:// URL; empty: no forward
  bool Console = false;
  std::string RecordPath;  // --record: where each notification's record goes; empty: nowhere
  bool Json = false;       // --json: standard output carries the records instead of the log lines
  // --postback: where the merchant's listener posts back for validation; empty: no endpoint.
  std::string PostbackUrl;
  std::string PostbackCert;  // --postback-cert, with --postback-key and an https:// --postback only
  std::string PostbackKey;
  bool Notifications = false;  // --notifications: the notifications window opens at start (window mode only)
  bool Help = false;
  bool Version = false;
  // `replay`: the listener's options are not given then.
  std::optional<relay::TReplayJob> Replay;
  // `check`: likewise.
  std::optional<check::TCheckJob> Check;
};

struct TParseResult {
  std::optional<TOptions> Options;  // empty on error
  std::string Error;                // one line saying what is wrong
  bool InReplay = false;            // the error is in the replay's arguments
  bool InCheck = false;             // the error is in the check's arguments
};

TParseResult ParseOptions(const std::vector<std::string_view>& args);

// What makes these options wrong for window mode (one line), or nothing.
std::string WindowModeError(const TOptions& options);

// The text --help prints.
std::string HelpText(std::string_view program);

// What a bad argument prints on standard error: the program's name and the
// error on one line, the usage synopsis (the replay's for an error in its
// arguments, the check's for one in its), and where to find the rest.
std::string ArgumentErrorText(std::string_view program, std::string_view error, bool inReplay = false,
                              bool inCheck = false);

}  // namespace merrowin::app
