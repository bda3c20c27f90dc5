// "Copy as curl" run for real: the command, run by bash, sends the recorded
// body byte for byte to a loopback HTTP server (every byte value, NUL too).
#include <gtest/gtest.h>

#include "Slack.h"
#include "notifications/CurlCommand.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"

namespace merrowin::notifications::test {
namespace {

struct TSent {
  std::string Head;
  std::string Body;
};

TSent RunCurl(const TCurlRequest& request, testsupport::THttpTestServer& server) {
  const std::string cmd = CurlCommand(request);
  testsupport::ChildProcess bash("/bin/bash", {"-c", cmd});
  const auto status = bash.Wait(Margin(std::chrono::seconds(20)));
  EXPECT_EQ(status, std::optional<int>(0)) << bash.Stderr();
  EXPECT_TRUE(server.WaitForRequests(1));
  const auto requests = server.Requests();
  if (requests.empty()) return {};
  const std::string& r = requests.back();
  const auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) return {r, {}};
  return {r.substr(0, end + 2), r.substr(end + 4)};
}

std::string EveryByte() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(CurlRun, DeliversTheBodyByteForByte) {
  const std::string every = EveryByte();
  const std::pair<const char*, std::string> bodies[] = {
      {"EveryByteValueWithNul", every},
      {"EveryByteValueTwiceBackwards", std::string(every.rbegin(), every.rend()) + every},
      {"FormBodyWithPlusAndPercent", "mc_gross=19.95&payer_email=buyer%2Btest%40example.com&memo=a+b%25"},
      {"LeadingDash", "-n -e \\c"},
      {"QuotesAndShellSyntax", "a='$(touch /tmp/never)'&b=\"`x`\"&c=$HOME;!!"},
      {"LineEnds", "a=1\r\nb=2\nc=3\r"},
      {"Empty", ""},
  };
  for (const auto& [rule, body] : bodies) {
    SCOPED_TRACE(rule);
    testsupport::THttpTestServer server;
    TCurlRequest request;
    request.Url = server.Url("/ipn?x=1");
    request.ContentType = "application/x-www-form-urlencoded; charset=it's";
    request.Body = body;
    const TSent sent = RunCurl(request, server);
    EXPECT_EQ(sent.Body, body);
    EXPECT_EQ(sent.Head.rfind("POST /ipn?x=1 HTTP/1.1\r\n", 0), 0U) << sent.Head;
    EXPECT_NE(sent.Head.find("\r\nContent-Type: application/x-www-form-urlencoded; charset=it's\r\n"),
              std::string::npos)
        << sent.Head;
    EXPECT_NE(sent.Head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(sent.Head.find("Expect:"), std::string::npos);
  }
}

TEST(CurlRun, NoRecordedContentTypeSendsNone) {
  testsupport::THttpTestServer server;
  TCurlRequest request;
  request.Method = "PUT";
  request.Url = server.Url("/put");
  request.Body = "a=1";
  const TSent sent = RunCurl(request, server);
  EXPECT_EQ(sent.Body, "a=1");
  EXPECT_EQ(sent.Head.rfind("PUT /put HTTP/1.1\r\n", 0), 0U);
  EXPECT_EQ(sent.Head.find("Content-Type"), std::string::npos) << sent.Head;
}

}  // namespace
}  // namespace merrowin::notifications::test
