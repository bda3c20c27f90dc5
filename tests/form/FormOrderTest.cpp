// The order of what one notification does, where the form joins its path:
// the real form with a sink that records each call, a TLS validation
// endpoint and a forward handler of the test's own, all on loopback. At
// each call of the sink the test notes which steps the endpoint, the
// handler and the record file have seen since the one before, so one trace
// shows the log lines, the validation, the forward, the record, the box and
// the reply in the order they happened.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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
#include "postback/Answer.h"
#include "postback/EndpointUrl.h"
#include "support/HttpTestServer.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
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

using testsupport::ReadWholeFile;

// Each line of the record file, parsed.
std::vector<nlohmann::json> ReadRecords(const std::string& path) {
  // A line that is not whole JSON makes parse throw, which fails the test that asked. getline
  // takes off each line break, so the break at the file's end gives no extra empty entry, and an
  // empty file gives no records.
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadWholeFile(path));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The bytes after a request's or post's head.
std::string BodyOf(const std::string& message) {
  // The first empty line ends the head; later ones belong to the body and stay in it. For "POST /
  // HTTP/1.1\r\n\r\na=1" the result is "a=1". Text without an empty line gives an empty string,
  // not an error.
  const auto end = message.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The steps outside the sink, counted where they can be seen: connections
// the endpoint accepted, requests the handler got, lines in the record
// file, and whether the sender has its reply.
struct TWorld {
  // The pointers are borrowed, so both servers must outlive each use of the sink. Endpoint has to
  // be set before the sink's first call, because NoteSteps reads it without a null check.
  const TTlsTestServer* Endpoint = nullptr;
  // Left null, no "forward" step is looked for.
  const THttpTestServer* Handler = nullptr;  // with --forward-to
  // Left empty, no file is read and no "record" step is noted.
  std::string RecordPath;                    // with --record
  // Atomic because the test's thread sets it while the sink may be reading it from a handler's
  // thread. A test that leaves it false gets a trace without a "reply" entry.
  std::atomic<bool> Replied{false};
};

// Each call first notes the outside steps that became visible since the last one, then adds its
// own entry, all under one lock. That places an outside step between the two sink calls it
// happened between. Steps after the last call show up through Finish.
class TRecordingSink final : public TFormSink {
 public:
  explicit TRecordingSink(TWorld& world) : world_(world) {}

  void AppendLogLine(std::string line) override {
    std::lock_guard lock(m_);
    // Has to come before the entry for this line: what is counted here happened before the call,
    // and noting it afterwards would turn the order round.
    NoteSteps();
    // A leading brace marks the line as a JSON record. Its text is kept apart for JsonLines, and
    // the trace gets a fixed placeholder so that it can be compared whole with an expected list.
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
    // May be called more than once: the counters remember what was noted, so a second call adds
    // just the steps that are new since the first.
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
    // Read before the counts on purpose. Were it read last, a step and the reply could both happen
    // after the counts were taken; "reply" would then be noted at once and the step behind it at
    // the next call, in the wrong order.
    const bool replied = world_.Replied.load();
    // One accepted connection is taken as one validation. The loop adds an entry for each one
    // above the last count, so a rise from 0 to 2 gives two "validate" entries.
    const std::size_t validations = world_.Endpoint->ConnectionCount();
    for (; validations_ < validations; ++validations_) trace_.emplace_back("validate");
    if (world_.Handler) {
      const std::size_t forwards = world_.Handler->Requests().size();
      for (; forwards_ < forwards; ++forwards_) trace_.emplace_back("forward");
    }
    if (!world_.RecordPath.empty()) {
      const std::string text = ReadWholeFile(world_.RecordPath);
      // Counting line breaks means that a line still being written is not a record yet; it counts
      // once its end is in the file.
      const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      for (; recordLines_ < lines; ++recordLines_) trace_.emplace_back("record");
    }
    // A call of the sink after the reply shows up behind it.
    if (replied && !replyNoted_) trace_.emplace_back("reply");
    // Once set it stays set, so the trace holds "reply" at most once however many calls follow.
    replyNoted_ = replyNoted_ || replied;
  }

  // A reference, so the world may still be filled in after the sink is made, but it must outlive
  // the sink.
  TWorld& world_;
  std::mutex m_;
  std::vector<std::string> trace_;
  std::vector<std::string> records_;
  // How many steps of each kind are already in the trace, not how many the world has now;
  // NoteSteps moves them up to the world's counts.
  std::size_t validations_ = 0, forwards_ = 0, recordLines_ = 0;
  bool replyNoted_ = false;
};

// The + is there to show that the bytes pass through as they came: decoding and encoding the body
// again could change it, and the comparisons with kValidation would fail.
const std::string kBody = "txn_id=1&a=b+c";
// The validation is the notification's own bytes with the command put at the end. The log shows
// this same text, so it serves both as a log line and as the expected post.
const std::string kValidation = kBody + "&cmd=_notify-validate";
const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
// The "box " prefix is the one ShowMessageBox of the recording sink adds; the end is the status
// line of k500.
const std::string kFailureBox = "box Error encountered during POST: HTTP/1.1 500 Internal Server Error";

// One run of the form: the flags choose the endpoint's answer and the settings, and Trace is the
// full list expected from Finish, so an extra step fails the row just as a lacking one does.
struct TOrderRow {
  const char* rule;
  bool Verified = true;  // the endpoint answers VERIFIED, else 500 (a failed validation)
  bool Json = false;
  bool Forward = false;
  bool Record = false;
  std::vector<std::string> Trace;
  // GoogleTest finds this by argument-dependent lookup and prints the rule's name for the
  // parameter instead of its raw contents.
  friend void PrintTo(const TOrderRow& r, std::ostream* os) { *os << r.rule; }
};

class NotificationOrder : public testing::TestWithParam<TOrderRow> {};

// The servers, the world and the sink are declared before the form, so they are destroyed after
// it. The form can use them until its own end.
TEST_P(NotificationOrder, StepsComeInTheirOrderAndTheReplyLast) {
  const TOrderRow& row = GetParam();
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  TTlsTestServer endpoint(TTestPki::Shared().Good(),
                          TServerScript::Replying(row.Verified ? testsupport::kVerifiedReply : k500));
  // Made only for rows that forward. In the other rows ForwardTo keeps its default and the world's
  // Handler stays null, so a "forward" entry cannot appear there.
  std::optional<THttpTestServer> handler;
  if (row.Forward) handler.emplace();

  TWorld world;
  world.Endpoint = &endpoint;
  if (handler) world.Handler = &*handler;
  TForm1Settings settings;
  // Port 0 lets the system pick a free port, which keeps runs from colliding; the port really
  // bound is asked for when posting.
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.Json = row.Json;
  if (handler) settings.ForwardTo = handler->Url();
  // The form and the world get the same path in one step, so the sink counts lines in the very
  // file the form writes.
  if (row.Record) settings.RecordPath = world.RecordPath = dir.File("records.jsonl");
  // The client's bounds are shorter than the 20 s the sender waits below, so a stuck validation
  // ends as a failure of the form's own before the test's sender gives up.
  settings.ClientLimits.ConnectTimeout = Margin(5s);
  settings.ClientLimits.ExchangeDeadline = Margin(10s);
  TRecordingSink sink(world);
  TForm1 form(sink, settings);

  const auto reply =
      listener::test::Exchange(form.IdHTTPServer1->BoundPort(), testsupport::FormPost(kBody), Margin(20s));
  // Set before Finish, which then adds "reply". A sink call that came before this point stands
  // ahead of it in the trace; one noted later would stand behind it and fail the row.
  world.Replied = true;
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  // The stop waits for the running handlers, so the trace read next can no longer grow.
  form.StopListener();
  EXPECT_EQ(sink.Finish(), row.Trace);
  // Each record line is whole JSON and says what the log said.
  for (const std::string& line : sink.JsonLines()) {
    // Rows without Json kept no such lines, and the loop does nothing for them.
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record.at("body"), kBody);
    // The key itself is absent when nothing was to be forwarded, rather than present with a null.
    EXPECT_EQ(record.contains("forward"), row.Forward);
  }
}

