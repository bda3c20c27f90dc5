#include "app/Options.h"

#include <unistd.h>

#include <charconv>

namespace merrowin::app {
namespace {

bool ParsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Only https URLs with a host are accepted: the validation request must be
// encrypted and verified.
bool PlausibleEndpoint(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  std::string_view rest = url.substr(scheme.size());
  std::size_t hostEnd = rest.find_first_of(":/?#");
  if (hostEnd == 0) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

TParseResult ParseOptions(const std::vector<std::string_view>& args) {
  TOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
    }
    auto value = [&](std::string_view& out) -> bool {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    auto flag = [&](bool& field) -> std::optional<std::string> {
      if (inlineValue) return "option " + std::string(name) + " takes no value";
      field = true;
      return std::nullopt;
    };

    std::optional<std::string> error;
    std::string_view v;
    if (name == "--help" || name == "-h") {
      error = flag(o.Help);
    } else if (name == "--version") {
      error = flag(o.Version);
    } else if (name == "--console") {
      error = flag(o.Console);
    } else if (name == "--port") {
      if (!value(v))
        error = "option --port needs a value";
      else if (!ParsePort(v, o.Port))
        error = "invalid port '" + std::string(v) + "': expected a number from 0 to 65535";
    } else if (name == "--endpoint") {
      if (!value(v))
        error = "option --endpoint needs a value";
      else if (!PlausibleEndpoint(v))
        error = "invalid endpoint '" + std::string(v) + "': expected an https:// URL with a host";
      else
        o.Endpoint = std::string(v);
    } else if (name == "--ca-file") {
      if (!value(v))
        error = "option --ca-file needs a value";
      else if (v.empty() || access(std::string(v).c_str(), R_OK) != 0)
        error = "cannot read the CA file '" + std::string(v) + "'";
      else
        o.CAFile = std::string(v);
    } else {
      error = "unknown argument '" + std::string(arg) + "'";
    }
    if (error) return TParseResult{std::nullopt, *error};
  }
  return TParseResult{o, {}};
}

std::string UsageText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + " [--console] [--port N] [--endpoint URL] [--ca-file FILE]\n"
         "       " + p + " --help | --version\n"
         "\n"
         "Listens for payment notifications over plain HTTP, shows each one in the\n"
         "activity log, posts it back over HTTPS to the validation endpoint with\n"
         "\"&cmd=_notify-validate\" appended and shows the answer. A failed validation\n"
         "is reported in a message box. The sender always gets \"200 OK\" once the\n"
         "exchange is over.\n"
         "\n"
         "Options:\n"
         "  --console        no window: log lines go to standard output, message boxes\n"
         "                   to standard error; chosen by itself when there is no\n"
         "                   display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n"
         "  --port N         TCP port to listen on, IPv4 and IPv6 (default 82; 0 lets the\n"
         "                   system choose, and standard error tells which)\n"
         "  --endpoint URL   validation endpoint, https only\n"
         "                   (default " + std::string(kSandboxEndpoint) + ")\n"
         "  --ca-file FILE   extra trusted root certificates (PEM) for the endpoint,\n"
         "                   added to the system's\n"
         "  --help           show this text and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "Exit status: 0 after the window is closed (or SIGINT/SIGTERM), 1 when the\n"
         "listener cannot start, 2 for a bad argument.\n";
}

}  // namespace merrowin::app
