// The real binary on the command line and in console mode.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <utility>

#include "Slack.h"
#include "support/ChildProcess.h"
#include "support/LoopbackClient.h"
#include "support/LoopbackSocket.h"
#include "support/TestPki.h"
#include "support/TlsClient.h"
#include "support/TlsServerParts.h"
#include "support/WireText.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::kStandardReply;

// Runs the built program as a child process and judges it from outside: by its exit code, its two
// output streams and the bytes on its sockets. Tests of a working start wait for the listening
// port before they connect or send a signal, then expect exit code 0 after SIGTERM or SIGINT.
// Tests of a refused start wait for the exit code first and read the error text afterwards. The
// window tests reuse the console arguments without the first one, and the postback tests learn the
// endpoint's port from a line on standard error.
const std::string kBinary = MERROWIN_BINARY;
// Validation goes nowhere fast: nothing listens on port 1.
const std::vector<std::string> kConsoleArgs = {"--console", "--port", "0", "--endpoint",
                                               "https://127.0.0.1:1/cgi-bin/webscr"};

TEST(Binary, HelpExitsZeroAndNamesEveryOption) {
  ChildProcess p(kBinary, {"--help"});
  ASSERT_EQ(p.Wait(Margin(10s)), 0);
  std::string out = p.Stdout();
  EXPECT_TRUE(out.starts_with("Usage: merrowin")) << out;
  // The names are looked for anywhere in the text, so the help can be reworded or reordered
  // freely. A missing name does not stop the loop, so one run reports each of them.
  for (const char* opt :
       {"--console", "--port", "--endpoint", "--ca-file", "--record", "--json", "--notifications", "--version"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

TEST(Binary, VersionIsTheProjectVersionThenTheLibrariesItRunsWith) {
  ChildProcess p(kBinary, {"--version"});
  ASSERT_EQ(p.Wait(Margin(10s)), 0);
  const std::string out = p.Stdout();
  const std::string first = std::string("merrowin ") + MERROWIN_VERSION + "\n";
  // Must be fatal: the next line cuts the output at this length, and substr throws when the output
  // is shorter than that.
  ASSERT_EQ(out.substr(0, first.size()), first);
  const std::string second = out.substr(first.size());
  EXPECT_NE(second.find("OpenSSL 3."), std::string::npos) << second;
#ifdef MERROWIN_WITH_GUI
  // rfind with position 0 can match only at index 0, so this asks whether the second line starts
  // with the text, without searching further.
  EXPECT_EQ(second.rfind("Qt 6.", 0), 0U) << second;
#endif
  EXPECT_EQ(second.back(), '\n');
  // Together with the check before it, one newline that is also the last character means exactly
  // one line follows the version line.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
}

// Standard error is compared whole, so a new option in the synopsis or a reworded message has to
// be changed here too. The rows hold the message without the "merrowin: " in front.
TEST(Binary, BadArgumentSaysWhatIsWrongThenTheSynopsisAndExitsTwo) {
  const std::string usage =
      "Usage: merrowin [--console] [--port N] [--endpoint URL] [--ca-file FILE] [--forward-to URL] [--postback URL] "
      "[--postback-cert FILE] [--postback-key FILE] [--record FILE] [--json] [--notifications]\n"
      "Try 'merrowin --help' for more information.\n";
  // The notifications option comes once before --console and once after it, so the refusal cannot
  // depend on which of the two is read first.
  for (const auto& [args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--port", "99999"}, "invalid port '99999': expected a number from 0 to 65535"},
           {{"--console", "--verbose"}, "unknown argument '--verbose'"},
           {{"--endpoint"}, "option --endpoint needs a value"},
           {{"--console", "--record", "a.jsonl", "--record", "b.jsonl"},
            "option --record given more than once (it takes one value)"},
           // The notifications window is a window: console mode has none.
           {{"--notifications", "--console"}, "option --notifications needs window mode (not --console)"},
           {{"--console", "--port", "0", "--notifications"},
            "option --notifications needs window mode (not --console)"}}) {
    ChildProcess p(kBinary, args);
    ASSERT_EQ(p.Wait(Margin(10s)), 2) << line;
    EXPECT_EQ(p.Stderr(), "merrowin: " + line + "\n" + usage);
    EXPECT_TRUE(p.Stdout().empty()) << line;
  }
}

TEST(Binary, ConsoleServesTheStandardReplyAndEndsWithZeroOnSigterm) {
  ChildProcess p(kBinary, kConsoleArgs);
  auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();

  // The request asks for keep-alive on purpose: the reply must be the standard bytes and the
  // connection must still be closed after it.
  const auto r = listener::test::Exchange(static_cast<std::uint16_t>(*port),
                                          "GET /?a=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(r.Bytes, kStandardReply);
  EXPECT_TRUE(r.Closed());
  // The notification's lines, before the reply was sent.
  EXPECT_TRUE(p.WaitForStdout("Notification:\n\nAnswer:\n&cmd=_notify-validate\n", Margin(5s))) << p.Stdout();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

TEST(Binary, SigintEndsTheConsoleToo) {
  ChildProcess p(kBinary, kConsoleArgs);
  ASSERT_TRUE(p.ListeningPort(Margin(10s))) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

TEST(Binary, HeldPortEndsTheProgramThroughTheFatalErrorText) {
  // The socket returned here keeps the port bound, so it has to stay open until the child has
  // tried to bind and ended. Closing it before the Wait could let the start succeed.
  std::uint16_t held = 0;
  const int holder = testsupport::HoldAnyAddressPort(&held, "the held port");
  std::string port = std::to_string(held);

  ChildProcess p(kBinary, {"--console", "--port", port});
  EXPECT_EQ(p.Wait(Margin(10s)), 1);
  close(holder);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("Exception EIdCouldNotBindSocket in module merrowin at "), std::string::npos) << err;
  EXPECT_NE(err.find(".\r\nCould not bind socket. Address and port are already in use.\r\n"), std::string::npos) << err;
  // The port is announced only once it is bound, so a failed bind must leave no such line.
  EXPECT_EQ(err.find("Listening on port"), std::string::npos) << err;
}

TEST(Binary, APrivilegedPortRefusedInConsoleModeAddsOneLineOnPortAndCapability) {
  // Stays 1024 where the kernel's setting cannot be opened, because a read from a stream that
  // failed to open leaves the variable as it was.
  int firstUnprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> firstUnprivileged;
  // The setting is the first port that needs no privilege. At 82 or lower, an ordinary user could
  // bind port 82 and there would be no refusal to test.
  if (firstUnprivileged <= 82) GTEST_SKIP() << "port 82 is unprivileged here";
  // As root, the program runs as nobody with every capability dropped, as a
  // normal user runs it from a clone.
  std::string path = kBinary;
  std::vector<std::string> args;
  // Root could bind the port, so the program is then started through setpriv. In that case the
  // binary becomes an argument and its own options follow it; otherwise the list starts out empty.
  // The insert below fits both cases.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to drop the privilege";
    path = "/usr/bin/setpriv";
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--",
            kBinary};
  }
  args.insert(args.end(), {"--console", "--port", "82", "--endpoint", "https://127.0.0.1:1/cgi-bin/webscr"});
  ChildProcess p(path, args);
  EXPECT_EQ(p.Wait(Margin(10s)), 1);
  const std::string err = p.Stderr();
  const std::string refused = ".\r\nCould not bind socket. Permission denied.\r\n";
  const auto at = err.find(refused);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("Exception EIdCouldNotBindSocket in module merrowin at ")) << err;
  // What follows the error text is the advice alone. The search for the refusal had to be fatal,
  // since adding to npos would give a meaningless offset.
  const std::string advice = err.substr(at + refused.size());
  EXPECT_TRUE(advice.starts_with("merrowin: port 82 is below 1024")) << err;
  EXPECT_NE(advice.find("--port"), std::string::npos) << advice;
  EXPECT_NE(advice.find("cap_net_bind_service"), std::string::npos) << advice;
  // One newline here and one at the very end prove that the advice is a single complete line.
  EXPECT_EQ(std::count(advice.begin(), advice.end(), '\n'), 1) << advice;
  EXPECT_TRUE(advice.ends_with("\n")) << advice;
}

TEST(Binary, ARecordFileThatCannotBeOpenedEndsTheStartThroughTheFatalErrorText) {
  std::vector<std::string> args = kConsoleArgs;
  args.insert(args.end(), {"--record", "/nonexistent/records.jsonl"});
  ChildProcess p(kBinary, args);
  EXPECT_EQ(p.Wait(10s), 1);
  const std::string err = p.Stderr();
  EXPECT_TRUE(err.starts_with("Exception EFOpenError in module merrowin at ")) << err;
  // The text must end with the system's reason, so nothing, such as the advice a refused port
  // gets, may follow it.
  EXPECT_TRUE(
      err.ends_with(".\r\nCould not open the record file /nonexistent/records.jsonl. No such file or "
                    "directory.\r\n"))
      << err;
  EXPECT_EQ(err.find("Listening on port"), std::string::npos) << err;
}

TEST(Binary, JsonNeedsConsoleModeGivenOrChosenForWantOfADisplay) {
  // Leaves out --console, the first element, and keeps the port and the endpoint. A change to the
  // order of kConsoleArgs would break this and the other window tests.
  std::vector<std::string> args(kConsoleArgs.begin() + 1, kConsoleArgs.end());
  args.push_back("--json");
#ifdef MERROWIN_WITH_GUI
  {
    // The offscreen platform lets Qt start without a display, so window mode holds and the option
    // is refused.
    ChildProcess p(kBinary, args, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(p.Wait(10s), 2);
    EXPECT_TRUE(p.Stderr().starts_with("merrowin: option --json needs console mode (--console)\nUsage: merrowin "))
        << p.Stderr();
    EXPECT_TRUE(p.Stdout().empty());
  }
#endif
  // These entries are bare names without a value. The same list makes the program fall back to
  // console mode in the fallback test below, and there --json is accepted without --console.
  ChildProcess p(kBinary, args, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ASSERT_TRUE(p.ListeningPort(10s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(Binary, WindowModeTellsAPortTheSystemChoseAndEndsWithZeroOnSigterm) {
  std::vector<std::string> args(kConsoleArgs.begin() + 1, kConsoleArgs.end());
  ChildProcess p(kBinary, args, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(p.ListeningPort(Margin(10s))) << p.Stderr();
  // A build without the window listens as well, so it can be told apart only by its message, after
  // the start.
  if (p.Stderr().find("built without the window") != std::string::npos) GTEST_SKIP() << "no window in this build";
  EXPECT_EQ(p.Stderr().find("running in console mode"), std::string::npos) << p.Stderr();
  p.Signal(SIGTERM);  // closes the window as its close button would
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
  // Window mode leaves standard output empty, unlike console mode, which prints the notifications
  // there.
  EXPECT_TRUE(p.Stdout().empty()) << p.Stdout();
}

// With the notifications window at start and a record file to seed it: the
// real binary starts, a notification whose validation fails opens its box
// (its record written first, so its row can say so), and SIGTERM still ends
// the run with 0, releasing the waiting sender.
TEST(Binary, WindowModeWithTheNotificationsWindowServesAndEndsWithZeroOnSigterm) {
  // The process id in the name keeps test processes that run at the same time from sharing a
  // record file.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("merrowin-notifications-" + std::to_string(::getpid()) + ".jsonl"))
          .string();
  {
    // Seeds the file with one record and one line that is none, so the start also has to cope with
    // a bad line.
    std::ofstream out(file, std::ios::binary);
    out << R"({"received":"2026-12-24T09:15:02.123Z","body":"txn_id=OLD"})"
        << "\nnot a record\n";
  }
  std::vector<std::string> args(kConsoleArgs.begin() + 1, kConsoleArgs.end());
  args.insert(args.end(), {"--notifications", "--record", file});
  ChildProcess p(kBinary, args, {"QT_QPA_PLATFORM=offscreen"});
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  if (p.Stderr().find("built without the window") != std::string::npos) GTEST_SKIP() << "no window in this build";
  std::string reply;
  // Needs its own thread because the exchange blocks until the reply comes, and the open box holds
  // the reply back. Until the join, nothing here may return early: destroying a thread that is
  // still joinable ends the whole test process. Hence the checks in between are EXPECT and not
  // ASSERT.
  std::thread sender([&] {
    reply =
        listener::test::Exchange(static_cast<std::uint16_t>(*port), testsupport::FormPost("txn_id=NEW"), Margin(20s))
            .Bytes;
  });
  // The record is in the file before the box opens; the sender waits for it.
  const auto recorded = [&] {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str().find("txn_id=NEW") != std::string::npos;
  };
  // Polls up to 200 times, about 10 s where Margin leaves 50 ms as it is. The signal must not go
  // out sooner, or the notification might not have arrived yet.
  for (int i = 0; i < 200 && !recorded(); ++i) std::this_thread::sleep_for(Margin(50ms));
  EXPECT_TRUE(recorded());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0) << p.Stderr();
  // The reply is written by the thread without a lock, so it may be read only after the join.
  sender.join();
  EXPECT_EQ(reply, kStandardReply);
  EXPECT_EQ(p.Stderr().find("running in console mode"), std::string::npos) << p.Stderr();
  std::filesystem::remove(file);
}

TEST(Binary, WithoutADisplayItFallsBackToConsoleMode) {
  std::vector<std::string> args(kConsoleArgs.begin() + 1, kConsoleArgs.end());
  ChildProcess p(kBinary, args, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ASSERT_TRUE(p.ListeningPort(Margin(10s))) << p.Stderr();
  // The leading semicolon shows that the line first gives a reason and then the mode chosen.
  EXPECT_NE(p.Stderr().find("; running in console mode\n"), std::string::npos) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

// --postback: standard error tells the endpoint's URL with the port bound
// (and with https the authority file), and a postback there is answered
// as the service answers, with its log line.
std::optional<std::string> AnnouncedLine(ChildProcess& p, const std::string& prefix) {
  // Gives the rest of the line after the prefix, or nothing when the prefix does not come in time
  // or its line has no newline yet. The prefix becomes part of a regular expression unescaped, so
  // it must hold no special characters.
  if (!p.WaitForStderr(prefix, Margin(10s))) return std::nullopt;
  std::smatch m;
  // Kept in a named variable because the match points into this string.
  const std::string err = p.Stderr();
  if (!std::regex_search(err, m, std::regex(prefix + "([^\n]*)\n"))) return std::nullopt;
  return m[1].str();
}

std::uint16_t PortOfUrl(const std::string& url) {
  std::smatch m;
  return std::regex_search(url, m, std::regex(R"(:(\d+)/)")) ? static_cast<std::uint16_t>(std::stoi(m[1].str())) : 0;
}

// The length must match the body: 20 bytes for the command, 1 for the ampersand and 16 for the
// txn_id pair make 37.
const std::string kNoMatchPostback =
    "POST /cgi-bin/webscr HTTP/1.1\r\nHost: x\r\nContent-Length: 37\r\n\r\ncmd=_notify-validate&txn_id=NOSUCHTXN";
const std::string kInvalidAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 7\r\nConnection: "
    "close\r\n\r\nINVALID";

TEST(BinaryPostback, AnnouncesTheEndpointWithItsPortAndAnswersThere) {
  std::vector<std::string> args = kConsoleArgs;
  args.insert(args.end(), {"--postback", "http://127.0.0.1:0/cgi-bin/webscr"});
  ChildProcess p(kBinary, args);
  ASSERT_TRUE(p.ListeningPort(Margin(10s))) << p.Stderr();
  const auto url = AnnouncedLine(p, "Postback endpoint: ");
  ASSERT_TRUE(url) << p.Stderr();
  const std::uint16_t port = PortOfUrl(*url);
  ASSERT_NE(port, 0) << *url;
  // Only the port may differ from the URL that was passed: the 0 is replaced by the number bound,
  // while host and path stay.
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/webscr");
  EXPECT_EQ(p.Stderr().find("Postback authority"), std::string::npos) << p.Stderr();
  EXPECT_EQ(listener::test::Exchange(port, kNoMatchPostback).Bytes, kInvalidAnswer);
  EXPECT_TRUE(p.WaitForStdout("Postback for txn_id NOSUCHTXN: matches no recent notification", Margin(5s)))
      << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

TEST(BinaryPostback, HttpsWritesTheAuthorityToTheRuntimeDirectoryAndServesWithIt) {
  // A write to a connection the other side has closed raises SIGPIPE, which by default would end
  // the whole test process.
  testsupport::BlockSigPipe();
  testsupport::TTempDir dir;
  std::vector<std::string> args = kConsoleArgs;
  args.insert(args.end(), {"--postback", "https://localhost:0/cgi-bin/webscr"});
  // Points the runtime directory at a temporary one, so the authority file lands where the test
  // can predict its full name.
  ChildProcess p(kBinary, args, {"XDG_RUNTIME_DIR=" + dir.Path()});
  ASSERT_TRUE(p.ListeningPort(Margin(10s))) << p.Stderr();
  const auto url = AnnouncedLine(p, "Postback endpoint: ");
  const auto ca = AnnouncedLine(p, "Postback authority: ");
  ASSERT_TRUE(url && ca) << p.Stderr();
  EXPECT_EQ(url->rfind("https://localhost:", 0), 0U) << *url;
  EXPECT_EQ(*ca, dir.File("merrowin-postback-ca-" + std::to_string(PortOfUrl(*url)) + ".pem"));
  struct stat st {};
  ASSERT_EQ(::stat(ca->c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const testsupport::TTlsExchange got = testsupport::TlsExchange(PortOfUrl(*url), *ca, "localhost", kNoMatchPostback);
  EXPECT_TRUE(got.Connected);
  EXPECT_EQ(got.Read, kInvalidAnswer);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(10s)), 0);
}

TEST(BinaryPostback, AHeldPostbackPortEndsTheStartThroughTheFatalErrorText) {
  std::uint16_t held = 0;
  const int holder = testsupport::HoldAnyAddressPort(&held, "the held postback port");
  std::vector<std::string> args = kConsoleArgs;
  args.insert(args.end(), {"--postback", "http://127.0.0.1:" + std::to_string(held) + "/v"});
  ChildProcess p(kBinary, args);
  EXPECT_EQ(p.Wait(Margin(10s)), 1);
  // Released only after the child has ended, as the start must meet the port while it is taken.
  close(holder);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("Exception EPostbackEndpointError in module merrowin at "), std::string::npos) << err;
  EXPECT_NE(err.find("Could not bind socket."), std::string::npos) << err;
  // The endpoint's failure has to end the start before the listener's own port is announced.
  EXPECT_EQ(err.find("Listening on port"), std::string::npos) << err;
}

}  // namespace
}  // namespace merrowin::test