// The "validate" entry is last because the sink notices the connection at the call after the
// fourth log line. Objects in one source file are initialised in the order they are written, so
// this list must stay below kBody and kValidation.
const std::vector<std::string> kBlock = {"log Notification:", "log " + kBody, "log Answer:", "log " + kValidation,
                                         "validate"};
// Puts a row's own ending behind the five common entries: Block({"log VERIFIED", "reply"}) gives
// seven. It works on a copy, so kBlock stays the same for the next row.
std::vector<std::string> Block(std::vector<std::string> rest) {
  std::vector<std::string> all = kBlock;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// JSON rows have no text lines, so their first sink call is the record line. In the last row that
// one call finds the validation, the forward and the record each risen from 0 to 1, and notes them
// in NoteSteps's fixed order; the row proves that all three precede the line, not their order
// among themselves.
INSTANTIATE_TEST_SUITE_P(
    Rules, NotificationOrder,
    testing::Values(TOrderRow{"VerifiedLogsTheBlockThenReplies", true, false, false, false,
                              Block({"log VERIFIED", "reply"})},
                    TOrderRow{"FailedValidationShowsItsBoxBeforeTheReply", false, false, false, false,
                              Block({kFailureBox, "reply"})},
                    TOrderRow{"JsonRecordLineTakesThePlaceOfTheFiveLines",
                              true,
                              true,
                              false,
                              false,
                              {"validate", "log <record>", "reply"}},
                    TOrderRow{"JsonFailedValidationRecordLineThenTheBox",
                              false,
                              true,
                              false,
                              false,
                              {"validate", "log <record>", kFailureBox, "reply"}},
                    TOrderRow{"ForwardAfterTheAnswerItsLineLast", true, false, true, false,
                              Block({"log VERIFIED", "forward", "log Forwarded: 200 OK (N ms)", "reply"})},
                    TOrderRow{"ForwardOfAFailedValidationBeforeTheBox", false, false, true, false,
                              Block({"forward", "log Forwarded: 200 OK (N ms)", kFailureBox, "reply"})},
                    TOrderRow{"JsonForwardInTheRecordNotInALine",
                              true,
                              true,
                              true,
                              false,
                              {"validate", "forward", "log <record>", "reply"}},
                    TOrderRow{"RecordWrittenOnceTheAnswerIsThere", true, false, false, true,
                              Block({"log VERIFIED", "record", "reply"})},
                    TOrderRow{"RecordOfAFailedValidationBeforeTheBox", false, false, false, true,
                              Block({"record", kFailureBox, "reply"})},
                    TOrderRow{"RecordAfterTheForwardThenTheBox", false, false, true, true,
                              Block({"forward", "log Forwarded: 200 OK (N ms)", "record", kFailureBox, "reply"})},
                    TOrderRow{"RecordAndJsonWrittenBeforeTheLine",
                              true,
                              true,
                              true,
                              true,
                              {"validate", "forward", "record", "log <record>", "reply"}}),
    RuleName());

// The settings every run here shares: any port, the VERIFIED endpoint trusted
// through the test authority's CA file in `dir`, the handler as the forward
// target, a record file in `dir`; `world` is told where each is.
TForm1Settings RunSettings(const testsupport::TTempDir& dir, const TTlsTestServer& endpoint,
                           const THttpTestServer& handler, TWorld& world) {
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  // The world keeps the addresses of the caller's servers, so they must outlive it; both classes
  // below hold them as members declared ahead of it.
  world.Endpoint = &endpoint;
  world.Handler = &handler;
  world.RecordPath = dir.File("records.jsonl");
  TForm1Settings settings;
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.ForwardTo = handler.Url();
  settings.RecordPath = world.RecordPath;
  return settings;
}

// One form with a recording sink, a VERIFIED endpoint and a handler, for the
// tests of single rules below.
class TFormRun {
 public:
  // The request's deadline and the client's bounds can be set apart, so that a test can make one
  // far shorter than the other. One value serves as connect, read and whole bound of the client.
  explicit TFormRun(testsupport::THandlerScript script = {}, std::chrono::milliseconds requestDeadline = 60s,
                    std::chrono::milliseconds clientBound = Margin(10s))
      : endpoint_(TTestPki::Shared().Good(), TServerScript::Replying(testsupport::kVerifiedReply)),
        handler_(std::move(script)) {
    TForm1Settings settings = RunSettings(dir_, endpoint_, handler_, world_);
    settings.ListenerLimits.RequestDeadline = requestDeadline;
    settings.ClientLimits.ConnectTimeout = clientBound;
    settings.ClientLimits.ReadWait = clientBound;
    settings.ClientLimits.ExchangeDeadline = clientBound;
    form_ = std::make_unique<TForm1>(sink_, settings);
  }
  // Stops the listener while the sink, the world and both servers are still alive, since a handler
  // at work may be using them.
  ~TFormRun() { form_->StopListener(); }
  // A copy's world and sink would still point into the object it was copied from.
  TFormRun(const TFormRun&) = delete;
  TFormRun& operator=(const TFormRun&) = delete;

  listener::test::TReceived Post(const std::string& request) {
    return listener::test::Exchange(form_->IdHTTPServer1->BoundPort(), request, Margin(30s));
  }
  // Replied is never set in this class, so these traces have no "reply" and end with the last step
  // of the last notification.
  std::vector<std::string> Trace() { return sink_.Finish(); }
  std::vector<nlohmann::json> Records() const { return ReadRecords(world_.RecordPath); }
  TTlsTestServer& Endpoint() { return endpoint_; }
  THttpTestServer& Handler() { return handler_; }

 private:
  // The order of the members matters: they are built downwards and destroyed upwards. The form
  // comes last, so it goes first, and the sink, servers and directory it was given are still there
  // while it does.
  testsupport::TTempDir dir_;
  TTlsTestServer endpoint_;
  THttpTestServer handler_;
  TWorld world_;
  TRecordingSink sink_{world_};
  std::unique_ptr<TForm1> form_;
};

std::string PostedBody(const testsupport::TConnectionRecord& c) { return BodyOf(c.Received); }

// The record's validation.sent is what went on the wire: the body rule
// drops the leading bytes 0x00 to 0x20; the log line keeps them.
TEST(FormRecord, SentHoldsTheBytesPosted) {
  TFormRun run;
  // The five bytes are 0x0D, 0x0A, 0x09, 0x20 and 0x01, all within the range that is dropped, so
  // the post must start at "txn_id". The explicit length 5 is their exact count.
  const std::string body = std::string("\r\n\t \x01", 5) + kBody;
  EXPECT_EQ(run.Post(testsupport::FormPost(body)).Bytes, testsupport::kStandardReply);
  // The connection's bytes are read after it has finished, so that the comparison does not see
  // half a request.
  ASSERT_TRUE(run.Endpoint().WaitForFinished(1));
  const std::string posted = PostedBody(run.Endpoint().Connections().at(0));
  EXPECT_EQ(posted, kValidation);
  const auto records = run.Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].at("validation").at("sent"), posted);
  // The record holds both forms: "body" as it was received, leading bytes included, and "sent"
  // without them.
  EXPECT_EQ(records[0].at("body"), body);
  const auto trace = run.Trace();
  // The leading line breaks do not split the entry, because the sink gets the whole text in one
  // call.
  EXPECT_NE(std::find(trace.begin(), trace.end(), "log " + body + "&cmd=_notify-validate"), trace.end());
}

