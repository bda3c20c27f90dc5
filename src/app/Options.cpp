/*
 * Turns the command line into a TParseResult and writes the help and usage texts, both from the
 * same CLI11 declarations, so an option declared here shows up in the help by itself. TCommandLine
 * declares the main options and the replay and check subcommands; ParseOptions runs the parser
 * over one, then makes the tests that need several options together, and builds the replay or
 * check job. The validators return an empty string to accept a value and otherwise the whole error
 * message, which ErrorLine later cuts out of CLI11's own text. They run during the parse, so the
 * job-building code dereferences second parses of the same text without testing them.
 */
#include "app/Options.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "check/Limits.h"
#include "common/Text.h"
#include "net/TlsTrust.h"
#include "net/Url.h"
#include "postback/EndpointUrl.h"
#include "records/RecordTime.h"
#include "relay/RelayLimits.h"
#include "relay/RelayUrl.h"
#include "relay/ReplayRecords.h"

namespace merrowin::app {
namespace {

// The options that end the program at once; the synopsis gives them a line
// of their own.
constexpr const char* kEndingGroup = "Ending";
// Width of an option's name column in the help text.
constexpr std::size_t kNameWidth = 17;

// A number from 0 to `max`, handed on in plain decimal: CLI11 itself would
// read "010" as octal. Otherwise "invalid <what> '<text>': expected
// <expected>".
CLI::Validator PlainNumber(unsigned max, std::string what, std::string expected) {
  // The lambda captures by copy because the validator lives on in the option after this call
  // returns. The empty description matters too: CLI11 adds a validator's description to the
  // option's type name, which Spelling prints in the help.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        unsigned value = 0;
        // from_chars takes decimal digits alone for an unsigned: a sign, a leading blank or an
        // empty text gives an error code, and so does a number too large for the type. The test of
        // `end` refuses trailing text, so "80x" fails although 80 was read.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value > max)
          return "invalid " + what + " '" + text + "': expected " + expected;
        // The new text reaches the option only when the validator is attached with transform():
        // "010" is then handed on as "10". Under check() CLI11 works on a copy, so --wait keeps
        // the text as typed and is read again in CheckOptions.
        text = std::to_string(value);
        return {};
      },
      "");
}

// Only https URLs with a host: the validation request must be encrypted and
// verified. The same splitter as the validation client's, so that what
// passes here is what the client can use.
std::string HttpsEndpoint(const std::string& url) {
  const auto parts = net::SplitUrl(url);
  if (parts && parts->Protocol == "https") return {};
  return "invalid endpoint '" + url + "': expected an https:// URL with a host";
}

// Validator for --forward-to, replay's --to and check's URL. The parsed URL is dropped here and
// parsed again where it is used; CheckOptions and ParseOptions dereference that second result, so
// this has to accept exactly what ParseRelayUrl accepts.
std::string RelayUrl(const std::string& url) {
  const auto parsed = relay::ParseRelayUrl(url);
  if (parsed) return {};
  return "invalid URL '" + url + "': " + parsed.Error();
}

