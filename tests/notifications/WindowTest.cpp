// The notifications window under the offscreen platform: opening, live rows
// (selection kept, the view followed only at the bottom), the filter, the
// sort, the detail pane and each action, the replay on real loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QFileDialog>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RecordLines.h"
#include "Slack.h"
#include "notifications/CurlCommand.h"
#include "notifications/NotificationsWindow.h"
#include "relay/ReplayRecords.h"
#include "support/HttpTestServer.h"

namespace merrowin::notifications::test {
namespace {

// Drives a real window over a real model and reads back what a user would see. Record lines go
// into the model; the checks then look at the table's own model, the detail and hex panes, the
// clipboard, an exported file or the request a local server got. Because replays and dialogs need
// a running event loop, waits go through this function, which processes events until the condition
// holds or the time, multiplied by kSanitizerSlack, is up. The fixture below shares one model and
// one window within a test; tests that need another bound or seeded rows make their own.
bool PumpUntil(const std::function<bool()>& pred, int ms = 10000) {
  return QTest::qWaitFor(pred, ms * kSanitizerSlack);
}

// Runs `step` on the loop until it returns true (a modal dialog's nested
// loop too); false when it never did.
bool WhileModal(const std::function<bool()>& step, const std::function<void()>& open) {
  bool done = false;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // The timer keeps firing after success, so done stops the step from acting on a dialog a
    // second time.
    if (!done && step()) done = true;
  });
  // Must run before open(), which does not return while a modal dialog is up; from then on the
  // timer is what gets the step called inside the dialog's own loop.
  timer.start();
  open();
  (void)PumpUntil([&] { return done; });
  return done;
}

