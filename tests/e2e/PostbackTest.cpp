// The postback check on the real binary: a notification comes in from a
// loopback client, is validated at the test's own TLS endpoint and forwarded
// (--forward-to) to a merchant's listener written for these tests in
// python3, node or php (tests/support/listeners), which posts it back to
// Merrowin's --postback endpoint over http or https, making one classic
// mistake or none. Each run is checked on the listener's side (the answer it
// got), in the log line and in the record line. Then the endpoint's bounds,
// fed by the test itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "Slack.h"
#include "common/Utf8.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/Pipe.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testsupport::ChildProcess;
using testsupport::TServerScript;
using testsupport::TTempDir;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

const std::string kBinary = MERROWIN_BINARY;
const std::string kListeners = MERROWIN_LISTENERS_DIR;
const std::string kCmd = "cmd=_notify-validate";
// What the test's validation endpoint answers Merrowin's own validation.
const std::string kSaysVerified = testsupport::kVerifiedReply;
const std::string kSaysInvalid = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nINVALID";

// A notification with the values that listeners break: "+" blanks and %3A
// in a date, %2B and %40 in an e-mail address, a windows-1252 "é", CR LF in
// an address, an empty value, a %7E, the charset and the ids.
const std::string kTxnId = "61E67681CH3238416";
const std::string kTrackId = "b1f2c3";
const std::string kBody =
    "mc_gross=19.95&txn_id=" + kTxnId +
    "&payment_status=Completed&payment_date=09%3A15%3A02+Dec+24%2C+2026+PST"
    "&payer_email=buyer%2Btest%40example.com&first_name=Ren%E9e&address_street=1+Main+St%0D%0AApt+2"
    "&option_selection1=&custom=a%7Eb&charset=windows-1252&test_ipn=1&ipn_track_id=" +
    kTrackId;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The text after `marker` up to the end of its line, once the line is whole.
std::optional<std::string> LineAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto lf = text.find('\n', at);
  if (lf == std::string::npos) return std::nullopt;
  return text.substr(at + marker.size(), lf - at - marker.size());
}

// Polls `text()` until LineAfter finds the marker's line.
template <typename TText>
std::optional<std::string> WaitForLine(TText text, const std::string& marker, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto line = LineAfter(text(), marker)) return line;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The listener languages, each found at configure time; an empty path is
// a missing interpreter.
struct TLanguage {
  std::string Name;
  std::string Interpreter;
  std::string Script;
};

const TLanguage& Language(const std::string& name) {
  static const std::vector<TLanguage> all = {{"python3", MERROWIN_PYTHON3, kListeners + "/listener.py"},
                                             {"node", MERROWIN_NODE, kListeners + "/listener.js"},
                                             {"php", MERROWIN_PHP, kListeners + "/listener.php"}};
  for (const TLanguage& l : all)
    if (l.Name == name) return l;
  throw std::logic_error("no listener in " + name);
}

bool Missing(const TLanguage& l) { return l.Interpreter.empty() || ::access(l.Interpreter.c_str(), X_OK) != 0; }

// What a listener printed for one postback: the status and body of
// Merrowin's reply, and the bytes it posted.
struct TListenerPostback {
  int Status = 0;
  std::string Answer;
  std::string Posted;
};

// A merchant's listener of tests/support/listeners, run by its interpreter.
// It prints its port, takes the postback URL on standard input (Merrowin
// prints it only once started, with the listener's URL as --forward-to) and
// ends when its standard input closes.
class TListener {
 public:
  TListener(const TLanguage& language, const std::string& mode, bool cmdAfter) {
    std::vector<std::string> args = {language.Script, mode};
    if (cmdAfter) args.emplace_back("--cmd-after");
    testsupport::TChildStdio stdio;
    stdio.In = input_.Read;
    program_ = std::make_unique<ChildProcess>(language.Interpreter, args, std::vector<std::string>{}, 0, stdio);
    input_.CloseRead();
    const auto port = WaitForLine([this] { return program_->Stdout(); }, "port ", Margin(10s));
    EXPECT_TRUE(port) << language.Name << " listener: " << program_->Stdout() << program_->Stderr();
    port_ = port ? std::stoi(*port) : 0;
  }
  ~TListener() {
    input_.CloseWrite();  // the listener's end of standard input: it exits
    EXPECT_EQ(program_->Wait(Margin(10s)), 0) << program_->Stderr();
  }
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ipn"; }