// True when `host` is an address this listener takes notifications on: it
// listens on every address of the machine, so a loopback or unspecified
// address, "localhost", or an address of one of the machine's interfaces.
// Other names are not looked up at start (a forward that still comes back
// here is stopped by its Via mark).
bool IsListenerHost(const std::string& host) {
  // The second spelling, with the final dot, is the fully qualified form of the same name.
  if (common::EqualsNoCase(host, "localhost") || common::EqualsNoCase(host, "localhost.")) return true;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127 || a == 0) return true;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
      const std::uint32_t a = ntohl(v4.s_addr);
      if ((a >> 24) == 127 || a == 0) return true;
    }
  } else {
    // Neither an IPv4 nor an IPv6 address, so some other name; there are no address bytes to
    // compare with the interfaces.
    return false;
  }
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the host counts as another machine's and the forward is
  // accepted. The list was not filled in this case, so there is nothing to free.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through its condition, not by a return, so that the list is freed on the
  // way out.
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address; their ifa_addr is null and has no
    // family to read.
    if (i->ifa_addr == nullptr) continue;
    // The colon tells how the host was parsed above, since an IPv6 address has one and a dotted
    // IPv4 address has none. Both sides are in network order and are compared without ntohl.
    if (i->ifa_addr->sa_family == AF_INET && host.find(':') == std::string::npos) {
      const auto* in =
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      found = in->sin_addr.s_addr == v4.s_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6 && host.find(':') != std::string::npos) {
      const auto* in =
          reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      // Compares the sixteen address bytes alone; the interface's port and scope fields play no
      // part.
      found = std::memcmp(&in->sin6_addr, &v6, sizeof v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// A forward to this listener's own address and port would send every
// notification back to itself.
std::string OwnListenerError(const TOptions& o) {
  // With port 0 the system picks the port later, so there is no number yet to compare with the
  // forward's.
  if (o.ForwardTo.empty() || o.Port == 0) return {};
  const auto to = relay::ParseRelayUrl(o.ForwardTo);
  if (!to || to->Port != o.Port || !IsListenerHost(to->Host)) return {};
  return "invalid URL '" + o.ForwardTo + "': it is this listener's own address and port";
}

// The endpoint's own reader: port 0 lets the system pick.
std::string PostbackUrl(const std::string& url) {
  // Validator for --postback, both the main option and check's. PostbackCertificateError relies on
  // it when it dereferences the result of parsing the same URL again.
  const auto parsed = postback::ParseEndpointUrl(url);
  if (parsed) return {};
  return "invalid --postback '" + url + "': " + parsed.Error();
}

// Tests at parse time that the path can be read, with the rights of the real user id. Whether the
// file holds PEM is not looked at here.
std::string ReadablePemFile(const std::string& path) {
  if (!path.empty() && ::access(path.c_str(), R_OK) == 0) return {};
  return "cannot read the file '" + path + "'";
}

// The postback endpoint's own certificate: both files or neither, and only
// for an https:// --postback.
std::string PostbackCertificateError(const TOptions& o) {
  // Each test narrows the case for the next: neither file given is fine, then just one is refused,
  // and from there on both are known to be set.
  if (o.PostbackCert.empty() && o.PostbackKey.empty()) return {};
  if (o.PostbackCert.empty() || o.PostbackKey.empty()) return "--postback-cert and --postback-key go together";
  if (o.PostbackUrl.empty()) return "--postback-cert and --postback-key need --postback";
  // Dereferenced without a test: the URL is not empty, by the line before, and the PostbackUrl
  // validator accepted it during the parse. This function must therefore run after a parse that
  // succeeded.
  if (!postback::ParseEndpointUrl(o.PostbackUrl)->Https)
    return "--postback-cert and --postback-key need an https:// --postback URL";
  return {};
}

// Checks --pick for both subcommands; the list itself is parsed again when the job is built.
std::string PickList(const std::string& text) {
  const auto picks = relay::ParsePickList(text);
  if (picks) return {};
  return "invalid --pick '" + text + "': " + picks.Error();
}

// Refuses a --since that ParseRecordTime cannot read, so that the second parse in ParseOptions
// yields a time and not an empty filter.
std::string RecordTime(const std::string& text) {
  if (records::ParseRecordTime(text)) return {};
  return "invalid --since '" + text + "': expected a time like 2026-12-24T09:15:02.123Z";
}

// The same test as ReadablePemFile with its own wording; it serves --ca-file of the main program,
// of replay and of check.
std::string ReadableCaFile(const std::string& path) {
  if (!path.empty() && ::access(path.c_str(), R_OK) == 0) return {};
  return "cannot read the CA file '" + path + "'";
}

// An option that takes one value, given twice (`--record a --record b`):
// which one was meant is not known, so the parse fails rather than keep one
// of them quietly. A flag may be repeated; `--pick` takes its list as one
// value.
std::string RepeatedOption(const CLI::App& cli) {
  // An expected minimum of 0 marks a flag, and positionals are left out. The TakeLast policy set
  // in the Declare functions is what lets a repeated option through the parse to be counted here;
  // CLI11's default policy would fail first, in its own words.
  for (const CLI::Option* option : cli.get_options())
    if (option->get_expected_min() > 0 && !option->get_positional() && option->count() > 1)
      return "option " + option->get_name() + " given more than once (it takes one value)";
  return {};
}

// The postback endpoint's options (a function of its own: inlined into
// DeclareOptions, the optimiser loses track of CLI11's validators).
[[gnu::noinline]] void DeclarePostbackOptions(CLI::App& cli, TOptions& o) {
  cli.add_option("--postback", o.PostbackUrl,
                 "listen at URL (http://HOST:PORT/PATH or https://...; port 0\n"
                 "lets the system choose) for the validation requests of the\n"
                 "listener --forward-to feeds; each is compared byte for\n"
                 "byte with the notification it answers, answered VERIFIED\n"
                 "or INVALID as the service would, and logged (and recorded)\n"
                 "with its differences; standard error says \"Postback\n"
                 "endpoint: URL\". https:// makes a certificate and the\n"
                 "authority that signs it, whose certificate goes to\n"
                 "$XDG_RUNTIME_DIR/merrowin-postback-ca-PORT.pem (else a new\n"
                 "directory under $TMPDIR), told as \"Postback authority:\n"
                 "FILE\"")
      ->type_name("URL")
      ->check(PostbackUrl);
  cli.add_option("--postback-cert", o.PostbackCert,
                 "with https:// --postback: serve this certificate chain\n"
                 "(PEM) instead of a made one; needs --postback-key")
      ->type_name("FILE")
      ->check(ReadablePemFile);
  cli.add_option("--postback-key", o.PostbackKey,
                 "the private key (PEM) of --postback-cert; read, never\n"
                 "copied")
      ->type_name("FILE")
      ->check(ReadablePemFile);
}

// Every option, once: what it sets, its value's name and its help, one line
// break of the help per "\n".
void DeclareOptions(CLI::App& cli, TOptions& o) {
  cli.set_help_flag();  // --help is ours, with our text
  cli.allow_extras();   // reported as unknown arguments, in our words
  // A flag takes no value; an option with a value given twice is a bad
  // argument (RepeatedOption, after the parse).
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();

  // CLI11 keeps a reference to each variable given to it and writes there during the parse, so `o`
  // has to outlive `cli`.
  cli.add_flag("--console", o.Console,
               "no window: log lines go to standard output, message boxes\n"
               "to standard error; chosen by itself when there is no\n"
               "display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)");
  // transform() and not check(), so that the plain decimal text made by PlainNumber is what CLI11
  // converts into Port.
  cli.add_option("--port", o.Port,
                 "TCP port to listen on, IPv4 and IPv6 (default " + std::to_string(common::kDefaultPort) +
                     "; 0 lets the\n"
                     "system choose, and standard error tells which)")
      ->type_name("N")
      ->transform(PlainNumber(65535, "port", "a number from 0 to 65535"));
  cli.add_option("--endpoint", o.Endpoint,
                 "validation endpoint, https only\n"
                 "(default " +
                     std::string(common::kDefaultEndpoint) + ")")
      ->type_name("URL")
      ->check(HttpsEndpoint);
  cli.add_option("--ca-file", o.CAFile,
                 "extra trusted root certificates (PEM) for the endpoint,\n"
                 "added to the system's")
      ->type_name("FILE")
      ->check(ReadableCaFile);
  cli.add_option("--forward-to", o.ForwardTo,
                 "after validating, send each notification on to URL\n"
                 "(http:// or https://, --ca-file trusted too; IPv6 in\n"
                 "brackets; no user:pw@), body byte for byte, and log its\n"
                 "answer")
      ->type_name("URL")
      ->check(RelayUrl);
  // Called at this point because the synopsis and the help list options in the order of their
  // declaration: the postback options follow --forward-to, which their help refers to.
  DeclarePostbackOptions(cli, o);
  // Only an empty name is refused during the parse; the file is not opened or tested here.
  cli.add_option("--record", o.RecordPath,
                 "append each notification's record (one line of JSON) to\n"
                 "FILE, created with mode 0600 if missing (a warning when\n"
                 "others can read it); SIGUSR1 reopens it (rotation)")
      ->type_name("FILE")
      ->check([](const std::string& path) { return path.empty() ? "the record file's name is empty" : ""; });
  cli.add_flag("--json", o.Json,
               "standard output carries the records, one line of JSON\n"
               "each, instead of the log lines; console mode only");
  cli.add_flag("--notifications", o.Notifications,
               "open the notifications window at start: a row per\n"
               "notification of the run (and, with --record, those already\n"
               "in the file), a detail pane, replay and copy; window mode\n"
               "only (the log's menu opens it as well)");
  // The group is what Ends looks for: these two are left out of the bracketed synopsis, and
  // HelpText gives them a usage line of their own.
  cli.add_flag("-h,--help", o.Help, "show this text and exit")->group(kEndingGroup);
  cli.add_flag("--version", o.Version, "show the version and exit")->group(kEndingGroup);
}

// The replay's arguments as given; checked by their validators, turned
// into the job after parsing.
struct TReplayArgs {
  // Exactly one of File and Samples has to be given; ParseOptions tests that after the parse, as
  // no single option's validator can.
  std::string File;
  bool Samples = false;
  // CLI11 does not run validators on a default, yet ParseOptions dereferences the parse of this
  // text, so the default has to be a URL that ParseRelayUrl accepts.
  std::string To = relay::DefaultReplayUrl();
  std::string CAFile;
  std::string Pick;
  std::string Since;
  std::string Txn;
  unsigned Delay = 0;
  bool Help = false;
};

// Takes over the main parser's settings: no built-in help flag, unknown arguments collected,
// repeats let through. The later tests in ParseOptions treat all three parsers alike and depend on
// that.
void DeclareReplay(CLI::App& replay, TReplayArgs& r) {
  replay.set_help_flag();
  replay.allow_extras();
  replay.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
  // A name without dashes makes this a positional. The empty type name keeps it out of
  // ReplaySynopsis, which writes "FILE|--samples" itself.
  replay.add_option("FILE", r.File, "a record file, one notification a line")->type_name("");
  replay.add_flag("--samples", r.Samples, "the shipped samples.jsonl instead of a FILE");
  replay
      .add_option("--to", r.To,
                  "where to send them (default " + relay::DefaultReplayUrl() +
                      "); a path of\n"
                      "URL's own replaces the recorded target")
      ->type_name("URL")
      ->check(RelayUrl);
  replay
      .add_option("--ca-file", r.CAFile,
                  "extra trusted root certificates (PEM) for an https URL,\n"
                  "added to the system's")
      ->type_name("FILE")
      ->check(ReadableCaFile);
  replay.add_option("--pick", r.Pick, "only these records, counted from 1 in file order")
      ->type_name("N[,N...]")
      ->check(PickList);
  replay.add_option("--since", r.Since, "only records received at or after TIME\n(2026-12-24T09:15:02.123Z)")
      ->type_name("TIME")
      ->check(RecordTime);
  replay.add_option("--txn", r.Txn, "only records whose txn_id is ID")->type_name("ID");
  // The limit is 24 x 60 x 60 x 1000 = 86,400,000 milliseconds, which fits a 32-bit unsigned.
  replay.add_option("--delay", r.Delay, "wait MS milliseconds between two records")
      ->type_name("MS")
      ->transform(PlainNumber(86'400'000, "--delay", "milliseconds from 0 to 86400000"));  // up to a day
  replay.add_flag("-h,--help", r.Help, "show this text and exit")->group(kEndingGroup);
}

// The check's arguments as given; turned into the job after parsing.
struct TCheckArgs {
  std::string Url;
  bool Samples = false;
  std::string From;
  std::string Pick;
  std::string TxnType;
  // Used without a validator's test when the option is absent, as is the default of Answer.
  std::string Postback{check::kDefaultPostbackUrl};
  std::string Answer = "verified";
  // Taken as text (checked by PlainNumber) and read as decimal after the
  // parse: CLI11 would read "010" as octal.
  std::string Wait = std::to_string(check::kDefaultWait.count());
  std::string CAFile;
  bool Json = false;
  bool Help = false;
};

// The same parser settings as in DeclareReplay, for the same later tests. The source options and
// --txn-type have no validator here; CheckOptions looks at them after the parse.
void DeclareCheck(CLI::App& c, TCheckArgs& a) {
  c.set_help_flag();
  c.allow_extras();
  c.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
  c.add_option("URL", a.Url, "the listener under test (http:// or https://)")->type_name("")->check(RelayUrl);
  c.add_flag("--samples", a.Samples, "send the shipped samples (the default)");
  c.add_option("--from", a.From, "send the notifications of a record file instead")->type_name("FILE");
  c.add_option("--pick", a.Pick, "only these notifications, counted from 1 in file order")
      ->type_name("N[,N...]")
      ->check(PickList);
  c.add_option("--txn-type", a.TxnType, "only notifications whose txn_type is TYPE")->type_name("TYPE");
  c.add_option("--postback", a.Postback,
               "where the listener posts back (default\n" + std::string(check::kDefaultPostbackUrl) +
                   "; port 0 lets the\n"
                   "system choose; with https an authority is made and its\n"
                   "file named on the first line)")
      ->type_name("URL")
      ->check(PostbackUrl);
  c.add_option("--answer", a.Answer, "what an exact postback is answered (default verified)")
      ->type_name("verified|invalid")
      ->check([](const std::string& text) {
        // Exact and case-sensitive. With just two texts possible afterwards, CheckOptions needs to
        // compare with "verified" alone.
        return text == "verified" || text == "invalid"
                   ? std::string()
                   : "invalid --answer '" + text + "': expected verified or invalid";
      });
  // PlainNumber's range starts at 0, so "0" passes here despite the message's "from 1";
  // CheckOptions refuses it after the parse.
  c.add_option("--wait", a.Wait,
               "wait up to MS milliseconds for each reply and each postback\n"
               "(default " +
                   std::to_string(check::kDefaultWait.count()) + ")")
      ->type_name("MS")
      ->check(PlainNumber(check::kMaxWaitMs, "--wait", "milliseconds from 1 to 3600000"));
  c.add_option("--ca-file", a.CAFile,
               "extra trusted root certificates (PEM) for an https URL,\n"
               "added to the system's")
      ->type_name("FILE")
      ->check(ReadableCaFile);
  c.add_flag("--json", a.Json, "JSON Lines on standard output: the ready line, the checks,\nthe summary");
  c.add_flag("-h,--help", a.Help, "show this text and exit")->group(kEndingGroup);
}

// The options, declared, with what they set.
struct TCommandLine {
  // The parsers hold references into the three argument structs beside them, so an object of this
  // type has to stay where it was built: fill it, parse with it and read it in place.
  TOptions Options;
  TReplayArgs ReplayArgs;
  TCheckArgs CheckArgs;
  CLI::App Cli;
  CLI::App* Replay = nullptr;
  CLI::App* Check = nullptr;
  TCommandLine() {
    DeclareOptions(Cli, Options);
    Replay = Cli.add_subcommand("replay", "resend recorded notifications");
    DeclareReplay(*Replay, ReplayArgs);
    Check = Cli.add_subcommand("check", "test a listener as the service would");
    DeclareCheck(*Check, CheckArgs);
  }
};

// "--port N", "--console".
std::string Spelling(const CLI::Option& option) {
  // get_name() prefers the long name, so the option declared as "-h,--help" is spelled "--help".
  // Flags have no type name and end up without a value word.
  std::string text = option.get_name();
  if (!option.get_type_name().empty()) text += " " + option.get_type_name();
  return text;
}

bool Ends(const CLI::Option& option) { return option.get_group() == kEndingGroup; }

// The main usage line, for example "Usage: merrowin [--console] [--port N] ...". It brings its own
// "Usage: ", unlike the two subcommand synopses.
std::string Synopsis(const CLI::App& cli, const std::string& program) {
  std::string text = "Usage: " + program;
  for (const CLI::Option* option : cli.get_options())
    if (!Ends(*option)) text += " [" + Spelling(*option) + "]";
  return text + "\n";
}

// "merrowin replay FILE|--samples [--to URL] ...", without "Usage: ".
std::string ReplaySynopsis(const CLI::App& replay, const std::string& program) {
  std::string text = program + " replay FILE|--samples";
  // An option with an empty type name is skipped: that drops the FILE positional and --samples,
  // both already in the fixed start of the line.
  for (const CLI::Option* option : replay.get_options())
    if (!Ends(*option) && !option->get_type_name().empty()) text += " [" + Spelling(*option) + "]";
  return text + "\n";
}

// "merrowin check URL [--samples] ...", without "Usage: ".
std::string CheckSynopsis(const CLI::App& check, const std::string& program) {
  std::string text = program + " check URL";
  for (const CLI::Option* option : check.get_options()) {
    // URL is in the fixed start of the line, and --samples is written together with --from below,
    // as "[--samples | --from FILE]".
    if (Ends(*option) || option->get_positional() || option->get_name() == "--samples") continue;
    // The two sources are one choice.
    text +=
        option->get_name() == "--from" ? " [--samples | " + Spelling(*option) + "]" : " [" + Spelling(*option) + "]";
  }
  return text + "\n";
}

// The line CLI11's error stands for. Its texts name the option first:
// "--port: <what a check said>", "--port: 1 required N missing",
// "console was given a disallowed flag override".
std::string ErrorLine(const CLI::ParseError& error) {
  const std::string_view text = error.what();
  const std::size_t colon = text.find(": ");
  // A validator's message comes after the option's name: "--port: invalid port 'x': expected ..."
  // becomes "invalid port 'x': expected ...". The first ": " is the one to cut at, since the
  // message can hold more of them.
  if (dynamic_cast<const CLI::ValidationError*>(&error) && colon != std::string_view::npos)
    return std::string(text.substr(colon + 2));
  // Two kinds of mismatch are reworded: "--port: 1 required N missing" becomes "option --port
  // needs a value", and "console was given a disallowed flag override" becomes "option --console
  // takes no value". The second text names the flag without dashes, so they are added.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    if (text.ends_with(" was given a disallowed flag override"))
      return "option --" + std::string(text.substr(0, text.find(' '))) + " takes no value";
    if (text.ends_with(" missing") && colon != std::string_view::npos)
      return "option " + std::string(text.substr(0, colon)) + " needs a value";
  }
  // Errors of another kind or with another wording pass through in CLI11's own words. The copy is
  // needed because `text` points into the exception.
  return std::string(text);
}

}  // namespace

