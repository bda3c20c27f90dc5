// Replay to… into a second Merrowin, the real binary in console mode with a
// record file: it takes the recorded request as a new notification whose
// record holds the same body byte for byte, and its reply comes into the
// detail pane of the row that was replayed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RecordLines.h"
#include "Slack.h"
#include "notifications/NotificationsWindow.h"
#include "support/ChildProcess.h"

namespace merrowin::notifications::test {
namespace {

using namespace std::chrono_literals;

TEST(ReplayIntoMerrowin, TheSecondRunRecordsTheSameBytes) {
  const auto file =
      std::filesystem::temp_directory_path() / ("merrowin-replay-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(file);
  // Nothing listens on port 1: the validation fails at once, and the sender
  // still gets its reply.
  testsupport::ChildProcess second(MERROWIN_BINARY, {"--console", "--port", "0", "--endpoint",
                                                     "https://127.0.0.1:1/cgi-bin/webscr", "--record", file.string()});
  const auto port = second.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << second.Stderr();

  TNotificationModel model;
  TNotificationsWindow window("Monitor", model);
  window.SetHeader({static_cast<std::uint16_t>(*port), "", "", ""});
  window.show();
  TLineShape s;
  s.Body = "txn_id=RP1&payer_email=a%2Bb%40example.com&memo=Ren%E9e+%26+co&raw=\x01\x7F\xFF";
  ASSERT_TRUE(model.AddRecordLine(MakeLine(s)));
  window.Table()->selectRow(0);
  // The first offer is this Merrowin's own port.
  ASSERT_TRUE(window.ReplaySelectedTo(window.ReplayTargets().front()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Detail()->toPlainText().contains("HTTP/1.1 200 OK"); },
                              static_cast<int>(Margin(10s).count())))
      << window.Detail()->toPlainText().toStdString();

  // The second run's record, read back as a row: the same body.
  std::string line;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::ifstream in(file, std::ios::binary);
        return static_cast<bool>(std::getline(in, line));
      },
      static_cast<int>(Margin(10s).count())));
  ASSERT_TRUE(model.AddRecordLine(line + "\n"));
  const auto first = DetailFromRecordLine(*model.LineOf(0));
  const auto replayed = DetailFromRecordLine(*model.LineOf(1));
  ASSERT_TRUE(first && replayed);
  EXPECT_EQ(replayed->Body, s.Body);
  EXPECT_EQ(replayed->Body, first->Body);
  EXPECT_EQ(replayed->Target, "/ipn");
  EXPECT_EQ(replayed->ContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(model.Row(1).TxnId, "RP1");
  EXPECT_EQ(model.Row(1).Verdict, TVerdict::Failed);

  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(Margin(10s)), 0);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace merrowin::notifications::test