// What this Merrowin forwarded carries its Via mark; a request that comes
// back with it is validated and recorded but not sent on again.
TEST(FormForward, RequestWithItsOwnMarkIsNotForwardedAgain) {
  TFormRun run;
  EXPECT_EQ(run.Post(testsupport::FormPost(kBody)).Bytes, testsupport::kStandardReply);
  ASSERT_TRUE(run.Handler().WaitForRequests(1));
  const std::string forwarded = run.Handler().Requests().at(0);
  // The match holds iterators into `forwarded`, not copies, so that string must stay alive and
  // unchanged while `via` is used. Group 1 is the mark without the header's name and its line
  // breaks.
  const std::smatch via = [&] {
    std::smatch m;
    std::regex_search(forwarded, m, std::regex("\r\nVia: (1\\.1 merrowin-[0-9a-f]{16})\r\n"));
    return m;
  }();
  ASSERT_FALSE(via.empty()) << forwarded;

  // The mark comes second, behind another gateway's entry, so it has to be found within the list;
  // comparing the whole header value would miss it. The length is that of kBody, 14 bytes.
  const std::string back = "POST /ipn HTTP/1.1\r\nHost: x\r\nVia: 1.0 gateway, " + via[1].str() +
                           "\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  EXPECT_EQ(run.Post(back).Bytes, testsupport::kStandardReply);
  const auto trace = run.Trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "forward"), 1) << "the handler got the first request only";
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "validate"), 2);
  // There is no "forward" between the answer and the skipped line: the request never reached the
  // handler, yet it still got its log line and its record.
  EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
            (std::vector<std::string>{"log VERIFIED", "log Forwarded: skipped: it came from this Merrowin", "record"}));
  EXPECT_EQ(run.Handler().Requests().size(), 1U);
  const auto records = run.Records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1].at("forward").at("error"), "skipped: it came from this Merrowin");
  // A skipped forward has an error and no status, while the first request's forward has no error.
  // A reader of the records can tell the two apart by that.
  EXPECT_TRUE(records[1].at("forward").at("status").is_null());
  EXPECT_TRUE(records[0].at("forward").at("error").is_null());
}

