// The notification handler with --forward-to, in this process, through the
// console sink: the block's extra line for each way the handler answers or
// fails, and the sender's standard reply within the forward's bounds.
#include <gtest/gtest.h>

#include "RuleName.h"
#include "Slack.h"
#include "support/ConsoleRun.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::relay {
namespace {

using namespace std::chrono_literals;
using testsupport::THandlerScript;

// One way for the scripted handler to behave, with the console line expected for it. An answer
// with a status, even a 500, is followed by an elapsed time; a failure's line is fixed text.
struct THandlerRow {
  const char* rule;
  THandlerScript script;
  std::string line;  // the block's last line, up to " (" for a status
  // Chooses the comparison: true checks the start and the end around the changing milliseconds,
  // false checks the whole line. Rows that expect a status leave it out.
  bool status = true;
  friend void PrintTo(const THandlerRow& r, std::ostream* os) { *os << r.rule; }
};

class ForwardHandler : public testing::TestWithParam<THandlerRow> {};

TEST_P(ForwardHandler, BlockEndsWithTheForwardLineAndTheSenderGetsTheStandardReply) {
  const THandlerRow& row = GetParam();
  testsupport::TTempDir dir;
  testsupport::TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  // Validation gets the same verified reply in each row, so the forward is the one thing that
  // varies.
  testsupport::TTlsTestServer endpoint(testsupport::TTestPki::Shared().Good(),
                                       testsupport::TServerScript::Replying(testsupport::kVerifiedReply));
  testsupport::THttpTestServer handler(row.script);

  TForm1Settings settings;
  // Port 0 lets the system pick a free port, which run.Port() gives once the run has started.
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.ForwardTo = handler.Url();
  settings.ClientLimits.ConnectTimeout = Margin(2s);
  // The Stalls row has to sit this wait out before "Read timed out." appears, so it is kept short.
  settings.ClientLimits.ReadWait = 300ms;
  settings.ClientLimits.ExchangeDeadline = Margin(3s);
  robustness::TConsoleRun run(settings);

  const auto start = std::chrono::steady_clock::now();
  const auto reply = listener::test::Exchange(run.Port(), testsupport::FormPost("txn_id=1&a=b+c"), Margin(20s));
  // Validation and forward each within their bounds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * settings.ClientLimits.ExchangeDeadline + Margin(1s));
  // The same bytes are expected in each row: a handler's 500, stall or reset must not reach the
  // sender.
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  ASSERT_TRUE(run.WaitForOut("Forwarded: ", Margin(5s))) << run.Out();
  const std::string out = run.Out();
  const std::string block = "Notification:\ntxn_id=1&a=b+c\nAnswer:\ntxn_id=1&a=b+c&cmd=_notify-validate\nVERIFIED\n";
  // Stops here on a mismatch, because the substr below throws when the output is shorter than the
  // block.
  ASSERT_EQ(out.substr(0, block.size()), block) << out;
  const std::string last = out.substr(block.size());
  if (row.status) {
    // The two extra characters are " (", so "Forwarded: 200 OK" compares 19 characters and a
    // longer reason phrase would fail.
    EXPECT_EQ(last.substr(0, row.line.size() + 2), row.line + " (") << last;
    EXPECT_TRUE(last.ends_with(" ms)\n")) << last;
  } else {
    EXPECT_EQ(last, row.line + "\n");
  }
  EXPECT_EQ(run.Err().find("Error encountered"), std::string::npos) << "a failed forward opens no box";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ForwardHandler,
    testing::Values(
        THandlerRow{"Answers200", {}, "Forwarded: 200 OK"},
        THandlerRow{"Answers500",
                    {THandlerScript::TMode::Reply, "HTTP/1.1 500 Internal Server Error\r\n\r\n"},
                    "Forwarded: 500 Internal Server Error"},
        THandlerRow{"Stalls", {THandlerScript::TMode::Stall, ""}, "Forwarded: failed: Read timed out.", false},
        THandlerRow{"Resets",
                    {THandlerScript::TMode::Reset, ""},
                    "Forwarded: failed: Socket Error # 10054 Connection reset by peer.",
                    false}),
    RuleName());

// A failed validation's box comes after the forward, which never waits for it.
TEST(ForwardHandler, FailedValidationStillForwardsThenShowsItsBox) {
  testsupport::THttpTestServer handler;
  TForm1Settings settings;
  settings.Port = 0;
  settings.Endpoint = "https://127.0.0.1:1/cgi-bin/webscr";  // refused: nothing listens on port 1
  settings.ForwardTo = handler.Url();
  robustness::TConsoleRun run(settings);
  const auto reply = listener::test::Exchange(run.Port(), testsupport::FormPost("txn_id=2"), Margin(20s));
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  ASSERT_TRUE(run.WaitForErr("Error encountered during POST: ", Margin(5s)));
  // The request text runs straight into the forward's line, which shows that no verdict was
  // printed between them.
  EXPECT_TRUE(run.WaitForOut("txn_id=2&cmd=_notify-validate\nForwarded: 200 OK (", Margin(5s))) << run.Out();
  ASSERT_TRUE(handler.WaitForRequests(1));
  // The handler gets the sender's body as it came, without the cmd field that validation adds.
  EXPECT_TRUE(handler.Requests().at(0).ends_with("\r\n\r\ntxn_id=2"));
}

}  // namespace
}  // namespace merrowin::relay
