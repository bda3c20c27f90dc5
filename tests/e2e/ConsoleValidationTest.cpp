// The whole program in console mode: a sender posts notifications to the real
// binary, which validates each against a TLS endpoint of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "RuleName.h"
#include "Slack.h"
#include "support/ChildProcess.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ExpectedValidationRequest;
using testsupport::kStandardReply;
using testsupport::kVerifiedReply;
using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

const std::string kBinary = MERROWIN_BINARY;

// The query is no part of the notification's text.
std::string FormPost(const std::string& body) { return testsupport::FormPost(body, "/ipn?from=query"); }

// Sends `request` and reads until the program closes the connection.
listener::test::TReceived Send(int port, const std::string& request, std::chrono::milliseconds limit = 20s) {
  // Every limit in these tests goes through Margin, which allows more time under a sanitizer, so a
  // new wait should be wrapped the same way rather than given a bare duration.
  return listener::test::Exchange(port, request, Margin(limit));
}

// One program and one endpoint for the whole suite; each test sends its own
// notifications and looks at what they added.
class ConsoleValidation : public testing::Test {
 protected:
  // The order matters: the CA file and the endpoint must exist before the program starts, because
  // its command line names both. Port 0 leaves the choice of port to the system, so the real one
  // is read back from the program before a test can send to it.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TTempDir;
    TTestPki::Shared().WriteCaPem(dir_->File("ca.pem"));
    server_ = new TTlsTestServer(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
    program_ = new ChildProcess(kBinary, {"--console", "--port", "0", "--endpoint", server_->Url(), "--ca-file",
                                          dir_->File("ca.pem")});
    auto port = program_->ListeningPort(Margin(10s));
    ASSERT_TRUE(port) << program_->Stderr();
    port_ = *port;
  }
  // The program has to be gone before the endpoint and the directory it was given are deleted.
  // Exit code 0 after SIGTERM is checked here too, once all the suite's notifications have been
  // through it.
  static void TearDownTestSuite() {
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(Margin(20s)), 0);
    delete program_;
    delete server_;
    delete dir_;
  }

  // Static because gtest makes a new fixture object for each test, while these must outlive them
  // all. They are plain pointers so that TearDownTestSuite decides when each one ends.
  static testsupport::TTempDir* dir_;
  static TTlsTestServer* server_;
  static ChildProcess* program_;
  static int port_;
};
testsupport::TTempDir* ConsoleValidation::dir_ = nullptr;
TTlsTestServer* ConsoleValidation::server_ = nullptr;
ChildProcess* ConsoleValidation::program_ = nullptr;
int ConsoleValidation::port_ = 0;

struct TBodyRow {
  const char* rule;
  std::string notification;
  std::string body;  // what the endpoint must receive
  // gtest finds this by argument-dependent lookup and prints the rule's name for a row instead of
  // its raw bytes.
  friend void PrintTo(const TBodyRow& r, std::ostream* os) { *os << r.rule; }
};

// gtest counts this as a suite of its own, so the inherited SetUpTestSuite runs again for it. The
// static members are shared with the base, which works because one suite is torn down before the
// next is set up.
class ConsoleValidationBodies : public ConsoleValidation, public testing::WithParamInterface<TBodyRow> {};

TEST_P(ConsoleValidationBodies, FiveLinesLoggedAndTheExactRequestSent) {
  const TBodyRow& row = GetParam();
  // Earlier rows have used the same endpoint and program, so connections and output are measured
  // from here and only the growth is compared.
  std::size_t before = server_->ConnectionCount();
  std::string outBefore = program_->Stdout();
  auto linesBefore = static_cast<std::size_t>(std::count(outBefore.begin(), outBefore.end(), '\n'));

  const auto r = Send(port_, FormPost(row.notification));
  EXPECT_EQ(r.Bytes, kStandardReply);
  EXPECT_TRUE(r.Closed());

  // The reply goes out only after the answer has been logged.
  std::string block =
      "Notification:\n" + row.notification + "\nAnswer:\n" + row.notification + "&cmd=_notify-validate\nVERIFIED\n";
  // Counted rather than fixed at five, since a notification may hold line breaks and is logged
  // twice. "a=1\r\nb=2\nc=3" has two, which makes 5 + 2 * 2 = 9 lines. The log shows the
  // notification untrimmed, even where the body sent to the endpoint has lost its leading blanks.
  auto blockLines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
  EXPECT_TRUE(program_->WaitForStdoutLines(linesBefore + blockLines, Margin(5s)));
  EXPECT_EQ(program_->Stdout().substr(outBefore.size()), block);

  ASSERT_TRUE(server_->WaitForFinished(before + 1, Margin(10s)));
  auto conns = server_->Connections();
  // Exactly one new connection per notification. This also makes back() the connection that
  // belongs to this row, so the checks below depend on it.
  ASSERT_EQ(conns.size(), before + 1);
  EXPECT_EQ(conns.back().Received, ExpectedValidationRequest(server_->Port(), row.body));
  EXPECT_EQ(conns.back().ServerName, "localhost");
}