// A stalled handler holds the sender only for what is left of the
// request's whole bound, however long the client's own bounds are.
TEST(FormForward, StalledHandlerGetsWhatIsLeftOfTheRequestBound) {
  // The request may take 1 s and the client 10 minutes. Without the cut the forward would go on
  // far beyond the 30 s that Post waits, and the sender would be left without its reply.
  TFormRun run({testsupport::THandlerScript::TMode::Stall, ""}, 1s, std::chrono::minutes(10));
  const auto reply = run.Post(testsupport::FormPost(kBody));
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply) << "the sender got its reply within the wait";
  const auto trace = run.Trace();
  // "forward" is in the trace because the handler did get the request before it stalled; the time
  // ran out while waiting for its answer.
  EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
            (std::vector<std::string>{"forward", "log Forwarded: failed: Read timed out.", "record"}));
}

// Elapsed is the part of the request's time already used; the other three are the bounds expected
// for the forward.
struct TLeftRow {
  const char* rule;
  std::chrono::milliseconds Elapsed;
  std::chrono::milliseconds Connect, Read, Whole;
  friend void PrintTo(const TLeftRow& r, std::ostream* os) { *os << r.rule; }
};

class ForwardBounds : public testing::TestWithParam<TLeftRow> {};

TEST_P(ForwardBounds, EachBoundCutToWhatIsLeft) {
  const TLeftRow& row = GetParam();
  validation::TClientLimits client;
  client.ConnectTimeout = 15s;
  client.ReadWait = 30s;
  client.ExchangeDeadline = 60s;
  // The second argument is the request's whole bound of 60 s. What is left of it is the most that
  // each of the three times may be.
  const auto got = ForwardLimits(client, 60s, row.Elapsed);
  EXPECT_EQ(got.ConnectTimeout, row.Connect);
  EXPECT_EQ(got.ReadWait, row.Read);
  EXPECT_EQ(got.ExchangeDeadline, row.Whole);
  // Elapsed time cuts times only; the limit on the reply passes through unchanged.
  EXPECT_EQ(got.MaxReply, client.MaxReply);
}