namespace {

// The check's job from its parsed arguments.
TParseResult CheckOptions(const TCommandLine& line) {
  // The last two fields tell ArgumentErrorText which synopsis to print: not replay's but check's.
  const auto fail = [](std::string error) { return TParseResult{std::nullopt, std::move(error), false, true}; };
  // Main options written before the word check are parsed by the main parser and would have no
  // effect on the job. So "--port 8080 check URL" fails with "option --port does not go with
  // check".
  for (const CLI::Option* option : line.Cli.get_options())
    if (option->count() > 0) return fail("option " + option->get_name() + " does not go with check");
  const TCheckArgs& a = line.CheckArgs;
  TOptions options;
  options.Help = a.Help;
  // Returns before the tests for required arguments, so that "check --help" works without a URL.
  if (a.Help) return TParseResult{options, {}};
  if (a.Url.empty()) return fail("check needs the URL of the listener to test");
  if (a.Samples && line.Check->count("--from") > 0) return fail("check takes --samples or --from FILE, not both");
  // count() tells an option given with an empty value from one not given, which the string alone
  // cannot.
  if (line.Check->count("--from") > 0 && a.From.empty()) return fail("the record file's name is empty");
  // Reads the text PlainNumber has accepted, so from_chars cannot fail here; "010" gives 10. A
  // result of 0 was typed as zero, the one value in PlainNumber's range that is not allowed.
  unsigned wait = 0;
  std::from_chars(a.Wait.data(), a.Wait.data() + a.Wait.size(), wait);
  if (wait == 0) return fail("invalid --wait '" + a.Wait + "': expected milliseconds from 1 to 3600000");
  check::TCheckJob job;
  // Dereferenced untested: Url is not empty, and the RelayUrl validator accepted it. The pick list
  // below rests on the PickList validator in the same way.
  job.To = *relay::ParseRelayUrl(a.Url);
  // Samples are the default: without --from they are sent whether or not --samples was given.
  job.Samples = line.Check->count("--from") == 0;
  job.File = a.From;
  if (!a.Pick.empty()) job.Picks = *relay::ParsePickList(a.Pick);
  // Tested by count, so that an empty TYPE given on purpose is still set in the job as a filter.
  if (line.Check->count("--txn-type") > 0) job.TxnType = a.TxnType;
  job.PostbackUrl = a.Postback;
  job.AnswerVerified = a.Answer == "verified";
  job.Wait = std::chrono::milliseconds{wait};
  if (!a.CAFile.empty()) job.Exchange.Trust = net::TTlsTrust::ForCAFile(a.CAFile);
  job.Json = a.Json;
  options.Check = std::move(job);
  return TParseResult{std::move(options), {}};
}

}  // namespace

