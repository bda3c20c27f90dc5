// `merrowin check` on the real binary against test listeners written for
// this project (python3's standard library and node's built-in modules,
// tests/support/listeners/check): one that does everything right passes
// every check, and each fault gives its FAIL line and exit 1. The
// listeners learn where to post back from the check's first line, written
// to a file they wait for.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RuleName.h"
#include "Slack.h"
#include "support/ChildProcess.h"
#include "support/JsonLines.h"
#include "support/TestPki.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::ChildProcess;

// Pairs two child processes: a listener under test and the check command, which sends it
// notifications and takes its postbacks. Each needs something from the other, so the order is
// fixed. The listener starts first, because the check needs its port; the check prints its ready
// line; only then is the postback URL handed to the listener, and the check is waited for. Check()
// does this and returns the exit code with both outputs, which the tests compare as lines or as
// JSON. The bad-argument tests skip the exchange, since their runs must end before a ready line.
const std::string kBinary = MERROWIN_BINARY;
const std::string kListeners = MERROWIN_CHECK_LISTENERS;
// One record a line. The --pick option counts these lines from 1, while the tests that index them
// count from 0.
const std::string kSamples = MERROWIN_SOURCE_DATA_DIR "/samples.jsonl";
// The first sample, the one --pick 1 keeps (and the resend probe's).
const std::string kFirst = "web_accept 7M5BECBA7B234768D";

// A newline at the end adds no empty last line: "a\nb\n" gives two lines. Empty text gives an
// empty list, so front() and back() need a check or a known minimum first.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counted from the file, so the expected totals follow when samples are added or removed.
std::size_t SampleCount() { return Lines(testsupport::ReadWholeFile(kSamples)).size(); }

// A listener under test, started before the check, told the postback URL
// through a file once the check has printed it.
class TListener {
 public:
  // `command` is the program and its arguments before the listener's own.
  explicit TListener(std::vector<std::string> command, std::string scheme = "http")
      : file_(dir_.File("postback-url")), scheme_(std::move(scheme)) {
    // The first element is the program and must be taken off, as the rest is passed on as its
    // arguments. A "{file}" among them is replaced by the real path, which callers cannot know
    // because the directory is made by this object.
    const std::string program = command.front();
    command.erase(command.begin());
    for (auto& a : command)
      if (a == "{file}") a = file_;
    process_ = std::make_unique<ChildProcess>(program, command);
    const auto port = process_->ListeningPort(Margin(10s));
    // Not fatal, because an ASSERT cannot be used in a constructor. On failure the port stays 0
    // and the test goes on to fail at the check itself.
    EXPECT_TRUE(port) << process_->Stderr();
    port_ = port.value_or(0);
  }
  // Only asks the listener to end. The members are then destroyed in reverse order, so the process
  // object goes before the directory its file lies in.
  ~TListener() { process_->Signal(SIGTERM); }
  std::string Url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/ipn"; }
  int Port() const { return port_; }
  // Written whole, then renamed, so the listener never reads half of it.
  void TellPostbackUrl(const std::string& url, const std::string& caFile = {}) const {
    // Two lines: the URL, then the authority's file. The second is empty when the postback goes
    // over plain http.
    testsupport::WriteTextFile(file_ + ".new", url + "\n" + caFile + "\n");
    ASSERT_EQ(std::rename((file_ + ".new").c_str(), file_.c_str()), 0);
  }
  std::string Stderr() { return process_->Stderr(); }