// With 29 s gone 31 s are left: 15 s and 30 s fit, and 60 s becomes 31 s. With 50 s gone all three
// become 10 s. With 75 s gone the rest would be minus 15 s, and 0 is expected instead of a
// negative time.
INSTANTIATE_TEST_SUITE_P(Rules, ForwardBounds,
                         testing::Values(TLeftRow{"NothingGoneKeepsTheClientsBounds", 0ms, 15s, 30s, 60s},
                                         TLeftRow{"SlowValidationLeavesTheRest", 29s, 15s, 30s, 31s},
                                         TLeftRow{"LittleLeftCutsEveryBound", 50s, 10s, 10s, 10s},
                                         TLeftRow{"NothingLeftAtTheBound", 60s, 0ms, 0ms, 0ms},
                                         TLeftRow{"PastTheBoundIsNothingLeft", 75s, 0ms, 0ms, 0ms}),
                         RuleName());

// With --postback: a handler that posts back before it answers the forward.
// Its postback is answered at once, and its log line and record come after
// the notification's own lines and record.
class TPostbackRun {
 public:
  using TPostBack = std::function<std::string(const std::string& body)>;
  // The handler's script keeps `this` and uses the port, the mutex and the answers, which is why
  // those members are declared ahead of handler_ and outlive it.
  TPostbackRun(TPostBack postBack, bool json)
      : endpoint_(TTestPki::Shared().Good(), TServerScript::Replying(testsupport::kVerifiedReply)),
        handler_(Script(std::move(postBack))) {
    TForm1Settings settings = RunSettings(dir_, endpoint_, handler_, world_);
    settings.Json = json;
    // Port 0 again means a port picked by the system; the path is the one the handler's script
    // posts to.
    settings.PostbackUrl = "http://127.0.0.1:0/cgi-bin/webscr";
    form_ = std::make_unique<TForm1>(sink_, settings);
    // The real port is known once the form stands. It has to be stored before the first Post,
    // because the handler connects to whatever is here when its first forward arrives.
    postbackPort_.store(postback::ParseEndpointUrl(form_->Postback()->Url())->Port);
  }
  ~TPostbackRun() { form_->StopListener(); }
  TPostbackRun(const TPostbackRun&) = delete;
  TPostbackRun& operator=(const TPostbackRun&) = delete;

  listener::test::TReceived Post(const std::string& request) {
    return listener::test::Exchange(form_->IdHTTPServer1->BoundPort(), request, Margin(30s));
  }
  // The trace, each postback line's time made N.
  std::vector<std::string> Trace() {
    std::vector<std::string> trace = sink_.Finish();
    // Turns "(12 ms after the forward)" into "(N ms after the forward)". The forward's own line
    // was already evened out by the sink.
    for (std::string& line : trace) line = std::regex_replace(line, std::regex(R"(\(\d+ ms after)"), "(N ms after");
    return trace;
  }
  std::vector<std::string> JsonLines() { return sink_.JsonLines(); }
  std::vector<nlohmann::json> Records() const { return ReadRecords(world_.RecordPath); }
  std::vector<std::string> Answers() {
    std::lock_guard lock(m_);
    return answers_;
  }

 private:
  // Runs while the members are still being initialised, so it does no more than store the closure;
  // its body first runs when a request arrives.
  testsupport::THandlerScript Script(TPostBack postBack) {
    testsupport::THandlerScript script;
    // The form is still waiting for this handler's answer when the postback reaches it. Were the
    // postback held until the forward ended, each would wait for the other until a bound ran out.
    script.BeforeReply = [this, postBack = std::move(postBack)](const std::string& request) {
      const std::string reply =
          listener::test::Exchange(postbackPort_.load(),
                                   testsupport::FormPost(postBack(BodyOf(request)), "/cgi-bin/webscr"), Margin(10s))
              .Bytes;
      // Taken after the exchange, so the lock is not held during the wait on the network.
      std::lock_guard lock(m_);
      answers_.push_back(reply);
    };
    return script;
  }

  testsupport::TTempDir dir_;
  std::atomic<std::uint16_t> postbackPort_{0};
  std::mutex m_;
  std::vector<std::string> answers_;
  TTlsTestServer endpoint_;
  THttpTestServer handler_;
  TWorld world_;
  TRecordingSink sink_{world_};
  std::unique_ptr<TForm1> form_;
};