// Each expected body is the notification without its leading blanks, plus the suffix, with nothing
// decoded or merged. When adding bytes as hex escapes, mind the next character: \xF6 ends at the
// "r" only because "r" is no hex digit, and a letter from a to f would be drawn into the escape.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConsoleValidationBodies,
    testing::Values(
        TBodyRow{"FormEncodedNotification", "mc_gross=19.95&txn_id=61E67681CH3238416&payment_status=Completed",
                 "mc_gross=19.95&txn_id=61E67681CH3238416&payment_status=Completed&cmd=_notify-validate"},
        TBodyRow{"EmptyNotification", "", "&cmd=_notify-validate"},
        TBodyRow{"LeadingBlanksAndLineBreaksTrimmedFromTheBodyOnly", " \t\r\n a=1", "a=1&cmd=_notify-validate"},
        TBodyRow{"OnlyBlanks", " \r\n\t ", "&cmd=_notify-validate"},
        TBodyRow{"TrailingAmpersandDoubled", "a=1&", "a=1&&cmd=_notify-validate"},
        TBodyRow{"SuffixAlreadyThereGetsItAgain", "a=1&cmd=_notify-validate",
                 "a=1&cmd=_notify-validate&cmd=_notify-validate"},
        TBodyRow{"PercentEscapesAndPlusUnchanged", "name=J%C3%B6rg+M%26M&x=%2B",
                 "name=J%C3%B6rg+M%26M&x=%2B&cmd=_notify-validate"},
        TBodyRow{"BytesAbove7FUnchanged", "first_name=J\xF6rg\xFF", "first_name=J\xF6rg\xFF&cmd=_notify-validate"},
        TBodyRow{"LineBreakInsideStaysInPlace", "a=1\r\nb=2\nc=3", "a=1\r\nb=2\nc=3&cmd=_notify-validate"}),
    RuleName());

TEST_F(ConsoleValidation, FiftyNotificationsAtOnceAllAnsweredAndLoggedInOrder) {
  constexpr int kSenders = 50;
  std::size_t outBefore = program_->Stdout().size();
  std::vector<std::thread> senders;
  std::atomic<int> standard{0};
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      // Each sender has its own id and a text without line breaks, so a block is exactly five
      // lines and can be told from the others. The limit is 60s instead of the usual 20s because
      // fifty requests compete.
      const auto r = Send(port_, FormPost("txn_id=T" + std::to_string(i)), 60s);
      if (r.Bytes == kStandardReply && r.Closed()) ++standard;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(standard.load(), kSenders);
  std::string all = program_->Stdout();
  // Output is only ever appended, so the first outBefore bytes of the later snapshot still give
  // the old line count. To that come 5 * 50 = 250 new lines.
  EXPECT_TRUE(program_->WaitForStdoutLines(
      static_cast<std::size_t>(std::count(all.begin(), all.begin() + static_cast<long>(outBefore), '\n')) +
          5 * kSenders,
      Margin(10s)));

  std::istringstream out(program_->Stdout().substr(outBefore));
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  // emplace keeps the first index of a repeated line. That matters only for the labels and
  // answers, which are never looked up here; whole lines are the keys, so T1 and T10 stay apart.
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < lines.size(); ++i) at.emplace(lines[i], i);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Notification:"), kSenders);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Answer:"), kSenders);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "VERIFIED"), kSenders);
  for (int i = 0; i < kSenders; ++i) {
    std::string n = "txn_id=T" + std::to_string(i);
    // This must stop the test on a missing line, because at[n] would otherwise insert it with
    // index 0 and the comparison would mean nothing.
    ASSERT_TRUE(at.count(n) && at.count(n + "&cmd=_notify-validate")) << n;
    EXPECT_LT(at[n], at[n + "&cmd=_notify-validate"]) << n;
  }
  // Blocks may interleave line by line, but each block's five lines come in
  // order, so no prefix of the output has more of a later kind of line than
  // of the kind before it; and every line is one of the five, whole.
  enum { LabelLine, TextLine, AnswerLabelLine, ValidationLine, AnswerLine };
  // Running totals by kind. Label, text, label, answer label gives 2, 1, 1 and passes; an answer
  // label straight after the first label gives 1 against 0 texts and fails.
  int seen[5] = {};
  for (const std::string& l : lines) {
    // A validation line also starts with "txn_id=T", so its narrower test has to come before the
    // one for plain text.
    int kind;
    if (l == "Notification:")
      kind = LabelLine;
    else if (l == "Answer:")
      kind = AnswerLabelLine;
    else if (l == "VERIFIED")
      kind = AnswerLine;
    else if (l.starts_with("txn_id=T") && l.ends_with("&cmd=_notify-validate"))
      kind = ValidationLine;
    else if (l.starts_with("txn_id=T"))
      kind = TextLine;
    else {
      ADD_FAILURE() << "a line of no block: " << l;
      continue;
    }
    ++seen[kind];
    // The first kind has none before it, and seen[kind - 1] would read outside the array.
    if (kind > LabelLine) {
      EXPECT_LE(seen[kind], seen[kind - 1]) << "line " << l;
    }
  }
}