// Takes the arguments without the program's name. The result holds either options and an empty
// error, or no options, an error text and the flags for the matching synopsis. The order of the
// tests decides which of several mistakes is reported: parse errors, unknown arguments, repeated
// options, then combinations that do not fit.
TParseResult ParseOptions(const std::vector<std::string_view>& args) {
  TCommandLine line;
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    line.Cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // A subcommand counts as parsed once the parser has entered it, even when it then fails, so
    // the error can still be shown with that subcommand's synopsis.
    return TParseResult{std::nullopt, ErrorLine(e), line.Replay->parsed(), line.Check->parsed()};
  }
  const bool inReplay = line.Replay->parsed();
  const bool inCheck = line.Check->parsed();
  // Each parser keeps the unknown arguments it met itself, so all three are asked. The main
  // parser's come first, and one argument is reported at a time.
  for (const CLI::App* app : {&line.Cli, line.Replay, line.Check})
    if (const auto extra = app->remaining(); !extra.empty())
      return TParseResult{std::nullopt, "unknown argument '" + extra.front() + "'", inReplay, inCheck};
  for (const CLI::App* app : {&line.Cli, line.Replay, line.Check})
    if (std::string repeated = RepeatedOption(*app); !repeated.empty())
      return TParseResult{std::nullopt, std::move(repeated), inReplay, inCheck};
  if (inCheck) return CheckOptions(line);
  if (!inReplay) {
    // These tests compare several options and wait until the parse is over, as the options may
    // come in any order: --forward-to can stand before --port.
    if (std::string error = OwnListenerError(line.Options); !error.empty())
      return TParseResult{std::nullopt, std::move(error), false};
    if (std::string error = PostbackCertificateError(line.Options); !error.empty())
      return TParseResult{std::nullopt, std::move(error), false};
    // A window asked for where there will be none.
    if (line.Options.Notifications && line.Options.Console)
      return TParseResult{std::nullopt, "option --notifications needs window mode (not --console)", false};
    return TParseResult{line.Options, {}};
  }

  // As with check, main options given before the word replay are refused, since the replay job
  // takes nothing from them.
  for (const CLI::Option* option : line.Cli.get_options())
    if (option->count() > 0)
      return TParseResult{std::nullopt, "option " + option->get_name() + " does not go with replay", true};
  const TReplayArgs& a = line.ReplayArgs;
  TOptions options;
  options.Help = a.Help;
  if (a.Help) return TParseResult{options, {}};
  // True when both or neither are given. With no FILE and no --samples it compares true with true,
  // with both it compares false with false; exactly one source gives unequal sides and goes on.
  if (a.File.empty() == !a.Samples)
    return TParseResult{std::nullopt,
                        a.Samples ? "replay takes a FILE or --samples, not both" : "replay needs a FILE or --samples",
                        true};
  relay::TReplayJob job;
  job.File = a.File;
  job.Samples = a.Samples;
  // Holds for a URL given, which RelayUrl accepted, and for the default, which no validator has
  // seen.
  job.To = *relay::ParseRelayUrl(a.To);
  if (!a.CAFile.empty()) job.Exchange.Trust = net::TTlsTrust::ForCAFile(a.CAFile);
  if (!a.Pick.empty()) job.Selection.Picks = *relay::ParsePickList(a.Pick);
  if (!a.Since.empty()) job.Selection.SinceMs = records::ParseRecordTime(a.Since);
  // By count, as for check's --txn-type: an empty ID that was given is still passed on as a
  // filter.
  if (line.Replay->count("--txn") > 0) job.Selection.TxnId = a.Txn;
  job.Delay = std::chrono::milliseconds{a.Delay};
  options.Replay = std::move(job);
  return TParseResult{std::move(options), {}};
}

