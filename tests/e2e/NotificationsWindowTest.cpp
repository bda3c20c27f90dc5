// The notifications window in the running program: opened from the log's
// menu and at start (--notifications), its rows from the real form on
// loopback (a TLS validation endpoint of the test's own) through the shell's
// queue, the rows a record file held at start, and the main window as it
// always was.
#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>

#include <atomic>
#include <fstream>

#include "GuiTestSupport.h"
#include "Slack.h"
#include "form/HttpForm.h"
#include "notifications/NotificationModel.h"
#include "notifications/NotificationsWindow.h"
#include "postback/EndpointUrl.h"
#include "records/PostbackRecord.h"
#include "records/Record.h"
#include "support/HttpTestServer.h"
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
using notifications::TColumn;
using notifications::TNotificationModel;
using notifications::TNotificationsWindow;
using testsupport::kVerifiedReply;
using testsupport::TServerScript;
using testsupport::TTestPki;
using testsupport::TTlsTestServer;

const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

std::string Post(int port, const std::string& body) {
  return listener::test::Exchange(port, testsupport::FormPost(body), Margin(20s)).Bytes;
}

// A record line as a run writes it, for a record file made before the run.
std::string RecordLine(const std::string& body, std::optional<std::string> answer) {
  records::TRecordFields x;
  x.Received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'567'702'123));
  x.Peer = "127.0.0.1:40000";
  x.Method = "POST";
  x.Target = "/ipn";
  x.Version = "HTTP/1.1";
  x.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  x.Body = body;
  x.ValidationText = body + "&cmd=_notify-validate";
  x.Answer = std::move(answer);
  if (!x.Answer) x.Error = "Error encountered during POST: Connection refused";
  return records::MakeRecord(x, nullptr).Line;
}

class NotificationsWindow : public GuiTest {
 protected:
  // The shell is made by each test: some set it up before it starts.
  void SetUp() override {}

  void MakeShellWith(app::TGuiShell::TNotificationsSetup setup) {
    shell_ = std::make_unique<app::TGuiShell>(argc_, argv_, kTitle);
    queue_ = &shell_->Queue();
    shell_->SetValidationEndpoint("https://localhost/cgi-bin/webscr");
    shell_->SetNotifications(std::move(setup));
    shell_->Start();
  }
  // The program's order: the form starts, the port is told, the window
  // shows.
  void StartForm(const std::string& endpoint, const std::string& recordPath = "",
                 const std::function<void(TForm1Settings&)>& more = {}) {
    TTestPki::Shared().WriteCaPem(dir_.File("ca.pem"));
    TForm1Settings s;
    s.Port = 0;
    s.Endpoint = endpoint;
    s.CAFile = dir_.File("ca.pem");
    s.RecordPath = recordPath;
    s.RecordLinesForSink = true;  // as window mode sets it
    if (more) more(s);
    form_ = std::make_unique<TForm1>(*queue_, s);
    port_ = form_->IdHTTPServer1->BoundPort();
    shell_->AnnouncePort(port_, port_);
    shell_->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell_->Window()));
  }
  void TearDown() override {
    if (shell_) shell_->Close();
    form_.reset();
    GuiTest::TearDown();
  }

  // Right-clicks the log and picks "Show notifications…".
  void OpenFromMenu() {
    bool picked = false;
    TScriptPick pick(picked);
    const QPoint pos = Memo().viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, Memo().viewport()->mapToGlobal(pos));
    QApplication::sendEvent(Memo().viewport(), &event);
    ASSERT_TRUE(pick.Script.Wait());
    ASSERT_TRUE(picked);
  }
  struct TScriptPick {
    explicit TScriptPick(bool& picked)
        : Script([&picked] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return false;
            // The log's own entries stay; this one comes after them.
            EXPECT_NE(menu->findChild<QAction*>(QStringLiteral("ShowDecodedParameters")), nullptr);
            auto* action = menu->findChild<QAction*>(QStringLiteral("ShowNotifications"));
            EXPECT_NE(action, nullptr);
            if (action) {
              EXPECT_EQ(action->text(), QString::fromUtf16(u"Show notifications\u2026"));
              action->trigger();
              picked = true;
            }
            menu->close();
            return true;
          }) {}
    app::test::TScript Script;
  };

  TNotificationsWindow* Window() { return shell_->NotificationsWindow(); }
  TNotificationModel& Rows() { return *shell_->NotificationRows(); }
  std::string Cell(int row, TColumn column) { return notifications::ColumnText(Rows().Row(row), column); }

  testsupport::TTempDir dir_;
  std::unique_ptr<TForm1> form_;
  std::uint16_t port_ = 0;
};