// The command stands in front here, while the form's own validation puts it at the end. A postback
// in this order is still expected to count as exact.
std::string ExactPostBack(const std::string& body) { return "cmd=_notify-validate&" + body; }

TEST(FormPostback, ExactPostbackLineAndRecordComeAfterTheNotificationsBlock) {
  TPostbackRun run(ExactPostBack, /*json=*/false);
  EXPECT_EQ(run.Post(testsupport::FormPost(kBody)).Bytes, testsupport::kStandardReply);
  // No wait is needed: the handler stores the answer before it replies to the forward, and the
  // form replies to the sender after the forward.
  EXPECT_EQ(run.Answers(), std::vector<std::string>{postback::PostbackReplyBytes(true)});
  const auto trace = run.Trace();
  ASSERT_GE(trace.size(), 4U);
  // Each record follows its own log line. No sink call comes after the second one, so it is Finish
  // that notes it.
  EXPECT_EQ(std::vector<std::string>(trace.end() - 4, trace.end()),
            (std::vector<std::string>{"log Forwarded: 200 OK (N ms)", "record",
                                      "log Postback for txn_id 1: exact, answered VERIFIED (N ms after the forward)",
                                      "record"}));
  const auto records = run.Records();
  ASSERT_EQ(records.size(), 2U);
  ASSERT_TRUE(records[1].contains("postback"));
  const nlohmann::json& p = records[1].at("postback");
  EXPECT_EQ(p.at("body"), ExactPostBack(kBody));
  EXPECT_EQ(p.at("target"), "/cgi-bin/webscr");
  // The time of receipt and the txn_id link the postback's record to the notification it belongs
  // to.
  EXPECT_EQ(p.at("of").at("received"), records[0].at("received"));
  EXPECT_EQ(p.at("of").at("txn_id"), "1");
  EXPECT_EQ(p.at("exact"), true);
  EXPECT_TRUE(p.at("differences").empty());
  EXPECT_EQ(p.at("answer"), "VERIFIED");
}

TEST(FormPostback, DifferingPostbackIsNamedAnsweredInvalidAndOpensNoBox) {
  // The + becomes %20, so "a=b+c" is posted back as "a=b%20c": the same value once decoded, but
  // other bytes, which is enough for INVALID.
  TPostbackRun run(
      [](const std::string& body) { return std::regex_replace(ExactPostBack(body), std::regex(R"(\+)"), "%20"); },
      /*json=*/false);
  // Matched by its txn_id and payment_status, as its bytes differ.
  const std::string body = "txn_id=1&payment_status=Completed&a=b+c";
  EXPECT_EQ(run.Post(testsupport::FormPost(body)).Bytes, testsupport::kStandardReply);
  EXPECT_EQ(run.Answers(), std::vector<std::string>{postback::PostbackReplyBytes(false)});
  const auto trace = run.Trace();
  ASSERT_GE(trace.size(), 2U);
  // The last entry is the postback's record, so its log line is the one before. rfind from
  // position 0 tests the start alone; the wording after the parameter's name is left open.
  EXPECT_EQ(trace[trace.size() - 2].rfind("log Postback for txn_id 1: 1 difference, answered INVALID: a: ", 0), 0U)
      << trace[trace.size() - 2];
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& t) { return t.starts_with("box "); }), 0);
  const auto records = run.Records();
  ASSERT_EQ(records.size(), 2U);
  const nlohmann::json& p = records[1].at("postback");
  EXPECT_EQ(p.at("exact"), false);
  ASSERT_EQ(p.at("differences").size(), 1U);
  EXPECT_EQ(p.at("differences")[0].at("kind"), "plus-reencoded");
  EXPECT_EQ(p.at("differences")[0].at("parameter"), "a");
  // The offset counts from the start of the notification's body, here 37, and not from the start
  // of the postback, where the command in front moves everything by 21 bytes.
  EXPECT_EQ(p.at("differences")[0].at("offset"), body.find('+'));
  EXPECT_EQ(p.at("answer"), "INVALID");
}

TEST(FormPostback, JsonPutsThePostbacksRecordInTheLogAndNoLine) {
  TPostbackRun run(ExactPostBack, /*json=*/true);
  EXPECT_EQ(run.Post(testsupport::FormPost(kBody)).Bytes, testsupport::kStandardReply);
  const auto trace = run.Trace();
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& t) { return t.starts_with("log Postback"); }),
            0);
  const auto lines = run.JsonLines();
  ASSERT_EQ(lines.size(), 2U);
  // The first line is the notification's record and the second the postback's, the same order as
  // in the file.
  EXPECT_TRUE(nlohmann::json::parse(lines[0]).contains("received"));
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("postback").at("answer"), "VERIFIED");
}