namespace {

// One row per option: its spelling in the name column, then its help.
void AppendOptionRows(std::string& text, const CLI::App& cli, bool endingToo = true) {
  // The row's two leading blanks plus the name column, 19 in all, where the continuation lines of
  // a help text begin.
  const std::string indent(2 + kNameWidth, ' ');
  for (const CLI::Option* option : cli.get_options()) {
    if (!endingToo && Ends(*option)) continue;
    std::string name = Spelling(*option);
    // At least one blank follows the name. "--forward-to URL" has 16 characters and just fits the
    // column of 17; "--postback-cert FILE" has 20, so its row grows to 21 and the first line of
    // its help starts further right than the next ones.
    name.resize(std::max(kNameWidth, name.size() + 1), ' ');
    std::string description = option->get_description();
    // Puts the indent after each line break in the description. The step passes the break and the
    // blanks just inserted; without the 1 the search would find the same break again and not end.
    for (std::size_t at = 0; (at = description.find('\n', at)) != std::string::npos; at += 1 + indent.size())
      description.insert(at + 1, indent);
    text.append("  ").append(name).append(description).append("\n");
  }
}

}  // namespace

// Kept apart from ParseOptions because --console alone does not settle the mode: without a display
// the program chooses console mode itself, and then --json is fine. Call it once window mode is
// certain; an empty string means no conflict.
std::string WindowModeError(const TOptions& options) {
  if (options.Json) return "option --json needs console mode (--console)";
  return {};
}