// From the menu: the window opens over the main window, titled after it,
// with the header; closing it leaves the program running and reopening
// shows the same window and rows.
TEST_F(NotificationsWindow, OpensFromTheMenuAndClosingOnlyHidesIt) {
  MakeShellWith({false, "http://127.0.0.1:9/hook", ""});
  TTlsTestServer endpoint(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  StartForm(endpoint.Url());
  // Nothing is made before it is asked for: the form hands over no rows.
  EXPECT_EQ(shell_->NotificationRows(), nullptr);
  EXPECT_FALSE(queue_->WantsRecordLines());
  ASSERT_EQ(Post(port_, "txn_id=BEFORE"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return LogText().contains("VERIFIED"); }));

  OpenFromMenu();
  ASSERT_NE(Window(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  EXPECT_EQ(Window()->windowTitle(), QString::fromUtf16(u"Monitor \u2014 Notifications"));
  EXPECT_FALSE(Window()->isModal());
  EXPECT_EQ(Window()->Header().Port, port_);
  EXPECT_EQ(Window()->Header().Endpoint, "https://localhost/cgi-bin/webscr");
  EXPECT_EQ(Window()->Header().ForwardTo, "http://127.0.0.1:9/hook");
  EXPECT_TRUE(Window()->HeaderLine()->text().contains(QString::number(port_)));
  EXPECT_EQ(Rows().Size(), 0U);  // from the opening on, without a record file

  ASSERT_EQ(Post(port_, "txn_id=AFTER"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 1; }));
  EXPECT_EQ(Cell(0, TColumn::TxnId), "AFTER");
  EXPECT_EQ(Cell(0, TColumn::Validation), "VERIFIED");

  TNotificationsWindow* first = Window();
  Window()->close();
  ASSERT_TRUE(PumpUntil([&] { return !first->isVisible(); }));
  EXPECT_FALSE(shell_->IsClosing());
  EXPECT_TRUE(shell_->Window()->isVisible());
  // Hidden, it still gets the rows.
  ASSERT_EQ(Post(port_, "txn_id=HIDDEN"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 2; }));
  OpenFromMenu();
  EXPECT_EQ(Window(), first);
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_EQ(Window()->Table()->model()->rowCount(), 2);
  // The log is as it always is: two blocks and a third, five lines each.
  EXPECT_EQ(LogText().count(QStringLiteral("Notification:")), 3);
}

// Rows from a real form: the failed validation's row is there while its box
// is still open, the selection stays on its row as rows come, and a resend
// is marked.
TEST_F(NotificationsWindow, LiveRowsShowAFailureWhileItsBoxIsOpenAndKeepTheSelection) {
  MakeShellWith({true, "", ""});
  TTlsTestServer endpoint(TTestPki::Shared().Good(),
                          std::vector<TServerScript>{TServerScript::Replying(kVerifiedReply),
                                                     TServerScript::Replying(k500),
                                                     TServerScript::Replying(kVerifiedReply)});
  StartForm(endpoint.Url());
  ASSERT_NE(Window(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  EXPECT_TRUE(queue_->WantsRecordLines());

  ASSERT_EQ(Post(port_, "txn_id=A1&payment_status=Completed&mc_gross=5.00&mc_currency=EUR"),
            testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 1; }));
  Window()->Table()->selectRow(0);
  const std::uint64_t selectedId = Rows().Row(0).Id;

  std::atomic<bool> replied{false};
  Spawn([&] {
    (void)Post(port_, "txn_id=B2");
    replied = true;
  });
  ASSERT_TRUE(RunScript([&] {
    QMessageBox* box = TopBox();
    if (!box || Rows().Size() < 2) return false;
    // The box is open and its sender waits; the row already says why.
    EXPECT_FALSE(replied.load());
    EXPECT_EQ(Cell(1, TColumn::TxnId), "B2");
    EXPECT_EQ(Cell(1, TColumn::Validation), "Failed: HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(Rows().Row(1).ValidationText, "Error encountered during POST: HTTP/1.1 500 Internal Server Error");
    box->buttons().front()->click();
    return true;
  }));
  ASSERT_TRUE(PumpUntil([&] { return replied.load(); }));

  // The same notification again: a resend of the first.
  ASSERT_EQ(Post(port_, "txn_id=A1&payment_status=Completed&mc_gross=5.00&mc_currency=EUR"),
            testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 3; }));
  EXPECT_EQ(Rows().Row(2).ResendOf, Rows().Row(0).Received);
  EXPECT_NE(Cell(0, TColumn::Amount).find("5.00"), std::string::npos) << Cell(0, TColumn::Amount);
  EXPECT_EQ(Cell(2, TColumn::Amount), Cell(0, TColumn::Amount));

  const QModelIndexList selected = Window()->Table()->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(Rows().Row(Window()->SelectedSourceRows().front()).Id, selectedId);
  EXPECT_TRUE(Window()->Detail()->toPlainText().contains("txn_id=A1"));
}