// A sink that asks for the record lines (the notifications window's), or
// not: the calls it gets, in order.
class TRowsSink final : public TFormSink {
 public:
  // The answer is fixed for the sink's life, so WantsRecordLines can read it without the lock.
  explicit TRowsSink(bool wants) : wants_(wants) {}
  void AppendLogLine(std::string line) override { Note("log " + line); }
  void ShowMessageBox(std::string text) override { Note("box " + text); }
  bool WantsRecordLines() const override { return wants_; }
  void AppendRecordLine(std::string line) override {
    // Takes the lock itself instead of calling Note, since a std::mutex must not be locked twice
    // by one thread. Both lists change under one lock, so each "row" in the calls has its text in
    // the rows.
    std::lock_guard lock(m_);
    rows_.push_back(line);
    calls_.emplace_back("row");
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<std::string> Rows() {
    std::lock_guard lock(m_);
    return rows_;
  }

 private:
  void Note(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  const bool wants_;
  std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::string> rows_;
};

// ForSink is the form's setting and Wants the sink's own answer; the rows show that a record line
// needs both. Calls is the full list of calls, in order.
struct TRowsRow {
  const char* rule;
  bool ForSink = false;  // TForm1Settings::RecordLinesForSink
  bool Wants = false;    // the sink's WantsRecordLines
  bool Verified = true;
  bool Record = false;
  std::vector<std::string> Calls;
  friend void PrintTo(const TRowsRow& r, std::ostream* os) { *os << r.rule; }
};

class RecordLinesForTheSink : public testing::TestWithParam<TRowsRow> {};

// Without --record and --json the record is made for a sink that wants it,
// after the log lines and before the box; nobody else gets it.
TEST_P(RecordLinesForTheSink, OnlyWhenAskedAndBeforeTheBox) {
  const TRowsRow& row = GetParam();
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  TTlsTestServer endpoint(TTestPki::Shared().Good(),
                          TServerScript::Replying(row.Verified ? testsupport::kVerifiedReply : k500));
  TForm1Settings settings;
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.RecordLinesForSink = row.ForSink;
  if (row.Record) settings.RecordPath = dir.File("records.jsonl");
  settings.ClientLimits.ConnectTimeout = Margin(5s);
  settings.ClientLimits.ExchangeDeadline = Margin(10s);
  TRowsSink sink(row.Wants);
  TForm1 form(sink, settings);
  // The recorder depends on the settings alone. In the row where the sink does not ask, it exists
  // and yet no line is handed over.
  EXPECT_EQ(form.Recorder() != nullptr, row.ForSink || row.Record);
  const auto reply =
      listener::test::Exchange(form.IdHTTPServer1->BoundPort(), testsupport::FormPost(kBody), Margin(20s));
  EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  form.StopListener();
  EXPECT_EQ(sink.Calls(), row.Calls);
  for (const std::string& line : sink.Rows()) {
    // The sink gets the line without its line break, which belongs to the file; with one
    // notification the file is therefore exactly the line plus "\n".
    EXPECT_FALSE(line.ends_with('\n'));
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record.at("body"), kBody);
    // After a failed validation there is no answer text, so the field is there but is not a
    // string.
    EXPECT_EQ(record.at("validation").at("answer").is_string(), row.Verified);
    // The same line as the record file's, when there is one.
    if (row.Record) {
      EXPECT_EQ(ReadWholeFile(dir.File("records.jsonl")), line + "\n");
    }
  }
}

// The same start as kBlock without "validate", because this sink does not watch the endpoint and
// lists its own calls alone.
const std::vector<std::string> kLogged = {"log Notification:", "log " + kBody, "log Answer:", "log " + kValidation};
std::vector<std::string> Logged(std::vector<std::string> rest) {
  std::vector<std::string> all = kLogged;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}
const std::string kFailedBox = "box Error encountered during POST: HTTP/1.1 500 Internal Server Error";

// The first two rows turn on one of the two flags each and expect no "row"; the other three turn
// on both.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordLinesForTheSink,
    testing::Values(
        TRowsRow{"ConsoleSinkNeverAsksNothingChanges", true, false, true, false, Logged({"log VERIFIED"})},
        TRowsRow{"NotForTheSinkNothingEvenWhenAsked", false, true, true, false, Logged({"log VERIFIED"})},
        TRowsRow{"AskedTheRowComesAfterTheAnswer", true, true, true, false, Logged({"log VERIFIED", "row"})},
        TRowsRow{"FailedValidationTheRowBeforeTheBox", true, true, false, false, Logged({"row", kFailedBox})},
        TRowsRow{"WithARecordFileTheSameLine", true, true, true, true, Logged({"log VERIFIED", "row"})}),
    RuleName());

// With --postback, a sink that wants record lines gets the postback's line
// too, after its notification's and its log line, with or without a record
// file (the same line as the file's); a sink that does not gets none, and
// without a record option nothing is recorded.
struct TPostbackRowsRow {
  const char* rule;
  bool Wants = false;
  bool Record = false;
  // Compared with the end of the calls, since the lines before it are covered by the tests above.
  std::vector<std::string> Tail;  // the last calls
  friend void PrintTo(const TPostbackRowsRow& r, std::ostream* os) { *os << r.rule; }
};