std::string HelpText(std::string_view programName) {
  // Built for its declarations alone; nothing is parsed, and the texts are read back from the
  // options.
  const TCommandLine line;
  const CLI::App& cli = line.Cli;
  const std::string program(programName);

  // The seven blanks are as wide as "Usage: ", so the program's name lines up on all four usage
  // lines. Each synopsis ends with its own line break.
  std::string text = Synopsis(cli, program) + "       " + ReplaySynopsis(*line.Replay, program) + "       " +
                     CheckSynopsis(*line.Check, program) + "       " + program;
  // A blank before the first ending option and a bar before the next give "merrowin --help |
  // --version".
  std::string separator = " ";
  for (const CLI::Option* option : cli.get_options()) {
    if (!Ends(*option)) continue;
    text += separator + Spelling(*option);
    separator = " | ";
  }
  text +=
      "\n"
      "\n"
      "Listens for payment notifications over plain HTTP, shows each one in the\n"
      "activity log, posts it back over HTTPS to the validation endpoint with\n"
      "\"&cmd=_notify-validate\" appended and shows the answer. A failed validation\n"
      "is reported in a message box. The sender always gets \"200 OK\" once the\n"
      "exchange is over. With --postback, each postback of the --forward-to\n"
      "listener gets a log line after its notification's lines, and with\n"
      "--record or --json a record line of its own ({\"postback\": ...}), which\n"
      "replay skips.\n"
      "\n"
      "Options:\n";
  AppendOptionRows(text, cli);
  text +=
      "\n"
      "replay resends the notifications of a record file (or the shipped samples)\n"
      "to URL, the recorded method, content type and body, exact bytes, one line\n"
      "each on standard output: received, txn_id and the status line.\n"
      "\n"
      "Replay options:\n";
  // The subcommands' own --help row is left out, as the main table already has one with the same
  // text.
  AppendOptionRows(text, *line.Replay, /*endingToo=*/false);
  text +=
      "\n"
      "check tests the listener at URL as the service would, with no account and no\n"
      "network: it listens for postbacks (the first line says where), sends each\n"
      "notification as the service sends one (POST, the form content type with its\n"
      "charset, the exact body, a fresh connection each), waits for the reply and\n"
      "the postback, then probes a resend, a Completed before its Pending, an unknown\n"
      "txn_type and a postback answered INVALID. One PASS or FAIL line per check,\n"
      "then \"N passed, N failed\".\n"
      "\n"
      "Check options:\n";
  AppendOptionRows(text, *line.Check, /*endingToo=*/false);
  text +=
      "\n"
      "An option that takes a value is given once at most.\n"
      "\n"
      "Exit status: 0 after the window is closed (or SIGINT, SIGTERM or SIGHUP), 1\n"
      "when the listener cannot start, the record file cannot be opened, records\n"
      "could not be written or console output was lost or broke, 2 for a bad\n"
      "argument. replay: 0 when every record was answered with a 2xx status, 1\n"
      "otherwise, 2 for a bad argument or an unreadable file. check: 0 when every\n"
      "check passed, 1 when one failed, 2 for a bad argument, an unreadable file,\n"
      "no notification selected or a postback endpoint that cannot start.\n";
  return text;
}

// Gives the error line, the synopsis of the command that was being parsed and a pointer to --help.
// "Usage: " is added for the subcommands alone, as their synopses come without it so that HelpText
// can indent them. If both flags are set, check's synopsis is used.
std::string ArgumentErrorText(std::string_view programName, std::string_view error, bool inReplay, bool inCheck) {
  const TCommandLine line;
  const std::string program(programName);
  const std::string synopsis = inCheck    ? "Usage: " + CheckSynopsis(*line.Check, program)
                               : inReplay ? "Usage: " + ReplaySynopsis(*line.Replay, program)
                                          : Synopsis(line.Cli, program);
  return program + ": " + std::string(error) + "\n" + synopsis + "Try '" + program + " --help' for more information.\n";
}

}  // namespace merrowin::app