// --notifications with --record: the rows of what the file held at start,
// read back from it (a postback's line attached to its row), then the new
// ones; each seeded row knows where its line is.
TEST_F(NotificationsWindow, AtStartSeededFromTheRecordFileThenLive) {
  const std::string file = dir_.File("records.jsonl");
  const std::string a = RecordLine("txn_id=OLD1", "VERIFIED");
  const std::string b = RecordLine("txn_id=OLD2", std::nullopt);
  {
    std::ofstream out(file, std::ios::binary);
    out << a << "not a record\n" << b;
    // OLD2's postback (OLD1 has the same time; the txn_id tells them apart).
    records::TPostbackFields p;
    p.Received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'567'703'000));
    p.Peer = "127.0.0.1:41000";
    p.Target = "/cgi-bin/webscr";
    p.Body = "cmd=_notify-validate&txn_id=OLD2";
    p.Of = records::TPostbackOf{"2025-12-24T09:15:02.123Z", std::nullopt, std::string("OLD2")};
    p.Exact = true;
    p.Answer = "VERIFIED";
    out << records::MakePostbackRecord(p).Line;
  }
  MakeShellWith({true, "", file});
  // Seeded before the listener starts.
  ASSERT_NE(shell_->NotificationRows(), nullptr);
  ASSERT_EQ(Rows().Size(), 2U);
  TTlsTestServer endpoint(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  StartForm(endpoint.Url(), file);
  ASSERT_NE(Window(), nullptr);
  EXPECT_EQ(Window()->Header().RecordFile, file);
  EXPECT_EQ(Cell(0, TColumn::TxnId), "OLD1");
  EXPECT_EQ(Cell(1, TColumn::TxnId), "OLD2");
  EXPECT_EQ(Rows().Row(1).Verdict, notifications::TVerdict::Failed);
  EXPECT_EQ(Cell(1, TColumn::Postback), "exact, VERIFIED");
  EXPECT_EQ(Cell(0, TColumn::Postback), "");
  EXPECT_FALSE(Window()->Table()->isColumnHidden(static_cast<int>(TColumn::Postback)));
  ASSERT_TRUE(Rows().Row(0).FileOffset);
  EXPECT_EQ(*Rows().Row(0).FileOffset, 0U);
  ASSERT_TRUE(Rows().Row(1).FileOffset);
  EXPECT_EQ(*Rows().Row(1).FileOffset, a.size() + std::string("not a record\n").size());
  EXPECT_EQ(*Rows().LineOf(1) + "\n", b);

  ASSERT_EQ(Post(port_, "txn_id=NEW"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 3; }));
  EXPECT_EQ(Cell(2, TColumn::TxnId), "NEW");
  EXPECT_EQ(Cell(2, TColumn::Validation), "VERIFIED");
  // The file has the new record too, once: the row is not seeded twice.
  EXPECT_EQ(Rows().Size(), 3U);
}

// Opened from the menu later in a run with --record: the rows of what the
// file holds by then (this run's records too), then the new ones, none
// twice.
TEST_F(NotificationsWindow, FromTheMenuSeededWithWhatTheFileHoldsByThen) {
  const std::string file = dir_.File("records.jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    out << RecordLine("txn_id=OLD", "VERIFIED");
  }
  MakeShellWith({false, "", file});
  TTlsTestServer endpoint(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  StartForm(endpoint.Url(), file);
  ASSERT_EQ(Post(port_, "txn_id=EARLIER"), testsupport::kStandardReply);
  EXPECT_EQ(shell_->NotificationRows(), nullptr);
  OpenFromMenu();
  ASSERT_EQ(Rows().Size(), 2U);
  EXPECT_EQ(Cell(0, TColumn::TxnId), "OLD");
  EXPECT_EQ(Cell(1, TColumn::TxnId), "EARLIER");
  ASSERT_EQ(Post(port_, "txn_id=LATER"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 3; }));
  EXPECT_EQ(Cell(2, TColumn::TxnId), "LATER");
  app::test::Settle(100);
  EXPECT_EQ(Rows().Size(), 3U);
}