 private:
  // Must stay ahead of file_, whose initial value is a path inside this directory.
  testsupport::TTempDir dir_;
  std::string file_;
  std::string scheme_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A wait for the runs that must wait it out.
std::string ShortWait() { return std::to_string(Margin(1000ms).count()); }

// An empty fault leaves the option out, which gives the listener that does everything right. The
// scheme changes only the URL handed to the check; to serve TLS the listener needs its certificate
// arguments in "more" as well.
TListener Python(const std::string& fault, std::vector<std::string> more = {}, std::string scheme = "http") {
  std::vector<std::string> command = {"/usr/bin/python3", kListeners + "/listener.py", "--postback-file", "{file}"};
  if (!fault.empty()) command.insert(command.end(), {"--fault", fault});
  command.insert(command.end(), more.begin(), more.end());
  // Returned as a temporary built in the caller's variable. The class can be neither copied nor
  // moved, so a named local could not be returned here.
  return TListener(command, std::move(scheme));
}

struct TCheckRun {
  // -1 stays when the check does not end in time, so it cannot be taken for one of its exit codes.
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// Runs `merrowin check URL args...`, reads the ready line (text or JSON),
// tells the listener, and waits for the end.
TCheckRun Check(TListener& listener, std::vector<std::string> args, bool jsonLines = false) {
  // Goes in front, so the callers' lists hold only the options that follow the URL.
  args.insert(args.begin(), {"check", listener.Url()});
  if (jsonLines) args.emplace_back("--json");
  ChildProcess check(kBinary, args);
  TCheckRun run;
  // If no line comes, the listener is told nothing and the run falls through to the wait, which
  // still collects the exit code and both outputs for the failure message.
  if (check.WaitForStdoutLines(1, Margin(10s))) {
    const std::string first = Lines(check.Stdout()).front();
    std::string url;
    std::string caFile;
    if (jsonLines) {
      const Json ready = Json::parse(first)["ready"];
      url = ready["postback"];
      // Null stands for plain http. The path then stays empty, as it does in the text form without
      // the part in brackets.
      if (!ready["ca_file"].is_null()) caFile = ready["ca_file"];
    } else if (first.starts_with("Post back to ")) {
      url = first.substr(std::string("Post back to ").size());
      if (const auto at = url.find(" (trust the authority in "); at != std::string::npos) {
        caFile = url.substr(at + std::string(" (trust the authority in ").size());
        caFile.pop_back();  // ")"
        url.resize(at);
      }
    }
    EXPECT_FALSE(url.empty()) << first;
    // Has to happen while the check is running: until the file exists, the listener does not know
    // where to post back.
    listener.TellPostbackUrl(url, caFile);
  }
  // Far longer than the other waits, as a full run sends each sample and then the probes.
  const auto exit = check.Wait(Margin(120s));
  EXPECT_TRUE(exit) << check.Stdout() << check.Stderr();
  run.Exit = exit.value_or(-1);
  run.Out = check.Stdout();
  run.Err = check.Stderr();
  return run;
}

std::size_t Count(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [prefix](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(Check, AListenerThatDoesEverythingRightPassesEveryCheck) {
  TListener listener = Python("");
  const TCheckRun run = Check(listener, {});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << listener.Stderr();
  const auto lines = Lines(run.Out);
  // The ready line, each sample, five probes, the summary.
  const std::size_t checks = SampleCount() + 5;
  // Must be fatal, since the checks below take the first and last lines. The two lines added are
  // the ready line and the summary.
  ASSERT_EQ(lines.size(), checks + 2) << run.Out;
  EXPECT_TRUE(lines.front().starts_with("Post back to http://127.0.0.1:")) << lines.front();
  EXPECT_TRUE(lines.front().ends_with("/cgi-bin/webscr")) << lines.front();
  EXPECT_EQ(Count(lines, "PASS "), checks) << run.Out;
  EXPECT_EQ(Count(lines, "PASS notification "), SampleCount());
  EXPECT_EQ(Count(lines, "PASS resend " + kFirst + ": answered 200 in "), 1u) << run.Out;
  // The order probe sends a pair, so it gives two lines. With the resend, the unknown type and the
  // INVALID path, that makes the five probes.
  EXPECT_EQ(Count(lines, "PASS order web_accept "), 2u) << run.Out;
  EXPECT_EQ(Count(lines, "PASS unknown-type recurring_payment_suspended_due_to_max_failed_payment "), 1u) << run.Out;
  EXPECT_EQ(Count(lines, "PASS invalid-path cart "), 1u) << run.Out;
  EXPECT_NE(run.Out.find("postback exact, answered INVALID"), std::string::npos);  // the INVALID path's
  EXPECT_NE(run.Out.find("postback exact, answered VERIFIED"), std::string::npos);
  EXPECT_EQ(lines.back(), std::to_string(checks) + " passed, 0 failed");
}

// The same in node, with --json: the ready line, one object per check in
// its key order, the summary, nothing else.
TEST(Check, JsonLinesFromANodeListener) {
  TListener listener({"/usr/bin/node", kListeners + "/listener.js", "{file}"});
  // Here the postbacks are answered INVALID and the checks still pass: what counts is that the
  // listener replied and posted back the exact bytes, not which answer it got.
  const TCheckRun run = Check(listener, {"--answer", "invalid"}, /*jsonLines=*/true);
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << listener.Stderr();
  const auto lines = Lines(run.Out);
  const std::size_t checks = SampleCount() + 5;
  ASSERT_EQ(lines.size(), checks + 2);
  const Json ready = Json::parse(lines.front());
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready["ready"]["postback"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(ready["ready"]["ca_file"].is_null());
  std::vector<std::string> kinds;
  // Runs from the second line to the last but one, leaving out the ready line and the summary.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const Json c = Json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& item : c.items()) keys.push_back(item.key());
    // The order of the keys is compared too. This works because the JSON type chosen above keeps
    // the order of the text, where the default one sorts by name.
    EXPECT_EQ(keys, (std::vector<std::string>{"check", "txn_type", "txn_id", "pass", "reply", "postback", "why"}));
    EXPECT_EQ(c["pass"], true) << lines[i];
    EXPECT_EQ(c["reply"]["status"], 200);
    EXPECT_EQ(c["postback"]["exact"], true);
    EXPECT_TRUE(c["postback"]["differences"].empty());
    EXPECT_TRUE(c["why"].is_null());
    kinds.push_back(c["check"]);
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "notification"), static_cast<long>(SampleCount()));
  // The probes come after the samples and in this order. Stepping back five is valid because the
  // line count was checked above.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 5, kinds.end()),
            (std::vector<std::string>{"resend", "order", "order", "unknown-type", "invalid-path"}));
  EXPECT_EQ(Json::parse(lines.back()),
            Json::parse(R"({"summary":{"passed":)" + std::to_string(checks) + R"(,"failed":0}})"));
}

// Over https: the ready line names the made authority's file, and the
// listener that trusts it posts back through TLS.
TEST(Check, HttpsPostbackTrustedThroughTheNamedAuthority) {
  TListener listener = Python("");
  const TCheckRun run = Check(listener, {"--pick", "1,2", "--postback", "https://127.0.0.1:0/cgi-bin/webscr"});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << listener.Stderr();
  const auto lines = Lines(run.Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("Post back to https://127.0.0.1:")) << lines.front();
  EXPECT_NE(lines.front().find("/cgi-bin/webscr (trust the authority in /"), std::string::npos) << lines.front();
  EXPECT_EQ(lines.back(), "5 passed, 0 failed");  // two, resend, unknown type, INVALID path (no order pair)

  // A second run with a host name in place of the address and with --json, so both forms of the
  // ready line are read for the authority's path.
  TListener again = Python("");
  const TCheckRun lines2 = Check(again, {"--pick", "1", "--postback", "https://localhost:0/cgi-bin/webscr"}, true);
  EXPECT_EQ(lines2.Exit, 0) << lines2.Out << lines2.Err << again.Stderr();
  // The check has ended by this point, so the file is expected to outlast the run that wrote it.
  const std::string ca = Json::parse(Lines(lines2.Out).front())["ready"]["ca_file"];
  EXPECT_NE(testsupport::ReadWholeFile(ca).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

// A listener served over TLS: trusted through --ca-file it passes; without
// it the send fails as the service's would against an untrusted
// certificate, and the check says so.
TEST(Check, HttpsListenerTrustedThroughTheCaFile) {
  testsupport::TTempDir dir;
  const auto& pki = testsupport::TTestPki::Shared();
  testsupport::WriteTextFile(dir.File("cert.pem"), pki.Good().CertPem);
  testsupport::WriteTextFile(dir.File("key.pem"), pki.Good().KeyPem);
  pki.WriteCaPem(dir.File("ca.pem"));
  // Used for both listeners below, so the runs differ in whether the check is given the authority,
  // not in the certificate served.
  const std::vector<std::string> tls = {"--tls-cert", dir.File("cert.pem"), "--tls-key", dir.File("key.pem")};

  TListener trusted = Python("", tls, "https");
  const TCheckRun run = Check(trusted, {"--pick", "1", "--ca-file", dir.File("ca.pem")});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << trusted.Stderr();
  // One sample and three probes: the resend, the unknown type and the INVALID path. A single
  // sample has no pair for the order probe.
  EXPECT_EQ(Lines(run.Out).back(), "4 passed, 0 failed");

  TListener untrusted = Python("", tls, "https");
  // The wait is cut short because a notification that cannot be delivered will bring no postback.
  const TCheckRun refused = Check(untrusted, {"--pick", "1", "--wait", ShortWait()});
  EXPECT_EQ(refused.Exit, 1) << refused.Out << refused.Err;
  EXPECT_NE(refused.Out.find("FAIL notification " + kFirst + ": no reply: "), std::string::npos) << refused.Out;
}

struct TFaultRow {
  const char* rule;
  std::string fault;
  std::vector<std::string> listenerArgs;
  std::vector<std::string> checkArgs;
  // The gaps between the pieces take up what changes from run to run, such as the milliseconds
  // after "answered 500 in " or a byte position.
  std::vector<std::string> failLine;  // the pieces of one FAIL line, in order
  // Lets the test framework print a row by its name in place of its raw bytes.
  friend void PrintTo(const TFaultRow& r, std::ostream* os) { *os << r.rule; }
};

const std::string kDays = "the service would resend this for about four days";

class CheckFaults : public testing::TestWithParam<TFaultRow> {};

TEST_P(CheckFaults, EachFaultGivesItsFailLineAndExit1) {
  const TFaultRow& row = GetParam();
  TListener listener = Python(row.fault, row.listenerArgs);
  const TCheckRun run = Check(listener, row.checkArgs);
  EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
  bool found = false;
  for (const std::string& line : Lines(run.Out)) {
    // Each piece is searched for from the end of the one before, so the pieces must come in order
    // and cannot overlap. One line has to hold all of them: pieces spread over two FAIL lines do
    // not count.
    std::size_t at = 0;
    bool all = true;
    for (const std::string& piece : row.failLine) {
      at = line.find(piece, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += piece.size();
    }
    // find alone would accept the first piece in the middle of a line, so the line must also start
    // with it.
    found |= all && line.starts_with(row.failLine.front());
  }
  EXPECT_TRUE(found) << run.Out << listener.Stderr();
  const auto lines = Lines(run.Out);
  ASSERT_FALSE(lines.empty());
  // The space before the 0 matters: a summary that ends in "10 failed" is a valid failure and must
  // not be taken for "0 failed".
  EXPECT_TRUE(lines.back().ends_with(" failed") && !lines.back().ends_with(" 0 failed")) << lines.back();
}

const std::string kWait = ShortWait();

// The same fault appears twice with different samples. With one sample, resend-500 fails the
// resend probe; with the web_accept samples, it also fails the Completed that follows a Pending of
// the same transaction. The late listener is told three times the wait, 3000 ms against 1000 where
// Margin changes nothing, so its reply surely misses the limit while its exact postback still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckFaults,
    testing::Values(
        TFaultRow{"UnknownTypeAnswered500",
                  "unknown-500",
                  {},
                  {"--pick", "1"},
                  {"FAIL unknown-type recurring_payment_suspended_due_to_max_failed_payment 7M5BECBA7B234768D: ",
                   "answered 500 in ", "; postback exact, answered VERIFIED", " -- answered 500: " + kDays}},
        TFaultRow{"ResendAnswered500",
                  "resend-500",
                  {},
                  {"--pick", "1"},
                  {"FAIL resend " + kFirst + ": answered 500 in ", " -- answered 500: " + kDays}},
        TFaultRow{"CompletedAfterPendingAnswered500",
                  "resend-500",
                  {},
                  {"--txn-type", "web_accept"},
                  {"FAIL notification web_accept 7M01D58F0861B1183: answered 500 in ", " -- answered 500: " + kDays}},
        TFaultRow{"NeverPostsBack",
                  "no-postback",
                  {},
                  {"--pick", "1", "--wait", kWait},
                  {"FAIL notification " + kFirst + ": answered 200 in ", "; no postback within " + kWait + " ms",
                   " -- never posted back: the service would never be asked"}},
        TFaultRow{"PostsBackAReencodedPlus",
                  "plus",
                  {},
                  {"--pick", "1"},
                  {"FAIL notification " + kFirst + ": answered 200 in ",
                   "; postback with 3 differences, answered INVALID",
                   "payment_date: \"+\" came back as \"%20\" at byte ", "item_name: \"+\" came back as \"%20\"",
                   " -- postback not byte for byte: the service would answer INVALID"}},
        TFaultRow{"AnswersAfterTheWait",
                  "late",
                  {"--late", std::to_string(3 * Margin(1000ms).count())},
                  {"--pick", "1", "--wait", kWait},
                  {"FAIL notification " + kFirst + ": no reply within " + kWait + " ms",
                   "; postback exact, answered VERIFIED", " -- no reply in time: " + kDays}},
        TFaultRow{"ClosesWithoutAReply",
                  "close",
                  {},
                  {"--pick", "1"},
                  {"FAIL notification " + kFirst + ": closed the connection without a reply",
                   "; postback exact, answered VERIFIED", " -- no reply: " + kDays}}),
    RuleName());

TEST(Check, TxnTypeAndPickChooseAmongTheSamples) {
  TListener listener = Python("");
  // One cart sample and three probes make the four checks in the summary. The skipped order probe
  // counts as neither passed nor failed.
  const TCheckRun run = Check(listener, {"--txn-type", "cart"});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  const auto lines = Lines(run.Out);
  // One cart; no Pending and Completed among them: the order probe is skipped and said so.
  EXPECT_EQ(Count(lines, "PASS notification "), 1u) << run.Out;
  EXPECT_EQ(Count(lines, "PASS notification cart "), 1u) << run.Out;
  EXPECT_EQ(Count(lines, "PASS order "), 0u);
  EXPECT_NE(run.Err.find("order: skipped"), std::string::npos) << run.Err;
  EXPECT_EQ(lines.back(), "4 passed, 0 failed");

  TListener other = Python("");
  const TCheckRun picked = Check(other, {"--pick", "6,13"});
  EXPECT_EQ(picked.Exit, 0) << picked.Out << picked.Err;
  const auto p = Lines(picked.Out);
  EXPECT_EQ(Count(p, "PASS notification web_accept 7M01D58F0861B1183"), 2u) << picked.Out;
  EXPECT_EQ(Count(p, "PASS order web_accept 7M01D58F0861B1183"), 2u) << picked.Out;
  EXPECT_EQ(p.back(), "7 passed, 0 failed");
}

// A record file of the merchant's own: its notification lines are sent, a
// postback line and a line that is no record are passed over.
TEST(Check, FromARecordFile) {
  // Indexes 5 and 12 below are the samples that --pick 6,13 chooses, so this run must give the
  // same seven checks as the one above.
  const auto samples = Lines(testsupport::ReadWholeFile(kSamples));
  testsupport::TTempDir dir;
  const std::string file = dir.File("records.jsonl");
  // The Pending e-check and its Completed, then a postback's line, then a bad line.
  testsupport::WriteTextFile(
      file, samples[5] + "\n" +
                R"({"postback":{"received":"2026-12-24T10:02:46.000Z","peer":"127.0.0.1:1","target":"/cgi-bin/webscr",)"
                R"("body":"cmd=_notify-validate","of":null,"exact":false,"differences":[],"answer":"INVALID"}})"
                "\n" +
                samples[12] + "\nnot a record\n");
  TListener listener = Python("");
  const TCheckRun run = Check(listener, {"--from", file});
  // A line that is no record is only noted on standard error and does not turn the exit code into
  // a failure.
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  const auto lines = Lines(run.Out);
  EXPECT_EQ(Count(lines, "PASS notification web_accept 7M01D58F0861B1183"), 2u) << run.Out;
  EXPECT_EQ(Count(lines, "PASS order web_accept 7M01D58F0861B1183"), 2u) << run.Out;
  EXPECT_EQ(lines.back(), "7 passed, 0 failed");
  // The bad line is noted; the postback line is not one.
  EXPECT_NE(run.Err.find(file + ": 1 line is not a record and was skipped"), std::string::npos) << run.Err;
}

// The error is a piece to be found in standard error, not the whole of it. A "{port}" in the
// arguments is filled in by the test.
struct TBadRow {
  const char* rule;
  std::vector<std::string> args;
  std::string error;
  friend void PrintTo(const TBadRow& r, std::ostream* os) { *os << r.rule; }
};

class CheckBadArguments : public testing::TestWithParam<TBadRow> {};

TEST_P(CheckBadArguments, Exit2WithTheLineTheSynopsisOrTheReason) {
  // A port already taken: a listener's.
  TListener taken = Python("");
  // A copy, because the row is shared and constant while the placeholder has to be replaced. The 6
  // below is the length of "{port}".
  std::vector<std::string> args = GetParam().args;
  for (auto& a : args)
    if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(taken.Port()));
  ChildProcess check(kBinary, args);
  // 2 means that the check could not start, apart from 1, which the fault tests expect when the
  // listener fails a check.
  EXPECT_EQ(check.Wait(Margin(10s)), 2);
  EXPECT_EQ(check.Stdout(), "");  // nothing on standard output, not even the ready line
  EXPECT_NE(check.Stderr().find(GetParam().error), std::string::npos) << check.Stderr();
}

// The first two rows expect the synopsis after the message, as the command line itself is wrong.
// The other three expect only a reason: the arguments are well formed, but the file, the selection
// or the port cannot be used. In the last row the port belongs to the listener the test has just
// started, so the endpoint cannot bind it.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckBadArguments,
    testing::Values(
        TBadRow{"NoUrl", {"check"}, "merrowin: check needs the URL of the listener to test\nUsage: merrowin check URL"},
        TBadRow{"BadAnswer",
                {"check", "http://127.0.0.1:9/", "--answer", "maybe"},
                "invalid --answer 'maybe': expected verified or invalid\nUsage: merrowin check URL"},
        TBadRow{"UnreadableFile",
                {"check", "http://127.0.0.1:9/", "--from", "/nonexistent/r.jsonl"},
                "merrowin: cannot read '/nonexistent/r.jsonl'"},
        TBadRow{"NothingSelected",
                {"check", "http://127.0.0.1:9/", "--txn-type", "no_such_type"},
                "merrowin: no notifications matched"},
        TBadRow{"PostbackPortTaken",
                {"check", "http://127.0.0.1:9/", "--postback", "http://127.0.0.1:{port}/x"},
                "merrowin: cannot start the postback endpoint: "}),
    RuleName());

}  // namespace
}  // namespace merrowin::test
