/*
 * Feeds argument lists to the parser and checks either the settings that come out or the exact
 * one-line error, then checks the help and error texts built for the user. A result holds options
 * on success and an error otherwise, with flags telling whether the fault arose under replay or
 * check; those flags choose the synopsis that the error text prints. Rules with many variants are
 * tables of rows run through parameterised suites, and single tests cover defaults and
 * combinations. Some conflicts are refused while parsing, while the need of --json for console
 * mode is reported afterwards by a separate window-mode check.
 */
#include <gtest/gtest.h>

#include "RuleName.h"
#include "app/Options.h"

namespace merrowin::app {
namespace {

// Lets a test write its arguments as a braced list. The views point at string literals, which live
// as long as the program, so they stay valid after the vector is gone; views of a temporary string
// would not.
TParseResult Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

TEST(Options, NoArgumentsKeepTheStoredSettings) {
  auto r = Parse({});
  // The assertion ends the test when parsing failed, which keeps the lines below from
  // dereferencing an empty optional. The same guard opens the other success cases.
  ASSERT_TRUE(r.Options);
  EXPECT_EQ(r.Options->Port, common::kDefaultPort);
  EXPECT_EQ(r.Options->Endpoint, common::kDefaultEndpoint);
  EXPECT_TRUE(r.Options->CAFile.empty());
  EXPECT_FALSE(r.Options->Console);
  EXPECT_TRUE(r.Options->RecordPath.empty());
  EXPECT_FALSE(r.Options->Json);
  // An empty string means that these options can run with a window; anything else is the message
  // to show.
  EXPECT_EQ(WindowModeError(*r.Options), "");
  EXPECT_FALSE(r.Options->Help);
  EXPECT_FALSE(r.Options->Version);
}

TEST(Options, EveryOptionInBothSpellings) {
  // Values come both as a separate argument and after an equals sign, mixed in one call. The file
  // /dev/null can be opened but holds nothing, so the CA option is accepted here without needing a
  // real certificate.
  auto r = Parse({"--console", "--port", "0", "--endpoint=https://localhost:8443/cgi-bin/webscr", "--ca-file",
                  "/dev/null", "--record", "/tmp/r.jsonl", "--json"});
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_TRUE(r.Options->Console);
  EXPECT_EQ(r.Options->RecordPath, "/tmp/r.jsonl");
  EXPECT_TRUE(r.Options->Json);
  // Zero is a valid port and differs from the default, so this also shows that a given 0 is not
  // mistaken for "not set".
  EXPECT_EQ(r.Options->Port, 0);
  EXPECT_EQ(r.Options->Endpoint, "https://localhost:8443/cgi-bin/webscr");
  EXPECT_EQ(r.Options->CAFile, "/dev/null");
  // Help and version do not cut parsing short: the port before them and the endpoint after them
  // are both still read. 65535 is the top of the port range.
  auto r2 = Parse({"--port=65535", "--help", "--version", "--endpoint", "HTTPS://Example.COM"});
  ASSERT_TRUE(r2.Options) << r2.Error;
  EXPECT_EQ(r2.Options->Port, 65535);
  EXPECT_TRUE(r2.Options->Help);
  EXPECT_TRUE(r2.Options->Version);
  EXPECT_EQ(r2.Options->Endpoint, "HTTPS://Example.COM");  // as given; the client folds the scheme
  // A record file alone suits the window; --json needs the console.
  auto r4 = Parse({"--record=r.jsonl"});
  ASSERT_TRUE(r4.Options) << r4.Error;
  EXPECT_EQ(r4.Options->RecordPath, "r.jsonl");
  EXPECT_EQ(WindowModeError(*r4.Options), "");
  auto r5 = Parse({"--json"});
  ASSERT_TRUE(r5.Options) << r5.Error;
  // Parsing succeeds and only the window-mode check objects. A front end that opens a window
  // therefore has to call that check as well; a successful parse alone does not rule out this
  // combination.
  EXPECT_EQ(WindowModeError(*r5.Options), "option --json needs console mode (--console)");
  // The notifications window suits window mode, with or without a record file.
  auto rn = Parse({"--notifications", "--record", "r.jsonl"});
  ASSERT_TRUE(rn.Options) << rn.Error;
  EXPECT_TRUE(rn.Options->Notifications);
  EXPECT_EQ(WindowModeError(*rn.Options), "");
  EXPECT_FALSE(Parse({"--record", "r.jsonl"}).Options->Notifications);
  auto r3 = Parse({"-h"});
  ASSERT_TRUE(r3.Options) << r3.Error;
  EXPECT_TRUE(r3.Options->Help);
  // The postback endpoint, in both spellings; nothing of it without them.
  EXPECT_EQ(r.Options->PostbackUrl, "");
  // Port 0 is accepted in a postback URL and the text is kept as written. The certificate and the
  // key are given together because either one alone is refused, as rows of BadOptions show.
  auto r6 = Parse(
      {"--postback", "https://localhost:0/cgi-bin/webscr", "--postback-cert=/dev/null", "--postback-key", "/dev/null"});
  ASSERT_TRUE(r6.Options) << r6.Error;
  EXPECT_EQ(r6.Options->PostbackUrl, "https://localhost:0/cgi-bin/webscr");
  EXPECT_EQ(r6.Options->PostbackCert, "/dev/null");
  EXPECT_EQ(r6.Options->PostbackKey, "/dev/null");
  EXPECT_EQ(WindowModeError(*r6.Options), "");
  auto r7 = Parse({"--postback=http://127.0.0.1:0/v"});
  ASSERT_TRUE(r7.Options) << r7.Error;
  EXPECT_EQ(r7.Options->PostbackUrl, "http://127.0.0.1:0/v");
  // Plain http needs no certificate, so leaving both files out is fine and the setting stays
  // empty.
  EXPECT_TRUE(r7.Options->PostbackCert.empty());
}

// One accepted port spelling and the number it must give. The argument views must point at
// literals, since the rows are kept until the suite has run.
struct TPortRow {
  const char* rule;
  std::vector<std::string_view> args;
  std::uint16_t port;
  // GoogleTest finds this function through the argument's type and prints the rule's name for a
  // failing row; without it the row would be shown as raw bytes.
  friend void PrintTo(const TPortRow& r, std::ostream* os) { *os << r.rule; }
};

class PortOptions : public testing::TestWithParam<TPortRow> {};

// Decimal always (the library alone would take a leading zero for octal).
TEST_P(PortOptions, ReadAsDecimal) {
  const TPortRow& row = GetParam();
  auto r = Parse(row.args);
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_EQ(r.Options->Port, row.port);
}

// "010" must give 10, where an octal reading would give 8. "000" and "65535" are the two ends of
// the accepted range, and the zeros also show that extra digits do no harm. The last argument
// generates the test names, which GoogleTest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Rules, PortOptions,
                         testing::Values(TPortRow{"LeadingZero", {"--port", "010"}, 10},
                                         TPortRow{"Zeros", {"--port=000"}, 0},
                                         TPortRow{"Largest", {"--port", "65535"}, 65535}),
                         RuleName());

// A command line that must be refused, with the complete error text rather than a fragment of it.
// The replay and check suites below use the same row type, so a new field here affects all three
// tables.
struct TBadOptionRow {
  const char* rule;
  std::vector<std::string_view> args;
  const char* error;
  friend void PrintTo(const TBadOptionRow& r, std::ostream* os) { *os << r.rule; }
};

// Holds the rows whose expected outcome is checked by message alone. Rows for which the choice of
// synopsis matters as well belong in the replay or check suite further down.
class BadOptions : public testing::TestWithParam<TBadOptionRow> {};

TEST_P(BadOptions, OneLineSaysWhatIsWrong) {
  const TBadOptionRow& row = GetParam();
  auto r = Parse(row.args);
  // This expectation does not end the test, so when a bad line is accepted by mistake the message
  // is still compared and both failures are reported.
  EXPECT_FALSE(r.Options);
  EXPECT_EQ(r.Error, row.error);
}

// An option takes exactly one value: after --port 82, the 83 is left over and counts as unknown.
// Ports must be digits throughout, so a sign, a blank or 0x is refused, and 65536 is one past the
// end. An empty value is judged per option: --port= counts as missing, while an empty --record or
// --ca-file argument is taken and gets its own message. Repeating a single-value option fails even
// when both values are equal, as with --record=a and --record a. The unreadable-file rows rely on
// /nonexistent being absent from the machine.
INSTANTIATE_TEST_SUITE_P(
    Rules, BadOptions,
    testing::Values(
        TBadOptionRow{"Unknown", {"--verbose"}, "unknown argument '--verbose'"},
        TBadOptionRow{"UnknownShort", {"-x"}, "unknown argument '-x'"},
        TBadOptionRow{"Positional", {"82"}, "unknown argument '82'"},
        TBadOptionRow{"AfterAValue", {"--port", "82", "83"}, "unknown argument '83'"},
        TBadOptionRow{"PortMissing", {"--port"}, "option --port needs a value"},
        TBadOptionRow{"PortEmpty", {"--port="}, "option --port needs a value"},
        TBadOptionRow{"EndpointMissing", {"--console", "--endpoint"}, "option --endpoint needs a value"},
        TBadOptionRow{"PortNotNumber",
                      {"--port", "eighty"},
                      "invalid port 'eighty': expected a number from 0 to 65535"},
        TBadOptionRow{"PortTooLarge", {"--port", "65536"}, "invalid port '65536': expected a number from 0 to 65535"},
        TBadOptionRow{"PortNegative", {"--port=-1"}, "invalid port '-1': expected a number from 0 to 65535"},
        TBadOptionRow{"PortHex", {"--port", "0x50"}, "invalid port '0x50': expected a number from 0 to 65535"},
        TBadOptionRow{"PortSigned", {"--port", "+82"}, "invalid port '+82': expected a number from 0 to 65535"},
        TBadOptionRow{"PortBlank", {"--port", " 82"}, "invalid port ' 82': expected a number from 0 to 65535"},
        TBadOptionRow{"EndpointPlainHttp",
                      {"--endpoint", "http://x/cgi-bin/webscr"},
                      "invalid endpoint 'http://x/cgi-bin/webscr': expected an https:// URL with a host"},
        TBadOptionRow{"EndpointNoHost",
                      {"--endpoint", "https:///cgi-bin/webscr"},
                      "invalid endpoint 'https:///cgi-bin/webscr': expected an https:// URL with a host"},
        TBadOptionRow{"EndpointBlank",
                      {"--endpoint", "https://a b/"},
                      "invalid endpoint 'https://a b/': expected an https:// URL with a host"},
        TBadOptionRow{"EndpointBadPort",
                      {"--endpoint", "https://a:99999/"},
                      "invalid endpoint 'https://a:99999/': expected an https:// URL with a host"},
        TBadOptionRow{"EndpointNoScheme",
                      {"--endpoint", "example.com"},
                      "invalid endpoint 'example.com': expected an https:// URL with a host"},
        TBadOptionRow{"CaFileMissing",
                      {"--ca-file", "/nonexistent/ca.pem"},
                      "cannot read the CA file '/nonexistent/ca.pem'"},
        TBadOptionRow{"CaFileEmpty", {"--ca-file", ""}, "cannot read the CA file ''"},
        TBadOptionRow{"RecordMissing", {"--record"}, "option --record needs a value"},
        TBadOptionRow{"RecordEmpty", {"--record", ""}, "the record file's name is empty"},
        TBadOptionRow{"JsonWithValue", {"--json=1"}, "option --json takes no value"},
        TBadOptionRow{"NotificationsWithValue", {"--notifications=1"}, "option --notifications takes no value"},
        TBadOptionRow{"NotificationsInConsoleMode",
                      {"--notifications", "--console"},
                      "option --notifications needs window mode (not --console)"},
        TBadOptionRow{"NotificationsInConsoleModeEitherOrder",
                      {"--console", "--notifications"},
                      "option --notifications needs window mode (not --console)"},
        TBadOptionRow{"FlagWithValue", {"--console=yes"}, "option --console takes no value"},
        TBadOptionRow{"HelpWithValue", {"--help=1"}, "option --help takes no value"},
        TBadOptionRow{"PostbackOtherScheme",
                      {"--postback", "ftp://127.0.0.1:0/p"},
                      "invalid --postback 'ftp://127.0.0.1:0/p': the postback URL must start with http:// or https://"},
        TBadOptionRow{
            "PostbackBadPort",
            {"--postback", "http://127.0.0.1:70000/p"},
            "invalid --postback 'http://127.0.0.1:70000/p': the postback URL's port must be a number from 0 to 65535"},
        TBadOptionRow{"PostbackCertUnreadable",
                      {"--postback", "https://h:0/p", "--postback-cert", "/nonexistent/c.pem", "--postback-key",
                       "/dev/null"},
                      "cannot read the file '/nonexistent/c.pem'"},
        TBadOptionRow{"PostbackCertWithoutKey",
                      {"--postback", "https://h:0/p", "--postback-cert", "/dev/null"},
                      "--postback-cert and --postback-key go together"},
        TBadOptionRow{"PostbackKeyWithoutCert",
                      {"--postback", "https://h:0/p", "--postback-key", "/dev/null"},
                      "--postback-cert and --postback-key go together"},
        TBadOptionRow{"PostbackCertWithoutPostback",
                      {"--postback-cert", "/dev/null", "--postback-key", "/dev/null"},
                      "--postback-cert and --postback-key need --postback"},
        TBadOptionRow{"PostbackCertWithHttp",
                      {"--postback", "http://h:0/p", "--postback-cert", "/dev/null", "--postback-key", "/dev/null"},
                      "--postback-cert and --postback-key need an https:// --postback URL"},
        TBadOptionRow{"PostbackTwice",
                      {"--postback", "http://h:0/a", "--postback", "http://h:0/b"},
                      "option --postback given more than once (it takes one value)"},
        TBadOptionRow{"PostbackWithReplay",
                      {"--postback", "http://h:0/a", "replay", "f"},
                      "option --postback does not go with replay"},
        // One value each: given twice, which one was meant is not known.
        TBadOptionRow{"RecordTwice",
                      {"--record", "a", "--record", "b"},
                      "option --record given more than once (it takes one value)"},
        TBadOptionRow{"RecordTwiceBothSpellings",
                      {"--record=a", "--console", "--record", "a"},
                      "option --record given more than once (it takes one value)"},
        TBadOptionRow{"PortTwice",
                      {"--port", "1", "--port=8082"},
                      "option --port given more than once (it takes one value)"},
        TBadOptionRow{"EndpointTwice",
                      {"--endpoint", "https://a/", "--endpoint", "https://b/"},
                      "option --endpoint given more than once (it takes one value)"},
        TBadOptionRow{"CaFileTwice",
                      {"--ca-file", "/dev/null", "--ca-file", "/dev/null"},
                      "option --ca-file given more than once (it takes one value)"},
        TBadOptionRow{"ForwardToTwice",
                      {"--forward-to", "http://a/", "--forward-to", "http://b/"},
                      "option --forward-to given more than once (it takes one value)"},
        TBadOptionRow{"PickTwice",
                      {"replay", "f", "--pick", "1", "--pick", "2"},
                      "option --pick given more than once (it takes one value)"},
        TBadOptionRow{"SinceTwice",
                      {"replay", "f", "--since", "2026-12-24T09:15:02Z", "--since", "2026-12-24T09:15:03Z"},
                      "option --since given more than once (it takes one value)"},
        TBadOptionRow{"ToTwice",
                      {"replay", "f", "--to", "http://a/", "--to", "http://b/"},
                      "option --to given more than once (it takes one value)"},
        TBadOptionRow{"TxnTwice",
                      {"replay", "f", "--txn", "A", "--txn", "B"},
                      "option --txn given more than once (it takes one value)"},
        TBadOptionRow{"DelayTwice",
                      {"replay", "f", "--delay", "1", "--delay", "2"},
                      "option --delay given more than once (it takes one value)"}),
    RuleName());

// A flag says the same given twice: that stays allowed.
TEST(Options, AFlagMayBeRepeated) {
  // Both flags are doubled in one call, so neither the console nor the json option may be counted
  // as a value given more than once.
  auto r = Parse({"--console", "--console", "--json", "--json"});
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_TRUE(r.Options->Console);
  EXPECT_TRUE(r.Options->Json);
}

TEST(Options, HelpNamesEveryOptionInItsColumns) {
  // The program name is a parameter and appears in each synopsis line, so the expected text below
  // has to use the same word.
  const std::string help = HelpText("merrowin");
  // The whole synopsis block is compared up to its blank line, so adding, renaming or reordering
  // an option means changing this text too. The listener's and the subcommands' lines appear again
  // in the tests of the error text, which must be kept in step.
  EXPECT_TRUE(help.starts_with(
      "Usage: merrowin [--console] [--port N] [--endpoint URL] [--ca-file FILE] [--forward-to URL] "
      "[--postback URL] [--postback-cert FILE] [--postback-key FILE] [--record FILE] [--json] [--notifications]\n"
      "       merrowin replay FILE|--samples [--to URL] [--ca-file FILE] [--pick N[,N...]] [--since TIME] [--txn ID] "
      "[--delay MS]\n"
      "       merrowin check URL [--samples | --from FILE] [--pick N[,N...]] [--txn-type TYPE] [--postback URL] "
      "[--answer verified|invalid] [--wait MS] [--ca-file FILE] [--json]\n"
      "       merrowin --help | --version\n\n"))
      << help;
  // A description's later lines line up under its first; the defaults are
  // the stored settings.
  EXPECT_NE(help.find("\n  --port N         TCP port to listen on, IPv4 and IPv6 (default " +
                      std::to_string(common::kDefaultPort) +
                      "; 0 lets the\n"
                      "                   system choose, and standard error tells which)\n"
                      "  --endpoint URL   validation endpoint, https only\n"
                      "                   (default " +
                      std::string(common::kDefaultEndpoint) + ")\n"),
            std::string::npos)
      << help;
  // Each row begins with a line break and two spaces, so it matches only at the start of a help
  // line and not where another description mentions the option. Most rows stop early, which leaves
  // the rest of the wording free to change; the two that end in a break fix the full line.
  for (const char* row :
       {"\n  --console        no window", "\n  --ca-file FILE   extra trusted",
        "\n  --record FILE    append each notification's record",
        "\n  --json           standard output carries the records",
        "\n  --notifications  open the notifications window at start: a row per",
        "\n  --help           show this text and exit\n", "\n  --version        show the version and exit\n"})
    EXPECT_NE(help.find(row), std::string::npos) << row;
  // Checks the closing words, so text added after the last sentence is noticed as well as a
  // cut-off ending.
  EXPECT_TRUE(help.ends_with("a postback endpoint that cannot start.\n")) << help;
}

// Unlike the validation endpoint, which is https only, the forward target may be plain http, so a
// handler on the same machine needs no certificate.
TEST(Options, ForwardToTakesHttpAndHttps) {
  auto r = Parse({"--forward-to", "http://127.0.0.1:8000/ipn"});
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_EQ(r.Options->ForwardTo, "http://127.0.0.1:8000/ipn");
  // An empty Replay is how a caller tells a listener run from a replay; forwarding on its own does
  // not make it one.
  EXPECT_FALSE(r.Options->Replay);
  auto r2 = Parse({"--forward-to=https://localhost/"});
  ASSERT_TRUE(r2.Options) << r2.Error;
  EXPECT_EQ(r2.Options->ForwardTo, "https://localhost/");
  auto bad = Parse({"--forward-to", "ftp://x/"});
  EXPECT_FALSE(bad.Options);
  EXPECT_EQ(bad.Error, "invalid URL 'ftp://x/': not an http:// or https:// URL");
  // The flag stays false because the fault lies in a listener option. It decides which synopsis is
  // printed under the message.
  EXPECT_FALSE(bad.InReplay);
  // Credentials would never be sent: refused at start instead of dropped.
  auto credentials = Parse({"--forward-to", "http://user:pw@127.0.0.1:8000/ipn"});
  EXPECT_FALSE(credentials.Options);
  EXPECT_EQ(credentials.Error,
            "invalid URL 'http://user:pw@127.0.0.1:8000/ipn': credentials (user:password@) in the URL are not "
            "supported");
  // The colons inside the brackets belong to the address and only the one after them starts the
  // port. The text is kept with its brackets.
  auto v6 = Parse({"--forward-to", "http://[::1]:8000/ipn"});
  ASSERT_TRUE(v6.Options) << v6.Error;
  EXPECT_EQ(v6.Options->ForwardTo, "http://[::1]:8000/ipn");
}

// A command line with a forward URL, and whether it must be refused. The URL has to be the last
// argument and stand alone, not joined to the option by an equals sign, because the test takes it
// from there to build the expected message.
struct TOwnUrlRow {
  const char* rule;
  std::vector<std::string_view> args;
  bool refused;
  friend void PrintTo(const TOwnUrlRow& r, std::ostream* os) { *os << r.rule; }
};

class ForwardToItself : public testing::TestWithParam<TOwnUrlRow> {};

// The listener takes every address of the machine: a forward URL naming
// one of them on the listener's port is refused, as a bad argument.
TEST_P(ForwardToItself, RefusedOnlyOnTheListenersOwnAddressAndPort) {
  const TOwnUrlRow& row = GetParam();
  const auto r = Parse(row.args);
  // Comparing both ways makes the accepted rows count too: a check that refused too much would
  // fail here just as one that refused too little. The error is printed to show the cause when a
  // row is refused unexpectedly.
  EXPECT_EQ(!r.Options, row.refused) << r.Error;
  if (row.refused) {
    // Taken from the row as typed, since the message quotes the user's own spelling: LocalHost
    // keeps its capitals although it is compared without regard to case.
    const std::string url(row.args.back());
    EXPECT_EQ(r.Error, "invalid URL '" + url + "': it is this listener's own address and port");
    EXPECT_FALSE(r.InReplay);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ForwardToItself,
    testing::Values(
        TOwnUrlRow{"LoopbackOnThePort", {"--port", "8082", "--forward-to", "http://127.0.0.1:8082/ipn"}, true},
        TOwnUrlRow{"AnyLoopbackAddress", {"--port", "8082", "--forward-to", "http://127.9.9.9:8082/"}, true},
        TOwnUrlRow{"LocalhostInAnyCase", {"--port", "8082", "--forward-to", "https://LocalHost:8082/"}, true},
        TOwnUrlRow{"Ipv6Loopback", {"--port", "8082", "--forward-to", "http://[::1]:8082/"}, true},
        TOwnUrlRow{"UnspecifiedAddress", {"--port", "8082", "--forward-to", "http://0.0.0.0:8082/"}, true},
        TOwnUrlRow{"DefaultPortAndTheUrlsDefault", {"--port", "80", "--forward-to", "http://localhost/"}, true},
        TOwnUrlRow{"TheDefaultPort", {"--forward-to", "http://127.0.0.1:82/"}, true},
        TOwnUrlRow{"AnotherPort", {"--port", "8082", "--forward-to", "http://127.0.0.1:8083/"}, false},
        TOwnUrlRow{"PortChosenByTheSystem", {"--port", "0", "--forward-to", "http://127.0.0.1:82/"}, false},
        TOwnUrlRow{"AnotherHostOnThePort", {"--port", "8082", "--forward-to", "http://192.0.2.1:8082/"}, false},
        TOwnUrlRow{"ANameIsNotLookedUp", {"--port", "8082", "--forward-to", "http://example.com:8082/"}, false}),
    RuleName());

TEST(Options, ReplayTakesItsSelectionAndDefaults) {
  // The empty --txn argument is deliberate: a value that is present but empty must be kept apart
  // from an option that was not given.
  auto r = Parse({"replay", "records.jsonl", "--pick", "3,1", "--since", "2026-12-24T09:15:02.123Z", "--txn", "",
                  "--delay", "250"});
  ASSERT_TRUE(r.Options) << r.Error;
  ASSERT_TRUE(r.Options->Replay);
  // This refers into the parse result, so r has to stay alive and unchanged while job is used.
  const relay::TReplayJob& job = *r.Options->Replay;
  EXPECT_EQ(job.File, "records.jsonl");
  EXPECT_FALSE(job.Samples);
  // With no --to, the replay goes to a listener on this machine at the default port. The expected
  // text is built from the constant, so it follows a change of the default.
  EXPECT_EQ(job.To.Text, "http://127.0.0.1:" + std::to_string(common::kDefaultPort));
  // The picks keep the order typed, 3 before 1. They are not sorted, so sorting them for
  // convenience would break this.
  EXPECT_EQ(job.Selection.Picks, (std::vector<std::size_t>{3, 1}));
  // Milliseconds since the Unix epoch, in UTC: 09:15:02 on that day is 1798103702 seconds, and the
  // fraction .123 supplies the last three digits.
  EXPECT_EQ(job.Selection.SinceMs, 1798103702123);
  EXPECT_EQ(job.Selection.TxnId, "");  // given, even empty: it selects
  EXPECT_EQ(job.Delay, std::chrono::milliseconds(250));
  auto s = Parse({"replay", "--samples", "--to", "http://127.0.0.1:8082/"});
  ASSERT_TRUE(s.Options) << s.Error;
  EXPECT_TRUE(s.Options->Replay->Samples);
  // Without --txn the optional holds nothing, in contrast to the empty string in the first case,
  // so code reading it must test for presence and not for emptiness.
  EXPECT_FALSE(s.Options->Replay->Selection.TxnId);
  // The target is already split into its parts when parsing ends, so a malformed URL is reported
  // then and not at the first send.
  EXPECT_EQ(s.Options->Replay->To.Port, 8082);
  EXPECT_EQ(s.Options->Replay->Exchange.Trust, nullptr);  // the system's roots alone
  auto c = Parse({"replay", "f", "--ca-file", "/dev/null"});
  ASSERT_TRUE(c.Options) << c.Error;
  // A readable CA file gives a trust object even when it holds no certificate, as with /dev/null.
  // A null pointer therefore means that the option was not given.
  EXPECT_NE(c.Options->Replay->Exchange.Trust, nullptr);
}

// Decimal like the port: a leading zero is not octal.
TEST(Options, ReplayDelayIsReadAsDecimal) {
  // An octal reading of "010" would wait 8 milliseconds instead of 10.
  auto r = Parse({"replay", "f", "--delay", "010"});
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_EQ(r.Options->Replay->Delay, std::chrono::milliseconds(10));
}

// A suite of its own because its rows must also raise the replay flag and lead to the replay
// synopsis, which the general table does not check.
class BadReplayOptions : public testing::TestWithParam<TBadOptionRow> {};

TEST_P(BadReplayOptions, SayWhatIsWrongWithTheReplaysSynopsis) {
  auto r = Parse(GetParam().args);
  EXPECT_FALSE(r.Options);
  EXPECT_EQ(r.Error, GetParam().error);
  // The flag must be set even when the parse fails, since the caller has no options to look at and
  // still has to choose the right synopsis.
  EXPECT_TRUE(r.InReplay);
  // Only the ending is compared, because the message in front of it differs from row to row and
  // was checked above. The leading line break in the expected text proves that the synopsis starts
  // on its own line.
  EXPECT_TRUE(
      ArgumentErrorText("merrowin", r.Error, r.InReplay)
          .ends_with(
              "\nUsage: merrowin replay FILE|--samples [--to URL] [--ca-file FILE] [--pick N[,N...]] [--since TIME] "
              "[--txn ID] [--delay MS]\nTry 'merrowin --help' for more information.\n"));
}

// Position matters: --ca-file after the word replay belongs to the replay, while before it the
// option is the listener's and is refused. The two rows with a listener option in front still
// count as replay errors, although the fault comes before the word. A delay may be 0 but not
// negative, and its upper limit of 86400000 milliseconds is one day. Record numbers start at 1, so
// --pick 0 is refused instead of being read as the first record.
INSTANTIATE_TEST_SUITE_P(
    Rules, BadReplayOptions,
    testing::Values(
        TBadOptionRow{"NoFile", {"replay"}, "replay needs a FILE or --samples"},
        TBadOptionRow{"FileAndSamples", {"replay", "f", "--samples"}, "replay takes a FILE or --samples, not both"},
        TBadOptionRow{"PickZero", {"replay", "f", "--pick", "0"}, "invalid --pick '0': records are counted from 1"},
        TBadOptionRow{"SinceNotATime",
                      {"replay", "f", "--since", "2026-12-24"},
                      "invalid --since '2026-12-24': expected a time like 2026-12-24T09:15:02.123Z"},
        TBadOptionRow{"DelayNegative",
                      {"replay", "f", "--delay", "-3"},
                      "invalid --delay '-3': expected milliseconds from 0 to 86400000"},
        TBadOptionRow{"ToNotHttp",
                      {"replay", "f", "--to", "ftp://x/"},
                      "invalid URL 'ftp://x/': not an http:// or https:// URL"},
        TBadOptionRow{"ToWithCredentials",
                      {"replay", "f", "--to", "https://u@h/"},
                      "invalid URL 'https://u@h/': credentials (user:password@) in the URL are not supported"},
        TBadOptionRow{"CaFileMissing",
                      {"replay", "f", "--ca-file", "/nonexistent/ca.pem"},
                      "cannot read the CA file '/nonexistent/ca.pem'"},
        TBadOptionRow{"ListenerCaFileBeforeReplay",
                      {"--ca-file", "/dev/null", "replay", "f"},
                      "option --ca-file does not go with replay"},
        TBadOptionRow{"ListenerOption", {"--port", "1", "replay", "f"}, "option --port does not go with replay"},
        TBadOptionRow{"Unknown", {"replay", "f", "--bogus"}, "unknown argument '--bogus'"}),
    RuleName());

TEST(Options, CheckTakesItsDefaultsAndChoices) {
  auto d = Parse({"check", "http://127.0.0.1:8080/ipn"});
  ASSERT_TRUE(d.Options) << d.Error;
  ASSERT_TRUE(d.Options->Check);
  EXPECT_FALSE(d.Options->Replay);
  // Refers into d, which must outlive it. The second case below keeps its own result for the same
  // reason.
  const check::TCheckJob& job = *d.Options->Check;
  EXPECT_EQ(job.To.Text, "http://127.0.0.1:8080/ipn");
  EXPECT_TRUE(job.Samples);  // the samples unless --from
  EXPECT_TRUE(job.Picks.empty());
  EXPECT_FALSE(job.TxnType);
  // The postback endpoint exists even when the option is left out. Port 0 lets the system choose a
  // free one, so a check can run beside a listener without a clash over a fixed port.
  EXPECT_EQ(job.PostbackUrl, "http://127.0.0.1:0/cgi-bin/webscr");
  EXPECT_TRUE(job.AnswerVerified);
  // Ten seconds, written in milliseconds like the option's own value.
  EXPECT_EQ(job.Wait, std::chrono::milliseconds(10000));
  EXPECT_EQ(job.Exchange.Trust, nullptr);
  EXPECT_FALSE(job.Json);

  // Each setting here differs from the default checked above, so an option that was parsed but not
  // stored would show up as a failed expectation.
  auto all = Parse({"check", "https://shop.example/ipn", "--from", "r.jsonl", "--pick", "2,1", "--txn-type", "cart",
                    "--postback", "https://127.0.0.1:0/cgi-bin/webscr", "--answer", "invalid", "--wait", "0250",
                    "--ca-file", "/dev/null", "--json"});
  ASSERT_TRUE(all.Options) << all.Error;
  const check::TCheckJob& a = *all.Options->Check;
  // Giving --from turns the samples off by itself. The two sources exclude each other, and naming
  // both is an error in the table below.
  EXPECT_FALSE(a.Samples);
  EXPECT_EQ(a.File, "r.jsonl");
  EXPECT_EQ(a.Picks, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(a.TxnType, "cart");
  EXPECT_EQ(a.PostbackUrl, "https://127.0.0.1:0/cgi-bin/webscr");
  EXPECT_FALSE(a.AnswerVerified);
  // Read as octal, "0250" would be 168.
  EXPECT_EQ(a.Wait, std::chrono::milliseconds(250));  // decimal, not octal
  EXPECT_NE(a.Exchange.Trust, nullptr);
  EXPECT_TRUE(a.Json);

  // Help is accepted without the URL that check otherwise demands; the NoUrl row below shows the
  // bare word being refused. The missing-URL rule must therefore not be applied when help is asked
  // for.
  auto help = Parse({"check", "--help"});
  ASSERT_TRUE(help.Options) << help.Error;
  EXPECT_TRUE(help.Options->Help);
}

// The counterpart of the replay suite for the check subcommand, with the same row type and its own
// synopsis.
class BadCheckOptions : public testing::TestWithParam<TBadOptionRow> {};

TEST_P(BadCheckOptions, SayWhatIsWrongWithTheChecksSynopsis) {
  auto r = Parse(GetParam().args);
  EXPECT_FALSE(r.Options);
  EXPECT_EQ(r.Error, GetParam().error);
  EXPECT_TRUE(r.InCheck);
  // The two subcommand flags must not both be set, or the error text would have to guess which
  // synopsis to print.
  EXPECT_FALSE(r.InReplay);
  // Both flags are passed on as the parser set them, so this covers the path from a failed parse
  // to the printed text and not just the formatting.
  EXPECT_TRUE(
      ArgumentErrorText("merrowin", r.Error, r.InReplay, r.InCheck)
          .ends_with("\nUsage: merrowin check URL [--samples | --from FILE] [--pick N[,N...]] [--txn-type TYPE] "
                     "[--postback URL] [--answer verified|invalid] [--wait MS] [--ca-file FILE] [--json]\n"
                     "Try 'merrowin --help' for more information.\n"));
}

// The wait must be at least 1 millisecond, unlike the replay's delay, which may be 0; 3600001 is
// one past the limit of an hour. The answer words are matched by case, so VERIFIED is refused
// where verified is accepted. The row with --port in front shows that an option placed before the
// word check still counts as an error of check. Repeating --wait fails here too, so the rule of
// one value covers the subcommand's own options.
INSTANTIATE_TEST_SUITE_P(
    Rules, BadCheckOptions,
    testing::Values(
        TBadOptionRow{"NoUrl", {"check"}, "check needs the URL of the listener to test"},
        TBadOptionRow{"UrlNotHttp", {"check", "ftp://x/"}, "invalid URL 'ftp://x/': not an http:// or https:// URL"},
        TBadOptionRow{"SamplesAndFrom",
                      {"check", "http://h/", "--samples", "--from", "f"},
                      "check takes --samples or --from FILE, not both"},
        TBadOptionRow{"AnswerWord",
                      {"check", "http://h/", "--answer", "VERIFIED"},
                      "invalid --answer 'VERIFIED': expected verified or invalid"},
        TBadOptionRow{"WaitZero",
                      {"check", "http://h/", "--wait", "0"},
                      "invalid --wait '0': expected milliseconds from 1 to 3600000"},
        TBadOptionRow{"WaitTooLong",
                      {"check", "http://h/", "--wait", "3600001"},
                      "invalid --wait '3600001': expected milliseconds from 1 to 3600000"},
        TBadOptionRow{"PickZero",
                      {"check", "http://h/", "--pick", "0"},
                      "invalid --pick '0': records are counted from 1"},
        TBadOptionRow{"PostbackNotHttp",
                      {"check", "http://h/", "--postback", "ftp://x/"},
                      "invalid --postback 'ftp://x/': the postback URL must start with http:// or https://"},
        TBadOptionRow{"CaFileMissing",
                      {"check", "http://h/", "--ca-file", "/nonexistent/ca.pem"},
                      "cannot read the CA file '/nonexistent/ca.pem'"},
        TBadOptionRow{"RepeatedWait",
                      {"check", "http://h/", "--wait", "1", "--wait", "2"},
                      "option --wait given more than once (it takes one value)"},
        TBadOptionRow{"ListenerOption", {"--port", "1", "check", "http://h/"}, "option --port does not go with check"},
        TBadOptionRow{"Unknown", {"check", "http://h/", "--bogus"}, "unknown argument '--bogus'"}),
    RuleName());

// With neither flag passed, the listener's synopsis is the default. The comparison is exact, so it
// also fixes the program name before the message, the order of the three lines and the line break
// at the end.
TEST(Options, ArgumentErrorIsTheLineTheSynopsisAndAPointerToHelp) {
  EXPECT_EQ(ArgumentErrorText("merrowin", "invalid port '99999': expected a number from 0 to 65535"),
            "merrowin: invalid port '99999': expected a number from 0 to 65535\n"
            "Usage: merrowin [--console] [--port N] [--endpoint URL] [--ca-file FILE] [--forward-to URL] "
            "[--postback URL] [--postback-cert FILE] [--postback-key FILE] [--record FILE] [--json] [--notifications]\n"
            "Try 'merrowin --help' for more information.\n");
}

}  // namespace
}  // namespace merrowin::app