// Replay to… this Merrowin's own port: the replayed notification comes back
// as a new row of its own, with its validation.
TEST_F(NotificationsWindow, ReplayToOwnPortArrivesAsANewRow) {
  MakeShellWith({true, "", ""});
  TTlsTestServer endpoint(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  StartForm(endpoint.Url());
  ASSERT_EQ(Post(port_, "txn_id=AGAIN"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 1; }));
  Window()->Table()->selectRow(0);
  ASSERT_EQ(Window()->ReplayTargets().front(), QStringLiteral("http://127.0.0.1:") + QString::number(port_));
  ASSERT_TRUE(Window()->ReplaySelectedTo(Window()->ReplayTargets().front()));
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 2 && Window()->ReplaysInFlight() == 0; }));
  EXPECT_EQ(Cell(1, TColumn::TxnId), "AGAIN");
  EXPECT_EQ(Cell(1, TColumn::Validation), "VERIFIED");
  EXPECT_EQ(Rows().Row(1).ResendOf, Rows().Row(0).Received);
}

// With --forward-to and --postback, a merchant's handler on loopback that
// posts back before it answers: each row gets its postback's verdict live,
// through the shell's queue and without a record file — a clean postback
// exact and VERIFIED, a re-encoded "+" INVALID with its difference named in
// the detail pane — while the log has its postback lines as before.
TEST_F(NotificationsWindow, LiveRowsGetTheirPostbacksVerdict) {
  MakeShellWith({true, "", ""});
  TTlsTestServer endpoint(TTestPki::Shared().Good(), TServerScript::Replying(kVerifiedReply));
  std::atomic<std::uint16_t> postbackPort{0};
  testsupport::THandlerScript script;
  script.BeforeReply = [&postbackPort](const std::string& request) {
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    // The classic mistake, for the one that asks for it: a "+" decoded to a
    // blank and re-encoded as %20.
    if (body.find("MANGLED") != std::string::npos) {
      for (std::size_t at = body.find('+'); at != std::string::npos; at = body.find('+', at))
        body.replace(at, 1, "%20");
    }
    (void)listener::test::Exchange(postbackPort.load(),
                                   testsupport::FormPost("cmd=_notify-validate&" + body, "/cgi-bin/webscr"),
                                   Margin(10s));
  };
  testsupport::THttpTestServer handler(script);
  StartForm(endpoint.Url(), "", [&handler](TForm1Settings& s) {
    s.ForwardTo = handler.Url();
    s.PostbackUrl = "http://127.0.0.1:0/cgi-bin/webscr";
  });
  postbackPort.store(postback::ParseEndpointUrl(form_->Postback()->Url())->Port);
  ASSERT_NE(Window(), nullptr);
  constexpr int kPostback = static_cast<int>(TColumn::Postback);
  EXPECT_TRUE(Window()->Table()->isColumnHidden(kPostback));

  ASSERT_EQ(Post(port_, "txn_id=CLEAN&payment_status=Completed"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 1 && Rows().Row(0).PostbackCount == 1; }));
  EXPECT_EQ(Cell(0, TColumn::Postback), "exact, VERIFIED");
  EXPECT_FALSE(Window()->Table()->isColumnHidden(kPostback));

  ASSERT_EQ(Post(port_, "txn_id=MANGLED&payment_status=Completed&memo=a+b"), testsupport::kStandardReply);
  ASSERT_TRUE(PumpUntil([&] { return Rows().Size() == 2 && Rows().Row(1).PostbackCount == 1; }));
  EXPECT_EQ(Cell(1, TColumn::Postback), "1 difference, INVALID");
  EXPECT_EQ(Cell(1, TColumn::Validation), "VERIFIED");  // the service's own answer, unchanged
  const QAbstractItemModel* shown = Window()->Table()->model();
  EXPECT_EQ(shown->data(shown->index(1, kPostback)).toString(), "1 difference, INVALID");
  Window()->Table()->selectRow(1);
  const QString detail = Window()->Detail()->toPlainText();
  EXPECT_TRUE(detail.contains(R"(- memo: "+" came back as "%20" at byte )")) << detail.toStdString();
  EXPECT_TRUE(detail.contains(": 1 difference, INVALID\n")) << detail.toStdString();
  EXPECT_EQ(Rows().UnmatchedPostbacks(), 0U);
  // The log as it always is, with the postback's own line.
  EXPECT_TRUE(LogText().contains("Postback for txn_id CLEAN: exact, answered VERIFIED"));
  EXPECT_TRUE(LogText().contains("Postback for txn_id MANGLED: 1 difference, answered INVALID: memo: "));
}

}  // namespace
}  // namespace merrowin::test
