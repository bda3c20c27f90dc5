#include <gtest/gtest.h>

#include "RuleName.h"

#include "app/Options.h"

namespace merrowin::app {
namespace {

TParseResult Parse(std::vector<std::string_view> args) { return ParseOptions(args); }

TEST(Options, NoArgumentsKeepTheStoredSettings) {
  auto r = Parse({});
  ASSERT_TRUE(r.Options);
  EXPECT_EQ(r.Options->Port, 82);
  EXPECT_EQ(r.Options->Endpoint, kSandboxEndpoint);
  EXPECT_TRUE(r.Options->CAFile.empty());
  EXPECT_FALSE(r.Options->Console);
}

TEST(Options, EveryOptionInBothSpellings) {
  auto r = Parse({"--console", "--port", "0", "--endpoint=https://localhost:8443/cgi-bin/webscr",
                  "--ca-file", "/dev/null"});
  ASSERT_TRUE(r.Options) << r.Error;
  EXPECT_TRUE(r.Options->Console);
  EXPECT_EQ(r.Options->Port, 0);
  EXPECT_EQ(r.Options->Endpoint, "https://localhost:8443/cgi-bin/webscr");
  EXPECT_EQ(r.Options->CAFile, "/dev/null");
  auto r2 = Parse({"--port=65535", "--help", "--version"});
  ASSERT_TRUE(r2.Options) << r2.Error;
  EXPECT_EQ(r2.Options->Port, 65535);
  EXPECT_TRUE(r2.Options->Help);
  EXPECT_TRUE(r2.Options->Version);
}

struct BadCase {
  const char* rule;
  std::vector<std::string_view> args;
  const char* errorPart;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.rule; }
};

class BadOptions : public testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, OneLineSaysWhatIsWrong) {
  auto r = Parse(GetParam().args);
  EXPECT_FALSE(r.Options);
  EXPECT_NE(r.Error.find(GetParam().errorPart), std::string::npos) << r.Error;
  EXPECT_EQ(r.Error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BadOptions,
    testing::Values(
        BadCase{"Unknown", {"--verbose"}, "unknown argument '--verbose'"},
        BadCase{"Positional", {"82"}, "unknown argument '82'"},
        BadCase{"PortMissing", {"--port"}, "--port needs a value"},
        BadCase{"PortNotNumber", {"--port", "eighty"}, "invalid port 'eighty'"},
        BadCase{"PortTooLarge", {"--port", "65536"}, "invalid port '65536'"},
        BadCase{"PortNegative", {"--port=-1"}, "invalid port '-1'"},
        BadCase{"PortEmpty", {"--port="}, "invalid port ''"},
        BadCase{"EndpointPlainHttp", {"--endpoint", "http://x/cgi-bin/webscr"}, "invalid endpoint"},
        BadCase{"EndpointNoHost", {"--endpoint", "https:///cgi-bin/webscr"}, "invalid endpoint"},
        BadCase{"EndpointBlank", {"--endpoint", "https://a b/"}, "invalid endpoint"},
        BadCase{"CaFileMissing", {"--ca-file", "/nonexistent/ca.pem"}, "cannot read the CA file"},
        BadCase{"FlagWithValue", {"--console=yes"}, "takes no value"}),
    RuleName());

TEST(Options, UsageNamesEveryOption) {
  std::string usage = UsageText("merrowin");
  for (const char* opt : {"--console", "--port", "--endpoint", "--ca-file", "--help", "--version"})
    EXPECT_NE(usage.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace merrowin::app