  void PostTo(const std::string& url, const std::string& caFile) {
    const std::string line = "postback " + url + (caFile.empty() ? "" : " " + caFile) + "\n";
    ASSERT_EQ(::write(input_.Write, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(program_->WaitForStdout("\nready\n", Margin(10s))) << program_->Stdout();
  }

  // The line the listener printed for the notification ("postback ..." or
  // "error ..."), or nothing when none came in time.
  std::optional<std::string> WaitForResult() {
    if (!program_->WaitForStdoutLines(3, Margin(20s))) return std::nullopt;  // port, ready, the result
    const std::string out = program_->Stdout();
    const auto ready = out.find("\nready\n") + 7;
    return out.substr(ready, out.find('\n', ready) - ready);
  }

  std::optional<TListenerPostback> WaitForPostback() {
    const auto line = WaitForResult();
    std::istringstream words(line.value_or(""));
    std::string word, answer, posted;
    TListenerPostback p;
    if (!(words >> word >> p.Status >> answer >> posted) || word != "postback") {
      ADD_FAILURE() << "the listener said: " << line.value_or("nothing") << "\n" << program_->Stderr();
      return std::nullopt;
    }
    p.Answer = FromHex(answer);
    p.Posted = FromHex(posted);
    return p;
  }

 private:
  testsupport::TPipe input_;
  std::unique_ptr<ChildProcess> program_;
  int port_ = 0;
};

// Merrowin in console mode, validating at the test's TLS endpoint (which
// answers `serviceReply`), forwarding to `forwardTo`, with the postback
// endpoint at `postback` (port 0) and a record file. The made authority's
// file goes to this run's own directory (no shared $XDG_RUNTIME_DIR).
class TMerrowin {
 public:
  TMerrowin(const std::string& forwardTo, const std::string& postback, std::vector<std::string> extra = {},
            const std::string& serviceReply = testsupport::kVerifiedReply)
      : endpoint_(TTestPki::Shared().Good(), TServerScript::Replying(serviceReply)) {
    TTestPki::Shared().WriteCaPem(dir_.File("service-ca.pem"));
    std::vector<std::string> args = {"--console",
                                     "--port",
                                     "0",
                                     "--endpoint",
                                     endpoint_.Url(),
                                     "--ca-file",
                                     dir_.File("service-ca.pem"),
                                     "--forward-to",
                                     forwardTo,
                                     "--postback",
                                     postback};
    if (std::find(extra.begin(), extra.end(), "--json") == extra.end()) {
      args.insert(args.end(), {"--record", RecordFile()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<ChildProcess>(kBinary, args,
                                              std::vector<std::string>{"XDG_RUNTIME_DIR", "TMPDIR=" + dir_.Path()});
    const auto port = program_->ListeningPort(Margin(10s));
    EXPECT_TRUE(port) << program_->Stderr();
    port_ = port.value_or(0);
    const auto url = WaitForLine([this] { return program_->Stderr(); }, "Postback endpoint: ", Margin(10s));
    EXPECT_TRUE(url) << program_->Stderr();
    postbackUrl_ = url.value_or("");
    if (postback.starts_with("https:") && std::find(extra.begin(), extra.end(), "--postback-cert") == extra.end()) {
      const auto ca = WaitForLine([this] { return program_->Stderr(); }, "Postback authority: ", Margin(10s));
      EXPECT_TRUE(ca) << program_->Stderr();
      caFile_ = ca.value_or("");
    }
  }
  ~TMerrowin() {
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(Margin(20s)), 0) << program_->Stderr();
  }
  TMerrowin(const TMerrowin&) = delete;
  TMerrowin& operator=(const TMerrowin&) = delete;

  int Port() const { return port_; }
  const std::string& PostbackUrl() const { return postbackUrl_; }
  int PostbackPort() const {
    const auto colon = postbackUrl_.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(postbackUrl_.substr(colon + 1));
  }
  const std::string& CaFile() const { return caFile_; }
  std::string RecordFile() const { return dir_.File("records.jsonl"); }
  const TTempDir& Dir() const { return dir_; }
  ChildProcess& Program() { return *program_; }

  // Sends the notification and waits until its forward is logged.
  void Notify(const std::string& body = kBody) {
    const auto reply = listener::test::Exchange(port_, testsupport::FormPost(body), Margin(20s));
    EXPECT_EQ(reply.Bytes, testsupport::kStandardReply);
  }

  // The record file's lines, once it holds `n` postback lines.
  testsupport::TJsonLines Records(std::size_t postbacks) {
    const auto end = std::chrono::steady_clock::now() + Margin(10s);
    while (true) {
      testsupport::TJsonLines lines = testsupport::ParseJsonLines(testsupport::ReadWholeFile(RecordFile()));
      const auto n =
          static_cast<std::size_t>(std::count_if(lines.Records.begin(), lines.Records.end(),
                                                 [](const ordered_json& r) { return r.contains("postback"); }));
      if (n >= postbacks || std::chrono::steady_clock::now() >= end) return lines;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  TTempDir dir_;
  TTlsTestServer endpoint_;
  std::unique_ptr<ChildProcess> program_;
  int port_ = 0;
  std::string postbackUrl_;
  std::string caFile_;
};

// One difference as the record gives it: its kind, parameter and offset in
// the notification.
struct TDiff {
  std::string Kind;
  std::string Parameter;
  std::size_t Offset;
  bool operator==(const TDiff&) const = default;
  friend void PrintTo(const TDiff& d, std::ostream* os) { *os << d.Kind << " " << d.Parameter << "@" << d.Offset; }
};

// What sorting kBody's parameters by name moves: every parameter but the
// longest run that keeps its order (address_street, charset, ipn_track_id).
const std::vector<TDiff> kSorted = {{"reordered", "mc_gross", 0},
                                    {"reordered", "txn_id", 15},
                                    {"reordered", "payment_status", 40},
                                    {"reordered", "payment_date", 65},
                                    {"reordered", "payer_email", 110},
                                    {"reordered", "first_name", 149},
                                    {"reordered", "option_selection1", 204},
                                    {"reordered", "custom", 223},
                                    {"reordered", "test_ipn", 257}};

struct TRow {
  const char* rule;
  std::string language;
  std::string mode;
  bool cmdAfter;
  std::vector<TDiff> differences;  // empty: exact
  std::string serviceReply = kSaysVerified;
  std::string answer = "INVALID";
  friend void PrintTo(const TRow& r, std::ostream* os) { *os << r.rule; }
};

const std::vector<TDiff> kPlusAndCharsetReencoded = {{"plus-reencoded", "payment_date", 90},
                                                     {"charset-reencoded", "first_name", 163},
                                                     {"plus-reencoded", "address_street", 184},
                                                     {"encoded-differently", "custom", 231}};
// PHP keeps the bytes of "é" as they are.
const std::vector<TDiff> kPlusReencoded = {{"plus-reencoded", "payment_date", 90},
                                           {"plus-reencoded", "address_street", 184},
                                           {"encoded-differently", "custom", 231}};
const std::vector<TDiff> kHexCase = {{"hex-case", "payment_date", 80},
                                     {"hex-case", "payer_email", 127},
                                     {"hex-case", "first_name", 163},
                                     {"hex-case", "address_street", 192},
                                     {"hex-case", "custom", 231}};
const std::vector<TDiff> kLineBreaks = {{"line-breaks", "address_street", 192}};
const std::vector<TDiff> kMissingEmpty = {{"missing", "option_selection1", 204}};
const std::vector<TDiff> kCharset = {{"charset-reencoded", "first_name", 163}};
const std::vector<TDiff> kCmdMissing = {{"cmd-missing", "cmd", 0}};

const std::vector<TRow> kRows = {
    {"PythonExactBytesGetTheServicesVerified", "python3", "correct", false, {}, kSaysVerified, "VERIFIED"},
    {"PythonExactWithCmdAfterGetsTheServicesVerified", "python3", "correct", true, {}, kSaysVerified, "VERIFIED"},
    {"PythonExactGetsTheServicesInvalidToo", "python3", "correct", false, {}, kSaysInvalid, "INVALID"},
    {"NodeExactWithCmdAfterGetsTheServicesVerified", "node", "correct", true, {}, kSaysVerified, "VERIFIED"},
    {"PhpExactBytesGetTheServicesVerified", "php", "correct", false, {}, kSaysVerified, "VERIFIED"},
    // Decoded and encoded again by the language's own form functions.
    {"PythonUrlencodeReencodesBlanksTildeAndCharset", "python3", "reencode", false, kPlusAndCharsetReencoded},
    {"NodeQuerystringReencodesBlanksTildeAndCharset", "node", "reencode", true, kPlusAndCharsetReencoded},
    {"PhpHttpBuildQueryReencodesBlanksAndTilde", "php", "reencode", false, kPlusReencoded},
    {"PythonCrLfAsLfIsLineBreaks", "python3", "linebreaks", false, kLineBreaks},
    {"NodeCrLfAsLfIsLineBreaks", "node", "linebreaks", true, kLineBreaks},
    {"PhpCrLfAsLfIsLineBreaks", "php", "linebreaks", false, kLineBreaks},
    {"PythonSortedIsReordered", "python3", "sort", false, kSorted},
    {"NodeSortedIsReordered", "node", "sort", true, kSorted},
    {"PhpSortedIsReordered", "php", "sort", false, kSorted},
    {"PythonDroppedEmptyValueIsMissing", "python3", "drop", false, kMissingEmpty},
    {"NodeDroppedEmptyValueIsMissing", "node", "drop", true, kMissingEmpty},
    {"PhpDroppedEmptyValueIsMissing", "php", "drop", false, kMissingEmpty},
    {"PythonUtf8ForWindows1252IsCharsetReencoded", "python3", "charset", false, kCharset},
    {"NodeUtf8ForWindows1252IsCharsetReencoded", "node", "charset", true, kCharset},
    {"PhpUtf8ForWindows1252IsCharsetReencoded", "php", "charset", false, kCharset},
    {"PythonNoCmdIsCmdMissing", "python3", "nocmd", false, kCmdMissing},
    {"NodeNoCmdIsCmdMissing", "node", "nocmd", false, kCmdMissing},
    {"PhpNoCmdIsCmdMissing", "php", "nocmd", false, kCmdMissing},
    // The other kinds, by the python listener's further modes.
    {"PythonPercent2BAsPlusIsPlusDecoded", "python3", "plusdecode", false, {{"plus-decoded", "payer_email", 127}}},
    {"PythonLowerCaseHexIsHexCase", "python3", "hexcase", false, kHexCase},
    {"PythonExtraParameterIsAdded", "python3", "add", false, {{"added", "extra", 287}}},
    {"PythonDoubleEncodedIsValueChanged", "python3", "double", false, {{"value-changed", "payment_date", 80}}},
};

enum class TScheme { Http, Https };
void PrintTo(TScheme s, std::ostream* os) { *os << (s == TScheme::Https ? "https" : "http"); }

class ListenerPostback : public testing::TestWithParam<std::tuple<TRow, TScheme>> {};

// The postback record's keys, in their order.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

const ordered_json* FindRecord(const testsupport::TJsonLines& lines, const char* key) {
  for (const ordered_json& r : lines.Records)
    if (key == nullptr ? !r.contains("postback") : r.contains(key)) return &r;
  return nullptr;
}

std::string Bytes(const ordered_json& text) { return common::Utf8ToLatin1(text.get<std::string>()).value_or("?"); }

TEST_P(ListenerPostback, NamesTheMistakeAndAnswersAsTheService) {
  const auto& [row, scheme] = GetParam();
  const TLanguage& language = Language(row.language);
  if (Missing(language)) GTEST_SKIP() << language.Name << " is not installed here (scripts/install-deps installs it)";
  const bool https = scheme == TScheme::Https;

  TListener listener(language, row.mode, row.cmdAfter);
  TMerrowin merrowin(listener.Url(), std::string(https ? "https" : "http") + "://127.0.0.1:0/cgi-bin/webscr", {},
                     row.serviceReply);
  ASSERT_TRUE(merrowin.PostbackUrl().starts_with(std::string(https ? "https" : "http") + "://127.0.0.1:"))
      << merrowin.PostbackUrl();
  ASSERT_NE(merrowin.PostbackPort(), 0);
  ASSERT_NO_FATAL_FAILURE(listener.PostTo(merrowin.PostbackUrl(), merrowin.CaFile()));
  merrowin.Notify();

  // The listener's side: Merrowin's answer, as the service gives it.
  const auto got = listener.WaitForPostback();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Answer, row.answer);
  const bool exact = row.differences.empty();
  if (exact) {
    EXPECT_EQ(got->Posted, row.cmdAfter ? kBody + "&" + kCmd : kCmd + "&" + kBody);
  }

  // The record: one line of its own, keys in order, the listener's bytes.
  const testsupport::TJsonLines lines = merrowin.Records(1);
  EXPECT_TRUE(lines.Bad.empty()) << lines.Bad.front();
  const ordered_json* notification = FindRecord(lines, nullptr);
  const ordered_json* record = FindRecord(lines, "postback");
  ASSERT_TRUE(notification != nullptr && record != nullptr) << testsupport::ReadWholeFile(merrowin.RecordFile());
  ASSERT_EQ(Keys(*record), std::vector<std::string>{"postback"});
  const ordered_json& p = record->at("postback");
  EXPECT_EQ(Keys(p),
            (std::vector<std::string>{"received", "peer", "target", "body", "of", "exact", "differences", "answer"}));
  EXPECT_TRUE(p.at("peer").get<std::string>().starts_with("127.0.0.1:")) << p.at("peer");
  EXPECT_EQ(p.at("target"), "/cgi-bin/webscr");
  EXPECT_EQ(Bytes(p.at("body")), got->Posted);
  ASSERT_TRUE(p.at("of").is_object()) << p.dump();
  EXPECT_EQ(p.at("of").at("received"), notification->at("received"));
  EXPECT_EQ(p.at("of").at("ipn_track_id"), kTrackId);
  EXPECT_EQ(p.at("of").at("txn_id"), kTxnId);
  EXPECT_EQ(p.at("exact"), exact);
  EXPECT_EQ(p.at("answer"), row.answer);
  std::vector<TDiff> found;
  std::string texts;
  for (const ordered_json& d : p.at("differences")) {
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"kind", "parameter", "offset", "sent", "got", "text"}));
    found.push_back({d.at("kind"), d.at("parameter"), d.at("offset")});
    // `sent` is the notification's own bytes at the offset.
    const std::string sent = Bytes(d.at("sent"));
    EXPECT_EQ(kBody.substr(d.at("offset").get<std::size_t>(), sent.size()), sent) << d.dump();
    texts += (texts.empty() ? "" : "; ") + d.at("text").get<std::string>();
  }
  EXPECT_EQ(found, row.differences);

  // The log line, after the notification's own block.
  const std::string marker = "Postback for txn_id " + kTxnId + ": ";
  const auto line = WaitForLine([&] { return merrowin.Program().Stdout(); }, marker, Margin(10s));
  ASSERT_TRUE(line) << merrowin.Program().Stdout();
  const std::string out = merrowin.Program().Stdout();
  EXPECT_LT(out.find("Notification:\n" + kBody + "\n"), out.find(marker)) << out;
  if (exact) {
    const std::string head = "exact, answered " + row.answer + " (";
    ASSERT_TRUE(line->starts_with(head)) << *line;
    const std::string rest = line->substr(head.size());
    const auto digits = rest.find_first_not_of("0123456789");
    EXPECT_GT(digits, 0u) << *line;
    EXPECT_EQ(rest.substr(digits), " ms after the forward)") << *line;
  } else {
    const std::size_t n = row.differences.size();
    EXPECT_EQ(*line, std::to_string(n) + (n == 1 ? " difference" : " differences") + ", answered INVALID: " + texts);
  }
}

std::string RowName(const testing::TestParamInfo<std::tuple<TRow, TScheme>>& info) {
  return std::string(std::get<0>(info.param).rule) +
         (std::get<1>(info.param) == TScheme::Https ? "OverHttps" : "OverHttp");
}

INSTANTIATE_TEST_SUITE_P(Rules, ListenerPostback,
                         testing::Combine(testing::ValuesIn(kRows), testing::Values(TScheme::Http, TScheme::Https)),
                         RowName);

// The texts a merchant reads, whole, for the commonest mistake.
TEST(PostbackText, BlankReencodedSaysWhereAndWhy) {
  const TLanguage& python = Language("python3");
  if (Missing(python)) GTEST_SKIP() << "python3 is not installed here (scripts/install-deps installs it)";
  TListener listener(python, "reencode", false);
  TMerrowin merrowin(listener.Url(), "http://127.0.0.1:0/cgi-bin/webscr");
  ASSERT_NO_FATAL_FAILURE(listener.PostTo(merrowin.PostbackUrl(), ""));
  merrowin.Notify();
  ASSERT_TRUE(listener.WaitForPostback());
  const auto line = WaitForLine([&] { return merrowin.Program().Stdout(); }, "Postback for txn_id ", Margin(10s));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(kTxnId + ": 4 differences, answered INVALID: payment_date: \"+\" came back as "
                                         "\"%20\" at byte 90 (a \"+\" decoded to a blank and re-encoded)"))
      << *line;
}

// The merchant's own certificate and key instead of a made authority: the
// listener trusts the merchant's CA, and no authority file is announced.
TEST(PostbackTls, MerchantsOwnCertificateIsServed) {
  const TLanguage& python = Language("python3");
  if (Missing(python)) GTEST_SKIP() << "python3 is not installed here (scripts/install-deps installs it)";
  TTempDir keys;
  testsupport::WriteTextFile(keys.File("cert.pem"), TTestPki::Shared().Good().CertPem);
  testsupport::WriteTextFile(keys.File("key.pem"), TTestPki::Shared().Good().KeyPem);
  ::chmod(keys.File("key.pem").c_str(), 0600);
  TTestPki::Shared().WriteCaPem(keys.File("ca.pem"));
  TListener listener(python, "correct", false);
  TMerrowin merrowin(listener.Url(), "https://127.0.0.1:0/cgi-bin/webscr",
                     {"--postback-cert", keys.File("cert.pem"), "--postback-key", keys.File("key.pem")});
  EXPECT_EQ(merrowin.Program().Stderr().find("Postback authority: "), std::string::npos) << merrowin.Program().Stderr();
  ASSERT_NO_FATAL_FAILURE(listener.PostTo(merrowin.PostbackUrl(), keys.File("ca.pem")));
  merrowin.Notify();
  const auto got = listener.WaitForPostback();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Answer, "VERIFIED");
}

