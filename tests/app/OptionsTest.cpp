#include <gtest/gtest.h>

#include "RuleName.h"

#include "app/Options.h"

namespace merrowin::app {
namespace {

TParseResult Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

TEST(Options, NoArgumentsKeepTheStoredSettings) {
  auto r = Parse({});
  ASSERT_TRUE(r.Options);
  EXPECT_EQ(r.Options->Port, common::kDefaultPort);
  EXPECT_EQ(r.Options->Endpoint, common::kDefaultEndpoint);
  EXPECT_TRUE(r.Options->CAFile.empty());
  EXPECT_FALSE(r.Options->Console);
  EXPECT_TRUE(r.Options->RecordPath.empty());
  EXPECT_FALSE(r.Options->Json);
  EXPECT_EQ(WindowModeError(*r.Options), "");
  EXPECT_FALSE(r.Options->Help);
  EXPECT_FALSE(r.Options->Version);
}

TEST(Options, EveryOptionInBothSpellings) {
  auto r = Parse({"--console", "--port", "0", "--endpoint=https://localhost:8443/cgi-bin/webscr",
                  "--ca-file", "/dev/null", "--record", "/tmp/r.jsonl", "--json"});
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_TRUE(r.Options->Console);
  EXPECT_EQ(r.Options->RecordPath, "/tmp/r.jsonl");
  EXPECT_TRUE(r.Options->Json);
  EXPECT_EQ(r.Options->Port, 0);
  EXPECT_EQ(r.Options->Endpoint, "https://localhost:8443/cgi-bin/webscr");
  EXPECT_EQ(r.Options->CAFile, "/dev/null");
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
  EXPECT_EQ(WindowModeError(*r5.Options), "option --json needs console mode (--console)");
  auto r3 = Parse({"-h"});
  ASSERT_TRUE(r3.Options) << r3.Error;
  EXPECT_TRUE(r3.Options->Help);
}

struct PortRow {
  const char* rule;
  std::vector<std::string_view> args;
  std::uint16_t port;
  friend void PrintTo(const PortRow& c, std::ostream* os) { *os << c.rule; }
};

class PortOptions : public testing::TestWithParam<PortRow> {};

// Decimal always (the library alone would take a leading zero for octal),
// and the last of several counts.
TEST_P(PortOptions, ReadAsDecimal) {
  auto r = Parse(GetParam().args);
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_EQ(r.Options->Port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Rules, PortOptions,
                         testing::Values(PortRow{"LeadingZero", {"--port", "010"}, 10},
                                         PortRow{"Zeros", {"--port=000"}, 0},
                                         PortRow{"Largest", {"--port", "65535"}, 65535},
                                         PortRow{"LastCounts", {"--port", "1", "--port=8082"}, 8082}),
                         RuleName());

struct BadRow {
  const char* rule;
  std::vector<std::string_view> args;
  const char* error;
  friend void PrintTo(const BadRow& c, std::ostream* os) { *os << c.rule; }
};

class BadOptions : public testing::TestWithParam<BadRow> {};

TEST_P(BadOptions, OneLineSaysWhatIsWrong) {
  auto r = Parse(GetParam().args);
  EXPECT_FALSE(r.Options);
  EXPECT_EQ(r.Error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BadOptions,
    testing::Values(
        BadRow{"Unknown", {"--verbose"}, "unknown argument '--verbose'"},
        BadRow{"UnknownShort", {"-x"}, "unknown argument '-x'"},
        BadRow{"Positional", {"82"}, "unknown argument '82'"},
        BadRow{"AfterAValue", {"--port", "82", "83"}, "unknown argument '83'"},
        BadRow{"PortMissing", {"--port"}, "option --port needs a value"},
        BadRow{"PortEmpty", {"--port="}, "option --port needs a value"},
        BadRow{"EndpointMissing", {"--console", "--endpoint"}, "option --endpoint needs a value"},
        BadRow{"PortNotNumber", {"--port", "eighty"}, "invalid port 'eighty': expected a number from 0 to 65535"},
        BadRow{"PortTooLarge", {"--port", "65536"}, "invalid port '65536': expected a number from 0 to 65535"},
        BadRow{"PortNegative", {"--port=-1"}, "invalid port '-1': expected a number from 0 to 65535"},
        BadRow{"PortHex", {"--port", "0x50"}, "invalid port '0x50': expected a number from 0 to 65535"},
        BadRow{"PortSigned", {"--port", "+82"}, "invalid port '+82': expected a number from 0 to 65535"},
        BadRow{"PortBlank", {"--port", " 82"}, "invalid port ' 82': expected a number from 0 to 65535"},
        BadRow{"EndpointPlainHttp",
               {"--endpoint", "http://x/cgi-bin/webscr"},
               "invalid endpoint 'http://x/cgi-bin/webscr': expected an https:// URL with a host"},
        BadRow{"EndpointNoHost",
               {"--endpoint", "https:///cgi-bin/webscr"},
               "invalid endpoint 'https:///cgi-bin/webscr': expected an https:// URL with a host"},
        BadRow{"EndpointBlank", {"--endpoint", "https://a b/"},
               "invalid endpoint 'https://a b/': expected an https:// URL with a host"},
        BadRow{"EndpointBadPort", {"--endpoint", "https://a:99999/"},
               "invalid endpoint 'https://a:99999/': expected an https:// URL with a host"},
        BadRow{"EndpointNoScheme", {"--endpoint", "example.com"},
               "invalid endpoint 'example.com': expected an https:// URL with a host"},
        BadRow{"CaFileMissing", {"--ca-file", "/nonexistent/ca.pem"}, "cannot read the CA file '/nonexistent/ca.pem'"},
        BadRow{"CaFileEmpty", {"--ca-file", ""}, "cannot read the CA file ''"},
        BadRow{"RecordMissing", {"--record"}, "option --record needs a value"},
        BadRow{"RecordEmpty", {"--record", ""}, "the record file's name is empty"},
        BadRow{"JsonWithValue", {"--json=1"}, "option --json takes no value"},
        BadRow{"FlagWithValue", {"--console=yes"}, "option --console takes no value"},
        BadRow{"HelpWithValue", {"--help=1"}, "option --help takes no value"}),
    RuleName());

TEST(Options, HelpNamesEveryOptionInItsColumns) {
  const std::string help = HelpText("merrowin");
  EXPECT_TRUE(help.starts_with("Usage: merrowin [--console] [--port N] [--endpoint URL] [--ca-file FILE] [--record FILE] [--json]\n"
                               "       merrowin --help | --version\n\n"))
      << help;
  // A description's later lines line up under its first; the defaults are
  // the stored settings.
  EXPECT_NE(help.find("\n  --port N         TCP port to listen on, IPv4 and IPv6 (default " +
                      std::to_string(common::kDefaultPort) +
                      "; 0 lets the\n"
                      "                   system choose, and standard error tells which)\n"
                      "  --endpoint URL   validation endpoint, https only\n"
                      "                   (default " + std::string(common::kDefaultEndpoint) + ")\n"),
            std::string::npos)
      << help;
  for (const char* row : {"\n  --console        no window", "\n  --ca-file FILE   extra trusted",
                          "\n  --record FILE    append each notification's record",
                          "\n  --json           standard output carries the records",
                          "\n  --help           show this text and exit\n",
                          "\n  --version        show the version and exit\n"})
    EXPECT_NE(help.find(row), std::string::npos) << row;
  EXPECT_TRUE(help.ends_with("2 for a bad argument.\n")) << help;
}

TEST(Options, ArgumentErrorIsTheLineTheSynopsisAndAPointerToHelp) {
  EXPECT_EQ(ArgumentErrorText("merrowin", "invalid port '99999': expected a number from 0 to 65535"),
            "merrowin: invalid port '99999': expected a number from 0 to 65535\n"
            "Usage: merrowin [--console] [--port N] [--endpoint URL] [--ca-file FILE] [--record FILE] [--json]\n"
            "Try 'merrowin --help' for more information.\n");
}

}  // namespace
}  // namespace merrowin::app
