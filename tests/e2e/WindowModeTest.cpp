// The real form in window mode: notifications arrive on the wire, their
// lines land in Memo1, and a failed validation holds its sender until the
// box is dismissed, while other notifications go on.
#include <QAbstractButton>

#include <atomic>

#include "GuiTestSupport.h"
#include "Slack.h"
#include "form/HttpForm.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"
#include "support/WireText.h"

namespace merrowin::test {
namespace {

using namespace std::chrono_literals;
using app::test::GuiTest;
using app::test::PumpUntil;
using app::test::RunScript;
using app::test::TopBox;
using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

using testsupport::FormPost;
using testsupport::kStandardReply;
using testsupport::kVerifiedReply;

// Posts a notification and reads the reply to the end.
std::string Post(int port, const std::string& body) {
  return listener::test::Exchange(port, FormPost(body), Margin(20s)).Bytes;
}

class WindowMode : public GuiTest {
 protected:
  void StartForm(const std::string& endpoint, const std::string& recordPath = "") {
    TTestPki::Shared().WriteCaPem(dir_.File("ca.pem"));
    TForm1Settings s;
    s.Port = 0;
    s.Endpoint = endpoint;
    s.CAFile = dir_.File("ca.pem");
    s.RecordPath = recordPath;
    form_ = std::make_unique<TForm1>(*queue_, s);
    port_ = form_->IdHTTPServer1->BoundPort();
  }
  void TearDown() override {
    // The closing order of the program: window gone, queue closed, then the
    // listener stops and waits for its handlers.
    if (shell_) shell_->Close();
    form_.reset();
    GuiTest::TearDown();
  }
  bool LogHas(const QString& text) { return LogText().contains(text); }

  testsupport::TTempDir dir_;
  std::unique_ptr<TForm1> form_;
  int port_ = 0;
};

TEST_F(WindowMode, ANotificationsBlockAppearsInMemo1AndTheSenderGetsTheStandardReply) {
  TTlsTestServer server(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  StartForm(server.Url());
  std::string reply;
  Spawn([&] { reply = Post(port_, "mc_gross=19.95&txn_id=61E67681CH3238416"); });
  ASSERT_TRUE(PumpUntil([&] {
    return LogHas(
        "Notification:\nmc_gross=19.95&txn_id=61E67681CH3238416\nAnswer:\n"
        "mc_gross=19.95&txn_id=61E67681CH3238416&cmd=_notify-validate\nVERIFIED\n");
  })) << LogText().toStdString();
  threads_.back().join();
  threads_.pop_back();
  EXPECT_EQ(reply, kStandardReply);
}

TEST_F(WindowMode, AFailedValidationHoldsItsSenderUntilTheBoxIsDismissedButNotOthers) {
  // The first validation is refused by the endpoint, the second succeeds.
  TTlsTestServer server(TTestPki::Shared().Good(),
                        std::vector<TServerScript>{
                            TServerScript::Replying("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"),
                            TServerScript::Replying(kVerifiedReply)});
  StartForm(server.Url());
  std::atomic<bool> firstReplied{false}, secondReplied{false};
  std::string firstReply, secondReply;
  Spawn([&] {
    firstReply = Post(port_, "n=first");
    firstReplied = true;
  });

  QMessageBox* box = nullptr;
  bool secondStarted = false;
  ASSERT_TRUE(RunScript([&] {
    if (!box) {
      if (!(box = TopBox())) return false;
      EXPECT_EQ(box->text().toStdString(), "Error encountered during POST: HTTP/1.1 500 Internal Server Error");
      EXPECT_EQ(box->windowTitle().toStdString(), kTitle);
      // The box comes after the call's first four lines.
      EXPECT_TRUE(LogHas("Notification:\nn=first\nAnswer:\nn=first&cmd=_notify-validate\n"));
    }
    if (!secondStarted) {
      secondStarted = true;
      Spawn([&] {
        secondReply = Post(port_, "n=second");
        secondReplied = true;
      });
      return false;
    }
    // Behind the open box the second notification is served in full.
    if (!secondReplied || !LogHas("n=second&cmd=_notify-validate\nVERIFIED\n")) return false;
    EXPECT_EQ(TopBox(), box);
    EXPECT_FALSE(firstReplied.load());
    box->buttons().front()->click();
    return true;
  }));
  ASSERT_TRUE(PumpUntil([&] { return firstReplied.load(); }));
  EXPECT_EQ(firstReply, kStandardReply);
  EXPECT_EQ(secondReply, kStandardReply);
}

TEST_F(WindowMode, TheRecordIsInTheFileBeforeTheBoxOpensAndTheLogIsAsAlways) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"));
  const std::string file = dir_.File("records.jsonl");
  StartForm(server.Url(), file);
  std::string reply;
  Spawn([&] { reply = Post(port_, "txn_id=R1"); });
  ASSERT_TRUE(RunScript([&] {
    QMessageBox* box = TopBox();
    if (!box) return false;
    const auto records = testsupport::ParseJsonLines(testsupport::ReadWholeFile(file));
    EXPECT_EQ(records.Records.size(), 1u);
    if (!records.Records.empty()) {
      EXPECT_EQ(records.Records[0].at("body"), "txn_id=R1");
      EXPECT_EQ(records.Records[0].at("validation").at("error"), box->text().toStdString());
    }
    EXPECT_EQ(LogText(), "Notification:\ntxn_id=R1\nAnswer:\ntxn_id=R1&cmd=_notify-validate\n");
    box->buttons().front()->click();
    return true;
  }));
  threads_.back().join();
  threads_.pop_back();
  EXPECT_EQ(reply, kStandardReply);
}

TEST_F(WindowMode, ClosingWithAValidationInFlightWaitsForItsHandler) {
  auto slow = TServerScript::Replying(kVerifiedReply);
  slow.Trickle = Margin(25ms);  // the answer takes over a second (more under a sanitizer)
  TTlsTestServer server(TTestPki::Shared().Good(), slow);
  StartForm(server.Url());
  Spawn([&] { Post(port_, "n=slow"); });
  ASSERT_TRUE(PumpUntil([&] { return LogHas("n=slow&cmd=_notify-validate\n"); }));

  shell_->Window()->close();
  shell_->Close();
  EXPECT_FALSE(shell_->Window()->isVisible());
  // What the handler hands over from now on is collected here instead of
  // being dropped, to see when it came.
  std::vector<std::string> late;
  queue_->Close([&](const std::string& text, bool) { late.push_back(text); });
  form_->StopListener();
  // The stop came back only once the handler had its whole answer.
  EXPECT_EQ(late, std::vector<std::string>{"VERIFIED"});
  EXPECT_FALSE(LogHas("VERIFIED"));
}

}  // namespace
}  // namespace merrowin::test