// The made authority: a PEM certificate in the announced file, readable by
// its owner only; and a listener that trusts nothing of it is refused.
TEST(PostbackTls, MadeAuthorityIsWrittenAndOnlyItIsTrusted) {
  const TLanguage& python = Language("python3");
  if (Missing(python)) GTEST_SKIP() << "python3 is not installed here (scripts/install-deps installs it)";
  TTempDir other;
  TTestPki::Shared().WriteCaPem(other.File("other-ca.pem"));
  TListener listener(python, "correct", false);
  TMerrowin merrowin(listener.Url(), "https://127.0.0.1:0/cgi-bin/webscr");
  struct stat st {};
  ASSERT_EQ(::stat(merrowin.CaFile().c_str(), &st), 0) << merrowin.CaFile();
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const std::string pem = testsupport::ReadWholeFile(merrowin.CaFile());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  // Trusting another authority: the handshake fails, nothing is answered.
  ASSERT_NO_FATAL_FAILURE(listener.PostTo(merrowin.PostbackUrl(), other.File("other-ca.pem")));
  merrowin.Notify();
  const auto result = listener.WaitForResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("error ")) << *result;
  EXPECT_EQ(merrowin.Program().Stdout().find("Postback for "), std::string::npos);
}

// --json: the postback's record line on standard output after the
// notification's, and no log line.
TEST(PostbackRecord, JsonCarriesThePostbackLine) {
  const TLanguage& python = Language("python3");
  if (Missing(python)) GTEST_SKIP() << "python3 is not installed here (scripts/install-deps installs it)";
  TListener listener(python, "sort", false);
  TMerrowin merrowin(listener.Url(), "http://127.0.0.1:0/cgi-bin/webscr", {"--json"});
  ASSERT_NO_FATAL_FAILURE(listener.PostTo(merrowin.PostbackUrl(), ""));
  merrowin.Notify();
  ASSERT_TRUE(listener.WaitForPostback());
  ASSERT_TRUE(merrowin.Program().WaitForStdoutLines(2, Margin(10s))) << merrowin.Program().Stdout();
  const testsupport::TJsonLines lines = testsupport::ParseJsonLines(merrowin.Program().Stdout());
  ASSERT_EQ(lines.Records.size(), 2u) << merrowin.Program().Stdout();
  EXPECT_TRUE(lines.Bad.empty());
  EXPECT_EQ(lines.Records[0].at("body"), kBody);
  ASSERT_TRUE(lines.Records[1].contains("postback"));
  EXPECT_EQ(lines.Records[1].at("postback").at("differences").size(), kSorted.size());
  EXPECT_EQ(lines.Records[1].at("postback").at("answer"), "INVALID");
}