// A loopback port bound but never listening: connecting to it is refused.
struct TBoundPort {
  int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int Port = 0;
  TBoundPort() {
    // The braces leave sin_port at 0, which asks the system for a free port; getsockname then
    // tells which one it gave. As listen is never called a connection is refused, while the bind
    // keeps others off the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&a), n),
              0);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    EXPECT_EQ(::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &n),
              0);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    Port = ntohs(a.sin_port);
  }
  ~TBoundPort() { ::close(Fd); }
  // The destructor closes Fd, so a copy would close the same descriptor twice.
  TBoundPort(const TBoundPort&) = delete;
  TBoundPort& operator=(const TBoundPort&) = delete;
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<TNotificationsWindow>("Monitor", model_);
    // The port and the forward URL given here are also what ReplayTargets offers, so tests that
    // check replay or curl URLs depend on these values.
    window_->SetHeader(
        {8082, "https://ipnpb.sandbox.paypal.com/cgi-bin/webscr", "http://127.0.0.1:9000/hook", "/var/tmp/ipn.jsonl"});
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // Waits for running replays to end before the window goes, processing events meanwhile. A wait
  // that runs out of time does not stop the teardown.
  void TearDown() override {
    (void)PumpUntil([&] { return window_->ReplaysInFlight() == 0; });
    window_.reset();
  }

  // Replaces the body of the given shape but keeps its answer, error and forward. The time moves
  // on by 10 ms for each row already in the model, so the third row is 20 ms after the first and
  // received differs between rows. The returned line ends in its line feed, as an export writes
  // it.
  std::string AddTxn(const std::string& id, TLineShape s = {}) {
    s.Body = "txn_id=" + id + "&mc_gross=1.00&txn_type=cart";
    s.At += std::chrono::milliseconds(model_.rowCount() * 10);
    std::string line = MakeLine(s);
    EXPECT_TRUE(model_.AddRecordLine(line));
    return line;
  }
  // Hands the lines over as one batch, then processes events so that the table has taken in the
  // rows before the caller reads the scroll bar. The rows share one received time and differ by
  // txn_id.
  void AddMany(int n, const std::string& prefix) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      TLineShape s;
      s.Body = "txn_id=" + prefix + std::to_string(i);
      lines.push_back(MakeLine(s));
    }
    std::vector<TRecordLine> run;
    for (const std::string& l : lines) run.push_back({l, std::nullopt});
    model_.AddRecordLines(run);
    QApplication::processEvents();
  }
  // The row counts in the table's own order, after filter and sort, not in the model's.
  // ClearAndSelect with Rows makes it the current row and the sole selection.
  void SelectRow(int viewRow) {
    QTableView* t = window_->Table();
    t->selectionModel()->setCurrentIndex(t->model()->index(viewRow, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  // Goes back from the selection to the model's rows; the text is empty unless exactly one row is
  // selected.
  QString SelectedTxn() const {
    const auto rows = window_->SelectedSourceRows();
    return rows.size() == 1 ? QString::fromStdString(model_.Row(rows.front()).TxnId) : QString();
  }

  // Declared before window_, so the model outlives the window that is made over it.
  TNotificationModel model_;
  std::unique_ptr<TNotificationsWindow> window_;
};

TEST_F(Window, OpensNonModalWithTitleAndHeader) {
  EXPECT_EQ(window_->windowTitle(), QString::fromUtf16(u"Monitor \u2014 Notifications"));
  EXPECT_TRUE(window_->isWindow());
  EXPECT_FALSE(window_->isModal());
  const QString header = window_->HeaderLine()->text();
  for (const char* part : {"Port: 8082", "Endpoint: https://ipnpb.sandbox.paypal.com/cgi-bin/webscr",
                           "Forward to: http://127.0.0.1:9000/hook", "Record file: /var/tmp/ipn.jsonl"})
    EXPECT_TRUE(header.contains(QString::fromLatin1(part))) << part << " in " << header.toStdString();
  // The window's own port comes first, then the forward URL; both the replay dialog and the curl
  // command build on this order.
  EXPECT_EQ(window_->ReplayTargets(), (QStringList{"http://127.0.0.1:8082", "http://127.0.0.1:9000/hook"}));
  // With an empty header the port falls back to 82, and the missing forward URL shows as a dash
  // and adds no target.
  window_->SetHeader({});
  EXPECT_TRUE(window_->HeaderLine()->text().contains(QString::fromUtf16(u"Forward to: \u2014")));
  EXPECT_EQ(window_->ReplayTargets(), (QStringList{"http://127.0.0.1:82"}));
  // Closing hides it; the rows stay for the next opening.
  AddTxn("KEEP");
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  window_->show();
  EXPECT_EQ(window_->Table()->model()->rowCount(), 1);
}

TEST_F(Window, LiveRowsKeepSelectionAndViewUnlessAtBottom) {
  // Enough rows to overflow the table, without which there would be no scroll range and the checks
  // below would prove nothing.
  AddMany(300, "A");
  QScrollBar* bar = window_->Table()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // Scrolled up with a row selected: neither moves.
  bar->setValue(20);
  SelectRow(25);
  ASSERT_EQ(SelectedTxn(), "A25");
  // Read after the selection, since making a row current can itself scroll the table.
  const int before = bar->value();
  AddMany(50, "B");
  EXPECT_EQ(bar->value(), before);
  EXPECT_EQ(SelectedTxn(), "A25");
  // At the bottom the view follows the new rows; the selection stays.
  window_->Table()->scrollToBottom();
  QApplication::processEvents();
  ASSERT_EQ(bar->value(), bar->maximum());
  const int oldMax = bar->maximum();
  AddMany(20, "C");
  // The range must have grown first: a bar at its maximum means the view followed only if that
  // maximum is a new one.
  EXPECT_GT(bar->maximum(), oldMax);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(SelectedTxn(), "A25");
  const QModelIndex last = window_->Table()->model()->index(window_->Table()->model()->rowCount() - 1, 0);
  EXPECT_TRUE(window_->Table()->viewport()->rect().intersects(window_->Table()->visualRect(last)));
}

TEST(WindowAtTheBound, OldestRowsGoWithoutMovingTheView) {
  // The bound of 200 rows is small enough to be passed with a few batches.
  TNotificationModel model(nullptr, 200);
  TNotificationsWindow window("Monitor", model);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const auto add = [&](int from, int n) {
    std::vector<std::string> lines;
    for (int i = from; i < from + n; ++i) {
      TLineShape s;
      s.Body = "txn_id=N" + std::to_string(i);
      lines.push_back(MakeLine(s));
    }
    std::vector<TRecordLine> run;
    for (const std::string& l : lines) run.push_back({l, std::nullopt});
    model.AddRecordLines(run);
    QApplication::processEvents();
  };
  // rowAt(0) is the row under the top pixel of the viewport, so this tells what the user sees
  // first, whatever its row number.
  const auto topTxn = [&] {
    QTableView* t = window.Table();
    return t->model()->data(t->model()->index(t->rowAt(0), static_cast<int>(TColumn::TxnId))).toString();
  };
  add(0, 200);
  QTableView* t = window.Table();
  t->scrollTo(t->model()->index(100, 0), QAbstractItemView::PositionAtTop);
  QApplication::processEvents();
  ASSERT_EQ(topTxn(), "N100");
  // Two below the top row, which is N102 and already in view; the check after it makes sure that
  // selecting did not scroll.
  t->selectionModel()->setCurrentIndex(t->model()->index(t->rowAt(0) + 2, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_EQ(topTxn(), "N100");
  add(200, 30);  // N0 to N29 go
  // 230 rows were added in all and 200 are kept, N30 to N229. N100 moved from row 100 to row 70,
  // so the scroll position has to move with it for the view to stand still.
  EXPECT_EQ(model.Size(), 200U);
  EXPECT_EQ(topTxn(), "N100");
  ASSERT_EQ(window.SelectedSourceRows().size(), 1U);
  EXPECT_EQ(model.Row(window.SelectedSourceRows().front()).TxnId, "N102");
  // The top row itself goes: the view shows the oldest left.
  add(230, 150);
  // Now 380 rows were added and N180 to N379 are left. N100 is among those gone, so there is no
  // place to hold on to.
  EXPECT_EQ(topTxn(), "N180");
}

TEST_F(Window, FilterBoxQuickFiltersAndSort) {
  TLineShape invalid;
  invalid.Answer = "INVALID";
  TLineShape failed;
  // The shape starts out as VERIFIED, so the answer is taken away before the error is set.
  failed.Answer.reset();
  failed.Error = "Read timed out.";
  AddTxn("V1");
  AddTxn("I1", invalid);
  AddTxn("F1", failed);
  QAbstractItemModel* shown = window_->Table()->model();
  // Typed in lower case, the text still finds I1: the filter ignores case and searches the body,
  // where txn_id=I1 stands.
  QTest::keyClicks(window_->FilterEdit(), "txn_id=i");
  EXPECT_EQ(shown->rowCount(), 1);
  window_->FilterEdit()->clear();
  EXPECT_EQ(shown->rowCount(), 3);
  window_->QuickFilterBox(QuickFailedValidations)->setChecked(true);
  ASSERT_EQ(shown->rowCount(), 1);
  EXPECT_EQ(shown->data(shown->index(0, static_cast<int>(TColumn::Validation))).toString(), "Failed: Read timed out.");
  // Two boxes checked together widen the choice: a row is shown if it meets either, here F1 and
  // I1.
  window_->QuickFilterBox(QuickInvalid)->setChecked(true);
  EXPECT_EQ(shown->rowCount(), 2);
  window_->QuickFilterBox(QuickFailedValidations)->setChecked(false);
  window_->QuickFilterBox(QuickInvalid)->setChecked(false);
  // A click on the header sorts.
  QHeaderView* header = window_->Table()->horizontalHeader();
  // Five pixels inside the section, so that the click lands on the title and not on the border
  // between two columns.
  const int x = header->sectionViewportPosition(static_cast<int>(TColumn::TxnId)) + 5;
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
  EXPECT_EQ(header->sortIndicatorSection(), static_cast<int>(TColumn::TxnId));
  QStringList ids;
  for (int r = 0; r < shown->rowCount(); ++r)
    ids << shown->data(shown->index(r, static_cast<int>(TColumn::TxnId))).toString();
  // The rows came in as V1, I1, F1, the exact reverse, so an unsorted table cannot pass.
  EXPECT_EQ(ids, (QStringList{"F1", "I1", "V1"}));
}

TEST_F(Window, DetailShowsEveryPartOfTheSelectedRow) {
  TLineShape s;
  s.Answer = "INVALID";
  s.Forward = Answered("HTTP/1.1 502 Bad Gateway");
  s.Body = "payment_date=09%3A15%3A02+Dec+24&first_name=Ren%E9e&memo=a\r\nb\x01";
  // The call below records the default T1 notification in this index and throws its line away; the
  // row under test can then be a resend of something the window does not hold.
  records::TResendIndex index;
  (void)MakeLine(TLineShape{}, &index);
  AddTxn("X");
  // These are the txn_id, txn_type and payment_status of the default body, which make this line a
  // resend of the one put into the index above.
  s.Body = "txn_id=T1&txn_type=web_accept&payment_status=Completed&" + s.Body;
  ASSERT_TRUE(model_.AddRecordLine(MakeLine(s, &index)));
  EXPECT_EQ(window_->Detail()->toPlainText(), "");
  SelectRow(1);
  const QString d = window_->Detail()->toPlainText();
  const std::string shown = d.toStdString();
  // Each part is searched for on its own, so the order of the sections is not checked. The
  // answer's time is derived: received at 02.123 plus the 21 ms of the validation gives 02.144.
  for (const char* part : {
           "== Request ==\nPOST /ipn HTTP/1.1\nHost: 127.0.0.1:82\nContent-Type: application/x-www-form-urlencoded\n",
           "memo=a\nb\u2401",  // the log's mapping: CR LF a break, a control as its picture
           "Charset: windows-1252 (none declared: the service's default)",
           "first_name = Ren\u00E9e",
           "payment_date = 09:15:02 Dec 24",
           "\"%2B\"",  // the "+" hint
           "Sent: txn_id=T1",
           "&cmd=_notify-validate",
           "Answer: INVALID at 2025-12-24T09:15:02.144Z (after 21 ms)",
           "status: 502",
           "url: http://127.0.0.1:9000/hook",
           "Resend of the notification received 2025-12-24T09:15:02.123Z",
           "== Postback ==\nNone recorded",
       })
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n---\n" << shown;
  // The first eight bytes are the text txn_id=T.
  EXPECT_TRUE(window_->Hex()->toPlainText().startsWith("00000000  74 78 6e 5f 69 64 3d 54"));
  // The hex pane keeps the CR, LF and control byte that the text pane replaced.
  EXPECT_TRUE(window_->Hex()->toPlainText().contains("0d 0a 62 01"));
}

TEST_F(Window, DroppedLineShowsTheMark) {
  TLineShape s;
  s.Body = "txn_id=BIG&pad=" + std::string(kMaxKeptLineBytes, 'p');
  // The line is added without a file offset, so once its text is dropped there is nowhere to read
  // it back from and the pane can give just the mark.
  ASSERT_TRUE(model_.AddRecordLine(MakeLine(s)));
  SelectRow(0);
  EXPECT_TRUE(window_->Detail()->toPlainText().contains("above the window's bound"));
  EXPECT_TRUE(window_->Table()->model()->data(window_->Table()->model()->index(0, 3)).toString() == "BIG");
}

TEST_F(Window, CopyBodyPutsTheExactBytes) {
  std::string body = "txn_id=Z&raw=";
  // With all 256 byte values the body holds NUL, controls and sequences that are not valid UTF-8,
  // so a detour through text would change it.
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
  TLineShape s;
  s.Body = body;
  ASSERT_TRUE(model_.AddRecordLine(MakeLine(s)));
  SelectRow(0);
  // The keys are sent to the table, so it takes the focus first, as in real use.
  window_->Table()->setFocus();
  QTest::keyClick(window_->Table(), Qt::Key_B, Qt::ControlModifier);  // the action's keys
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  // data() gives the stored bytes of a format without decoding them, which text() would do.
  EXPECT_EQ(mime->data("application/octet-stream").toStdString(), body);
  EXPECT_EQ(mime->data("text/plain").toStdString(), body);
}

TEST_F(Window, CopyAsCurlGivesTheCommandForEachSelectedRow) {
  const std::string a = AddTxn("A");
  AddTxn("B");
  window_->Table()->selectAll();
  window_->CopyCurlAction()->trigger();
  const QString text = QGuiApplication::clipboard()->text();
  const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  TCurlRequest expected;
  // The first replay target, this window's own port, followed by the target of the recorded
  // request.
  expected.Url = "http://127.0.0.1:8082/ipn";
  expected.ContentType = "application/x-www-form-urlencoded";
  expected.Body = "txn_id=A&mc_gross=1.00&txn_type=cart";
  EXPECT_EQ(lines[0].toStdString(), CurlCommand(expected));
  // A URL with its own target keeps it.
  EXPECT_NE(window_->CurlFor(0, "http://127.0.0.1:1/other")->find("'http://127.0.0.1:1/other'"), std::string::npos);
  // A scheme other than the supported ones gives no command at all.
  EXPECT_FALSE(window_->CurlFor(0, "ftp://x"));
}

TEST_F(Window, ExportWritesTheSelectedLines) {
  const std::string a = AddTxn("A");
  AddTxn("B");
  const std::string c = AddTxn("C");
  QTableView* t = window_->Table();
  SelectRow(0);
  // Select without Clear adds the third row to the first and leaves B out, so the export has to
  // cope with a gap.
  t->selectionModel()->select(t->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  const auto path =
      std::filesystem::temp_directory_path() / ("merrowin-export-" + std::to_string(::getpid()) + ".jsonl");
  // Through the action and its file dialog.
  const bool answered = WhileModal(
      [&] {
        // Null until the file dialog is up; false then makes the timer try again.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return false;
        dialog->selectFile(QString::fromStdString(path.string()));
        // Queued, so the dialog closes on a later turn of the loop, after this step has returned.
        // The call goes by name because accept is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        return true;
      },
      [&] { window_->ExportAction()->trigger(); });
  ASSERT_TRUE(answered);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The lines come out byte for byte in row order, with one line feed each and nothing between
  // them.
  EXPECT_EQ(text.str(), a + c);
  std::filesystem::remove(path);
  EXPECT_FALSE(window_->ExportSelected("/nonexistent-dir/x.jsonl"));
}

TEST_F(Window, ReplaySendsTheRecordedRequestOnAWorker) {
  testsupport::THttpTestServer server(
      {testsupport::THandlerScript::TMode::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const std::string line = AddTxn("R");
  SelectRow(0);
  // Through the action and its dialog, typing a URL of the test's own.
  const QString url = QString::fromStdString(server.Url(""));
  const bool answered = WhileModal(
      [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog) return false;
        // Checked while the dialog is open, before the URL is typed over the offered ones.
        EXPECT_EQ(dialog->comboBoxItems(), window_->ReplayTargets());
        dialog->setTextValue(url);
        dialog->accept();
        return true;
      },
      [&] { window_->ReplayAction()->trigger(); });
  ASSERT_TRUE(answered);
  ASSERT_TRUE(server.WaitForRequests(1));
  // The expected request is built from the same record line with the relay's own functions, so the
  // comparison covers the whole request as sent and not just its body.
  const auto read = records::ParseRecordLines(line, relay::ReplayWants());
  ASSERT_EQ(read.Records.size(), 1U);
  const auto record = relay::ReplayRecordOf(read.Records.front());
  ASSERT_TRUE(record);
  EXPECT_EQ(server.Requests().front(), relay::BuildReplayRequest(*record, *relay::ParseRelayUrl(url.toStdString())));
  // The server having the request does not mean the window knows the outcome yet; the loop has to
  // run until it reaches the pane.
  ASSERT_TRUE(PumpUntil([&] { return window_->Detail()->toPlainText().contains("== Replays =="); }));
  // The match ends at the opening bracket and leaves open what follows.
  EXPECT_TRUE(window_->Detail()->toPlainText().contains(" to " + url + ": HTTP/1.1 200 OK ("));
}

// Without postbacks the column stays out of the way; a postback that
// matched no notification is no row's but is counted in the header line;
// the first one attached to a row shows the column for good, with the
// verdict by word, icon and colour, every difference in the detail pane of
// the selected row (refreshed as it comes), the selection kept; every
// column fits its title.
TEST_F(Window, PostbackColumnShowsOnceARowHasOne) {
  constexpr int kPostback = static_cast<int>(TColumn::Postback);
  AddTxn("P1");
  AddTxn("P0");
  EXPECT_TRUE(window_->Table()->isColumnHidden(kPostback));
  EXPECT_FALSE(window_->HeaderLine()->text().contains("Postbacks"));
  // This postback names no received, so it cannot belong to P1 or P0 and must not bring up the
  // column.
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor{})));
  QApplication::processEvents();
  EXPECT_TRUE(window_->Table()->isColumnHidden(kPostback));
  EXPECT_TRUE(window_->HeaderLine()->text().endsWith("    Postbacks matching no notification: 1"))
      << window_->HeaderLine()->text().toStdString();
  SelectRow(0);
  ASSERT_EQ(SelectedTxn(), "P1");
  EXPECT_TRUE(window_->Detail()->toPlainText().contains("== Postback ==\nNone recorded"));
  const std::string differences[] = {
      R"(payment_date: "+" came back as "%20" at byte 9 (a "+" decoded to a blank and re-encoded))", "memo: dropped"};
  // The time is taken from the row itself, because a postback finds its notification by that text
  // together with the txn_id.
  ASSERT_TRUE(model_.AddRecordLine(
      MakePostbackLine(TPostbackFor::Of(model_.Row(0).Received, "P1").Differing({differences[0], differences[1]}))));
  QApplication::processEvents();
  EXPECT_FALSE(window_->Table()->isColumnHidden(kPostback));
  const QAbstractItemModel* shown = window_->Table()->model();
  // A plain index, not a persistent one. It stays usable below because no row is added or removed
  // until P2, after its last use.
  const QModelIndex cell = shown->index(0, kPostback);
  EXPECT_EQ(shown->data(cell).toString(), "2 differences, INVALID");
  EXPECT_FALSE(shown->data(cell, Qt::DecorationRole).value<QIcon>().isNull());
  // The row's own validation was VERIFIED: another icon and colour.
  const QModelIndex validation = shown->index(0, static_cast<int>(TColumn::Validation));
  // Icons cannot be compared directly; equal cache keys mean that both cells got the same icon.
  const auto iconKey = [&](const QModelIndex& i) {
    return shown->data(i, Qt::DecorationRole).value<QIcon>().cacheKey();
  };
  const auto colour = [&](const QModelIndex& i) {
    return shown->data(i, Qt::ForegroundRole).value<QBrush>().color().rgb();
  };
  EXPECT_NE(iconKey(cell), iconKey(validation));
  EXPECT_NE(colour(cell), colour(validation));
  EXPECT_TRUE(shown->data(cell, Qt::ToolTipRole).toString().contains("memo: dropped"));
  EXPECT_EQ(SelectedTxn(), "P1");
  const std::string detail = window_->Detail()->toPlainText().toStdString();
  for (const std::string& part : {std::string("== Postback ==\nReceived 2025-12-24T09:16:40.000Z from 127.0.0.1:41000: "
                                              "2 differences, INVALID\n"),
                                  "- " + differences[0] + "\n", "- " + differences[1] + "\n"})
    EXPECT_NE(detail.find(part), std::string::npos) << part << "\n---\n" << detail;
  // Another one for the same notification: the last and the count.
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(model_.Row(0).Received, "P1"))));
  QApplication::processEvents();
  // The newer postback takes over the cell's words, icon and colour, while the detail pane still
  // lists the differences of the older one.
  EXPECT_EQ(shown->data(cell).toString(), "exact, VERIFIED (last of 2)");
  EXPECT_EQ(iconKey(cell), iconKey(validation));  // VERIFIED as the Validation column tells it
  EXPECT_EQ(colour(cell), colour(validation));
  EXPECT_TRUE(window_->Detail()->toPlainText().contains("2 postbacks; the last: exact, VERIFIED\n"));
  EXPECT_TRUE(window_->Detail()->toPlainText().contains("- memo: dropped\n"));
  // P0 has no postback, so its cell is empty even though the column is shown.
  EXPECT_EQ(shown->data(shown->index(1, kPostback)).toString(), "");
  AddTxn("P2");
  // A new row without a postback must not hide the column again.
  EXPECT_FALSE(window_->Table()->isColumnHidden(kPostback));
  const QFontMetrics titles(window_->Table()->horizontalHeader()->font());
  for (int c = 0; c < kColumnCount; ++c) {
    const QString title = model_.headerData(c, Qt::Horizontal).toString();
    // Measured in the header's own font, so a longer title or a larger font needs no change here.
    EXPECT_GT(window_->Table()->columnWidth(c), titles.horizontalAdvance(title)) << title.toStdString();
  }
}

