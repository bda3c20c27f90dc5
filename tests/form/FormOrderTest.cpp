// The order of what one notification does, where the form joins its path:
// the real form with a sink that records each call, a TLS validation
// endpoint and a forward handler of the test's own, all on loopback. At
// each call of the sink the test notes which steps the endpoint, the
// handler and the record file have seen since the one before, so one trace
// shows the log lines, the validation, the forward, the record, the box and
// the reply in the order they happened.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "RuleName.h"
#include "Slack.h"
#include "form/FormSink.h"
#include "form/HttpForm.h"
#include "listener/LoopbackClient.h"
#include "support/HttpTestServer.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin {
namespace {

using namespace std::chrono_literals;
using testsupport::THttpTestServer;
using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// The steps outside the sink, counted where they can be seen: connections
// the endpoint accepted, requests the handler got, lines in the record
// file, and whether the sender has its reply.
struct TWorld {
  const TTlsTestServer* Endpoint = nullptr;
  const THttpTestServer* Handler = nullptr;  // with --forward-to
  std::string RecordPath;                    // with --record
  std::atomic<bool> Replied{false};
};

class TRecordingSink final : public TFormSink {
 public:
  explicit TRecordingSink(TWorld& world) : world_(world) {}

  void AppendLogLine(std::string line) override {
    std::lock_guard lock(m_);
    NoteSteps();
    if (line.starts_with("{")) {
      records_.push_back(line);
      trace_.emplace_back("log <record>");
      return;
    }
    // The forward's time varies from run to run.
    trace_.push_back("log " + std::regex_replace(line, std::regex(R"( \(\d+ ms\)$)"), " (N ms)"));
  }
  void ShowMessageBox(std::string text) override {
    std::lock_guard lock(m_);
    NoteSteps();
    trace_.push_back("box " + text);
  }
  // Once the sender has its reply: the steps since the last call, then it;
  // the whole trace.
  std::vector<std::string> Finish() {
    std::lock_guard lock(m_);
    NoteSteps();
    return trace_;
  }
  std::vector<std::string> JsonLines() {
    std::lock_guard lock(m_);
    return records_;
  }

 private:
  // Between two calls of the sink the order of steps that each leave a
  // count cannot be seen; they are noted in the order the handler runs them.
  void NoteSteps() {
    const bool replied = world_.Replied.load();
    const std::size_t validations = world_.Endpoint->ConnectionCount();
    for (; validations_ < validations; ++validations_) trace_.emplace_back("validate");
    if (world_.Handler) {
      const std::size_t forwards = world_.Handler->Requests().size();
      for (; forwards_ < forwards; ++forwards_) trace_.emplace_back("forward");
    }
    if (!world_.RecordPath.empty()) {
      const std::string text = ReadFile(world_.RecordPath);
      const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      for (; recordLines_ < lines; ++recordLines_) trace_.emplace_back("record");
    }
    // A call of the sink after the reply shows up behind it.
    if (replied && !replyNoted_) trace_.emplace_back("reply");
    replyNoted_ = replyNoted_ || replied;
  }

  TWorld& world_;
  std::mutex m_;
  std::vector<std::string> trace_;
  std::vector<std::string> records_;
  std::size_t validations_ = 0, forwards_ = 0, recordLines_ = 0;
  bool replyNoted_ = false;
};

const std::string kBody = "txn_id=1&a=b+c";
const std::string kValidation = kBody + "&cmd=_notify-validate";
const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
const std::string kFailureBox = "box Error encountered during POST: HTTP/1.1 500 Internal Server Error";

struct TOrderRow {
  const char* rule;
  bool Verified = true;  // the endpoint answers VERIFIED, else 500 (a failed validation)
  bool Json = false;
  bool Forward = false;
  bool Record = false;
  std::vector<std::string> Trace;
  friend void PrintTo(const TOrderRow& r, std::ostream* os) { *os << r.rule; }
};

class NotificationOrder : public testing::TestWithParam<TOrderRow> {};

TEST_P(NotificationOrder, StepsComeInTheirOrderAndTheReplyLast) {
  const TOrderRow& row = GetParam();
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  TTlsTestServer endpoint(TTestPki::Shared().Good(),
                          TServerScript::Replying(row.Verified ? testsupport::kVerifiedReply : k500));
  std::optional<THttpTestServer> handler;
  if (row.Forward) handler.emplace();

  TWorld world;
  world.Endpoint = &endpoint;
  if (handler) world.Handler = &*handler;
  TForm1Settings settings;
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.Json = row.Json;
  if (handler) settings.ForwardTo = handler->Url();
  if (row.Record) settings.RecordPath = world.RecordPath = dir.File("records.jsonl");
  settings.ClientLimits.ConnectTimeout = Margin(5s);
  settings.ClientLimits.ExchangeDeadline = Margin(10s);
  TRecordingSink sink(world);
  TForm1 form(sink, settings);

  const auto reply =
      listener::test::Exchange(form.IdHTTPServer1->BoundPort(), testsupport::FormPost(kBody), Margin(20s));
  world.Replied = true;
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  form.StopListener();
  EXPECT_EQ(sink.Finish(), row.Trace);
  // Each record line is whole JSON and says what the log said.
  for (const std::string& line : sink.JsonLines()) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record.at("body"), kBody);
    EXPECT_EQ(record.contains("forward"), row.Forward);
  }
}

const std::vector<std::string> kBlock = {"log Notification:", "log " + kBody, "log Answer:", "log " + kValidation,
                                         "validate"};
std::vector<std::string> Block(std::vector<std::string> rest) {
  std::vector<std::string> all = kBlock;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NotificationOrder,
    testing::Values(
        TOrderRow{"VerifiedLogsTheBlockThenReplies", true, false, false, false, Block({"log VERIFIED", "reply"})},
        TOrderRow{"FailedValidationShowsItsBoxBeforeTheReply", false, false, false, false, Block({kFailureBox, "reply"})},
        TOrderRow{"JsonRecordLineTakesThePlaceOfTheFiveLines", true, true, false, false,
                  {"validate", "log <record>", "reply"}},
        TOrderRow{"JsonFailedValidationRecordLineThenTheBox", false, true, false, false,
                  {"validate", "log <record>", kFailureBox, "reply"}},
        TOrderRow{"ForwardAfterTheAnswerItsLineLast", true, false, true, false,
                  Block({"log VERIFIED", "forward", "log Forwarded: 200 OK (N ms)", "reply"})},
        TOrderRow{"ForwardOfAFailedValidationBeforeTheBox", false, false, true, false,
                  Block({"forward", "log Forwarded: 200 OK (N ms)", kFailureBox, "reply"})},
        TOrderRow{"JsonForwardInTheRecordNotInALine", true, true, true, false,
                  {"validate", "forward", "log <record>", "reply"}},
        TOrderRow{"RecordWrittenOnceTheAnswerIsThere", true, false, false, true,
                  Block({"log VERIFIED", "record", "reply"})},
        TOrderRow{"RecordOfAFailedValidationBeforeTheBox", false, false, false, true,
                  Block({"record", kFailureBox, "reply"})},
        TOrderRow{"RecordAfterTheForwardThenTheBox", false, false, true, true,
                  Block({"forward", "log Forwarded: 200 OK (N ms)", "record", kFailureBox, "reply"})},
        TOrderRow{"RecordAndJsonWrittenBeforeTheLine", true, true, true, true,
                  {"validate", "forward", "record", "log <record>", "reply"}}),
    RuleName());

}  // namespace
}  // namespace merrowin