// The endpoint is fixed on the command line, so this case needs a program of its own. The fifth
// line is absent from stdout because the failure goes to stderr, and the sender sees no
// difference.
TEST(ConsoleUnreachable, FourLinesThenTheErrorTextAndStillTheStandardReply) {
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", "https://127.0.0.1:1/cgi-bin/webscr"});
  auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  EXPECT_EQ(Send(*port, FormPost("txn_id=1")).Bytes, kStandardReply);
  EXPECT_TRUE(p.WaitForStdoutLines(4, Margin(5s)));
  EXPECT_EQ(p.Stdout(), "Notification:\ntxn_id=1\nAnswer:\ntxn_id=1&cmd=_notify-validate\n");
  EXPECT_TRUE(
      p.WaitForStderr("\nError encountered during POST: Socket Error # 10061\r\nConnection refused.\n", Margin(5s)))
      << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

TEST(ConsoleUnreachable, UntrustedEndpointFailsWithTheSslText) {
  // The same certificate as in the tests that succeed, so the missing CA option is what makes this
  // connection fail.
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  // No --ca-file: the test CA is not trusted.
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", server.Url()});
  auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  EXPECT_EQ(Send(*port, FormPost("txn_id=2")).Bytes, kStandardReply);
  EXPECT_TRUE(p.WaitForStderr("\nError encountered during POST: Error connecting with SSL.\n", Margin(5s)))
      << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

// The scripts are used in connection order. The second notification is sent only after the first
// has its reply, by which time the first answer and its cookie have arrived; sending both at once
// would lose that order.
TEST(ConsoleCookies, ACookieFromOneValidationGoesWithTheNextNotificationsValidation) {
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  TTlsTestServer server(TTestPki::Shared().Good(),
                        std::vector<TServerScript>{TServerScript::Replying(
                                                       "HTTP/1.1 200 OK\r\nSet-Cookie: visit=1; Path=/\r\n"
                                                       "Content-Length: 8\r\n\r\nVERIFIED"),
                                                   TServerScript::Replying(kVerifiedReply)});
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", server.Url(), "--ca-file", dir.File("ca.pem")});
  auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  EXPECT_EQ(Send(*port, FormPost("n=1")).Bytes, kStandardReply);
  EXPECT_EQ(Send(*port, FormPost("n=2")).Bytes, kStandardReply);
  ASSERT_TRUE(server.WaitForFinished(2, Margin(10s)));
  auto conns = server.Connections();
  EXPECT_EQ(conns[0].Received.find("Cookie:"), std::string::npos);
  // The line breaks on both sides pin the whole header line: the name and value go back, without
  // the Path attribute.
  EXPECT_NE(conns[1].Received.find("\r\nCookie: visit=1\r\n"), std::string::npos) << conns[1].Received;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

TEST(ConsoleClosing, SigtermWaitsForAValidationInFlightAndKeepsItsAnswer) {
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  auto slow = TServerScript::Replying(kVerifiedReply);
  slow.Trickle = Margin(25ms);  // the answer takes over a second to arrive (more under a sanitizer)
  TTlsTestServer server(TTestPki::Shared().Good(), slow);
  ChildProcess p(kBinary, {"--console", "--port", "0", "--endpoint", server.Url(), "--ca-file", dir.File("ca.pem")});
  auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();

  // Send blocks until the program closes the connection, so it needs a thread to let the signal be
  // sent meanwhile.
  std::thread sender([&] { Send(*port, FormPost("n=slow")); });
  // Four lines mean the notification has been taken in but its answer is not yet logged, which is
  // the moment the signal has to hit. Signalling earlier could stop the program before it had
  // anything to wait for.
  ASSERT_TRUE(p.WaitForStdoutLines(4, Margin(5s)));
  p.Signal(SIGTERM);
  auto code = p.Wait(Margin(20s));
  sender.join();
  EXPECT_EQ(code, 0);
  // The program ended only after the handler had its answer.
  EXPECT_EQ(p.Stdout(), "Notification:\nn=slow\nAnswer:\nn=slow&cmd=_notify-validate\nVERIFIED\n");
}

}  // namespace
}  // namespace merrowin::test