// A window made over rows that already have postbacks (seeded from a record
// file) shows the column from the start.
TEST(WindowOverSeededRows, ShowsThePostbackColumnAtOnce) {
  TNotificationModel model;
  auto row = RowFromRecordLine(MakeLine(TLineShape{}), std::nullopt);
  ASSERT_TRUE(row);
  AttachPostback(*row, TRowPostback{"t", "p", true, "VERIFIED", {}});
  TSeededRows seeded;
  seeded.Rows.push_back(std::move(*row));
  seeded.UnmatchedPostbacks = 2;
  // The rows go in before the window exists, so it cannot learn of them by a change in the model
  // and has to look at the model when it is made.
  model.AddRows(std::move(seeded));
  TNotificationsWindow window("Monitor", model);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_FALSE(window.Table()->isColumnHidden(static_cast<int>(TColumn::Postback)));
  EXPECT_TRUE(window.HeaderLine()->text().endsWith("Postbacks matching no notification: 2"));
}

TEST_F(Window, ReplayFailuresAreShownOrRefused) {
  AddTxn("R");
  SelectRow(0);
  // An unsupported scheme is refused at once by the return value, and no replay is started.
  const auto bad = window_->ReplaySelectedTo("gopher://x");
  EXPECT_FALSE(bad);
  // A port nobody listens on: the failure comes into the detail.
  const TBoundPort notListening;
  const QString url = QStringLiteral("http://127.0.0.1:") + QString::number(notListening.Port);
  // Starting the replay succeeds although the connection will not; the refusal comes later and
  // shows just in the detail pane.
  ASSERT_TRUE(window_->ReplaySelectedTo(url));
  ASSERT_TRUE(PumpUntil([&] { return window_->Detail()->toPlainText().contains(" to " + url + ": failed: "); }));
}

}  // namespace
}  // namespace merrowin::notifications::test