class PostbackLinesForTheSink : public testing::TestWithParam<TPostbackRowsRow> {};

TEST_P(PostbackLinesForTheSink, AfterTheNotificationsRow) {
  const TPostbackRowsRow& row = GetParam();
  testsupport::TTempDir dir;
  TTestPki::Shared().WriteCaPem(dir.File("ca.pem"));
  TTlsTestServer endpoint(TTestPki::Shared().Good(), TServerScript::Replying(testsupport::kVerifiedReply));
  // The form needs the handler's address and the handler needs the form's postback port, so one
  // has to be filled in later. The script holds a reference to this variable, which is set once
  // the form exists and is declared ahead of the handler so as to outlive it.
  std::atomic<std::uint16_t> postbackPort{0};
  testsupport::THandlerScript script;
  script.BeforeReply = [&postbackPort](const std::string& request) {
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    (void)listener::test::Exchange(postbackPort.load(),
                                   testsupport::FormPost("cmd=_notify-validate&" + body, "/cgi-bin/webscr"),
                                   Margin(10s));
  };
  THttpTestServer handler(script);
  TForm1Settings settings;
  settings.Port = 0;
  settings.Endpoint = endpoint.Url();
  settings.CAFile = dir.File("ca.pem");
  settings.ForwardTo = handler.Url();
  settings.PostbackUrl = "http://127.0.0.1:0/cgi-bin/webscr";
  settings.RecordLinesForSink = true;
  if (row.Record) settings.RecordPath = dir.File("records.jsonl");
  TRowsSink sink(row.Wants);
  TForm1 form(sink, settings);
  postbackPort.store(postback::ParseEndpointUrl(form.Postback()->Url())->Port);
  EXPECT_EQ(listener::test::Exchange(form.IdHTTPServer1->BoundPort(), testsupport::FormPost(kBody), Margin(20s)).Bytes,
            testsupport::kStandardReply);
  // The calls are read after the stop, when the handlers have ended and the postback's line and
  // row have been handed over.
  form.StopListener();
  std::vector<std::string> calls = sink.Calls();
  // The pattern leaves out the closing bracket, so one pass covers both "(12 ms)" of the forward's
  // line and "(12 ms after the forward)" of the postback's.
  for (std::string& c : calls) c = std::regex_replace(c, std::regex(R"(\(\d+ ms)"), "(N ms");
  // Stops the test here if there are too few calls, as stepping back past the beginning of the
  // list below would be undefined.
  ASSERT_GE(calls.size(), row.Tail.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(row.Tail.size()), calls.end()),
            row.Tail);
  const std::vector<std::string> rows = sink.Rows();
  if (!row.Wants) {
    EXPECT_TRUE(rows.empty());
  } else {
    ASSERT_EQ(rows.size(), 2U);
    const auto notification = nlohmann::json::parse(rows[0]);
    const auto postback = nlohmann::json::parse(rows[1]);
    EXPECT_EQ(postback.at("postback").at("of").at("received"), notification.at("received"));
    EXPECT_EQ(postback.at("postback").at("exact"), true);
    EXPECT_EQ(postback.at("postback").at("answer"), "VERIFIED");
  }
  if (row.Record) {
    std::string want;
    // Joins the rows as the file should hold them, one line break behind each.
    for (const std::string& line : rows) want += line + "\n";
    const std::string file = ReadWholeFile(dir.File("records.jsonl"));
    if (row.Wants) {
      EXPECT_EQ(file, want);
    }
    // Checked for both kinds of sink: the file gets the notification's and the postback's lines
    // even when the sink takes no rows and there is nothing to compare them with.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  }
}

const std::string kPostbackLog = "log Postback for txn_id 1: exact, answered VERIFIED (N ms after the forward)";

// Where rows are wanted, the first "row" is the notification's and the last the postback's. Where
// they are not, the forward's line stands directly before the postback's, which shows that no row
// came between them.
INSTANTIATE_TEST_SUITE_P(
    Rules, PostbackLinesForTheSink,
    testing::Values(
        TPostbackRowsRow{"WantedWithoutARecordFile", true, false, {"row", kPostbackLog, "row"}},
        TPostbackRowsRow{"WantedWithARecordFileTheSameLines", true, true, {"row", kPostbackLog, "row"}},
        TPostbackRowsRow{"NotWantedNoRows", false, false, {"log Forwarded: 200 OK (N ms)", kPostbackLog}},
        TPostbackRowsRow{"NotWantedTheFileStillHasThem", false, true, {"log Forwarded: 200 OK (N ms)", kPostbackLog}}),
    RuleName());

}  // namespace
}  // namespace merrowin