// The endpoint fed by the test itself, with a notification forwarded to a
// handler that never posts back.
class PostbackEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    merrowin_ = std::make_unique<TMerrowin>(handler_.Url("/ipn"), "http://127.0.0.1:0/cgi-bin/webscr");
    merrowin_->Notify();
    ASSERT_TRUE(merrowin_->Program().WaitForStdout("\nForwarded: 200 OK (", Margin(10s)));
  }
  void TearDown() override { merrowin_.reset(); }

  static std::string Post(const std::string& body, const std::string& target = "/cgi-bin/webscr") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  listener::test::TReceived Send(const std::string& request) {
    return listener::test::Exchange(merrowin_->PostbackPort(), request, Margin(20s));
  }
  std::size_t PostbackLines() {
    const std::string out = merrowin_->Program().Stdout();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find("\nPostback for ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  bool WaitForPostbackLines(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + Margin(20s);
    while (PostbackLines() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static void ExpectAnswer(const listener::test::TReceived& r, const std::string& word) {
    EXPECT_TRUE(r.Bytes.starts_with("HTTP/1.1 200 OK\r\n")) << r.Bytes;
    EXPECT_NE(r.Bytes.find("\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos) << r.Bytes;
    EXPECT_NE(r.Bytes.find("\r\nConnection: close\r\n"), std::string::npos) << r.Bytes;
    EXPECT_TRUE(r.Bytes.ends_with("\r\n\r\n" + word)) << r.Bytes;  // no line end after the word
    EXPECT_TRUE(r.Closed());
  }

  testsupport::THttpTestServer handler_;
  std::unique_ptr<TMerrowin> merrowin_;
};

TEST_F(PostbackEndpoint, AnotherPathOrMethodGets404AndChangesNothing) {
  const auto r = Send(Post(kCmd + "&" + kBody, "/ipn"));
  EXPECT_TRUE(r.Bytes.starts_with("HTTP/1.1 404 ")) << r.Bytes;
  // Not a POST, at the postback path: 404 too.
  const auto get = Send("GET /cgi-bin/webscr?" + kCmd + "&" + kBody + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(get.Bytes.starts_with("HTTP/1.1 404 ")) << get.Bytes;
  const auto exact = Send(Post(kCmd + "&" + kBody));
  ExpectAnswer(exact, "VERIFIED");
  ASSERT_TRUE(WaitForPostbackLines(1));
  EXPECT_EQ(PostbackLines(), 1u) << merrowin_->Program().Stdout();
  EXPECT_EQ(merrowin_->Records(1).Records.size(), 2u);
}

TEST_F(PostbackEndpoint, NoMatchingNotificationIsInvalidAndSaysSo) {
  const auto r = Send(Post(kCmd + "&txn_id=NOSUCH1&payment_status=Completed&ipn_track_id=zz9"));
  ExpectAnswer(r, "INVALID");
  const auto line =
      WaitForLine([&] { return merrowin_->Program().Stdout(); }, "Postback for txn_id NOSUCH1: ", Margin(10s));
  ASSERT_TRUE(line) << merrowin_->Program().Stdout();
  EXPECT_NE(line->find("matches no recent notification"), std::string::npos) << *line;
  EXPECT_TRUE(line->ends_with("answered INVALID")) << *line;
  const testsupport::TJsonLines lines = merrowin_->Records(1);
  const ordered_json* record = FindRecord(lines, "postback");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->at("postback").at("of").is_null());
  EXPECT_EQ(record->at("postback").at("exact"), false);
  EXPECT_TRUE(record->at("postback").at("differences").empty());
}

// Without its ipn_track_id the postback is still matched, by txn_id with
// payment_status, and the missing id is the difference.
TEST_F(PostbackEndpoint, MatchedByTxnIdAndStatusWithoutTheTrackId) {
  const std::string body = kBody.substr(0, kBody.find("&ipn_track_id="));
  ExpectAnswer(Send(Post(kCmd + "&" + body)), "INVALID");
  const testsupport::TJsonLines lines = merrowin_->Records(1);
  const ordered_json* record = FindRecord(lines, "postback");
  ASSERT_TRUE(record);
  const ordered_json& p = record->at("postback");
  ASSERT_TRUE(p.at("of").is_object()) << p.dump();
  EXPECT_EQ(p.at("of").at("txn_id"), kTxnId);
  ASSERT_EQ(p.at("differences").size(), 1u) << p.dump();
  EXPECT_EQ(p.at("differences")[0].at("kind"), "missing");
  EXPECT_EQ(p.at("differences")[0].at("parameter"), "ipn_track_id");
}

// Many postbacks at once from many connections: each answered as its bytes
// say, each logged and recorded once.
TEST_F(PostbackEndpoint, FloodOfPostbacksIsEachAnsweredLoggedAndRecorded) {
  constexpr int kThreads = 16;
  constexpr int kEach = 16;
  std::atomic<int> verified{0}, invalid{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every other one exact; the rest with the cmd after and a blank re-encoded.
        const bool exact = (t + i) % 2 == 0;
        std::string body = exact ? kCmd + "&" + kBody : kBody + "&" + kCmd;
        if (!exact) body.replace(body.find("+Dec"), 1, "%20");
        const auto r = listener::test::Exchange(merrowin_->PostbackPort(), Post(body), Margin(30s));
        if (r.Bytes.ends_with("\r\n\r\nVERIFIED") && exact) {
          ++verified;
        } else if (r.Bytes.ends_with("\r\n\r\nINVALID") && !exact) {
          ++invalid;
        } else {
          ++other;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(verified.load(), kThreads * kEach / 2);
  EXPECT_EQ(invalid.load(), kThreads * kEach / 2);
  ASSERT_TRUE(WaitForPostbackLines(kThreads * kEach));
  EXPECT_EQ(PostbackLines(), static_cast<std::size_t>(kThreads * kEach));
  const testsupport::TJsonLines lines = merrowin_->Records(kThreads * kEach);
  EXPECT_EQ(lines.Records.size(), 1u + kThreads * kEach);
  EXPECT_TRUE(lines.Bad.empty());
}

// A postback that trickles in holds up no other: one sent whole meanwhile
// is answered, and the slow one is answered once its last byte is in.
TEST_F(PostbackEndpoint, SlowPostbackHoldsUpNoOther) {
  const std::string slow = Post(kCmd + "&" + kBody);
  listener::test::TLoopbackClient client;
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(merrowin_->PostbackPort())));
  const std::size_t half = slow.size() / 2;
  ASSERT_TRUE(client.Send(slow.substr(0, half)));
  ExpectAnswer(Send(Post(kBody + "&" + kCmd)), "VERIFIED");
  ASSERT_TRUE(WaitForPostbackLines(1));
  ASSERT_TRUE(client.Send(slow.substr(half)));
  ExpectAnswer(client.ReadToEnd(Margin(20s)), "VERIFIED");
  ASSERT_TRUE(WaitForPostbackLines(2));
}

// A body over the listener's limit (1 MiB): the connection closed without a
// reply, nothing logged or recorded; one at the limit is read and answered.
TEST_F(PostbackEndpoint, PostbackLargerThanTheBodyLimitIsDropped) {
  const std::size_t limit = std::size_t{1} << 20;
  std::string over = kCmd + "&" + kBody + "&pad=";
  over.resize(limit + 1, 'x');
  const auto dropped = Send(Post(over));
  EXPECT_EQ(dropped.Bytes, "");
  EXPECT_TRUE(dropped.Closed());
  std::string at = kCmd + "&" + kBody + "&pad=";
  at.resize(limit, 'x');
  ExpectAnswer(Send(Post(at)), "INVALID");
  ASSERT_TRUE(WaitForPostbackLines(1));
  EXPECT_EQ(PostbackLines(), 1u);
  const testsupport::TJsonLines lines = merrowin_->Records(1);
  const ordered_json* record = FindRecord(lines, "postback");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("postback").at("body").get<std::string>().size(), limit);
  ASSERT_EQ(record->at("postback").at("differences").size(), 1u);
  EXPECT_EQ(record->at("postback").at("differences")[0].at("kind"), "added");
}

}  // namespace
}  // namespace merrowin::test
