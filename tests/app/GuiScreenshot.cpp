// Renders the main window, as the program shows it after one notification,
// to a PNG under Qt's offscreen platform (QWidget::grab: the client area, no
// frame). With --box it also renders the error message box.
//
//   merrowin_gui_screenshot window.png [--box box.png]
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/GuiShell.h"
#include "app/HandOverQueue.h"
#include "app/MainWindow.h"

namespace {

using namespace merrowin::app;

// Saves what the widget shows; whether it worked.
bool SaveScreenshot(QWidget& widget, const char* path) {
  const QPixmap shot = widget.grab();
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(path), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* windowPath = nullptr;
  const char* boxPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--box") == 0 && i + 1 < argc)
      boxPath = argv[++i];
    else
      windowPath = argv[i];
  }
  if (!windowPath) {
    std::fprintf(stderr, "usage: %s window.png [--box box.png]\n", argc > 0 ? argv[0] : "screenshot");
    return 2;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  int qtArgc = 1;
  char name[] = "merrowin";
  char* qtArgv[] = {name, nullptr};
  TGuiShell shell(qtArgc, qtArgv, "Merrowin");
  THandOverQueue& queue = shell.Queue();
  shell.Start();

  const std::string notification =
      "mc_gross=19.95&protection_eligibility=Eligible&address_status=confirmed&payer_id="
      "LPLWNMTBWMFAY&payment_date=20%3A12%3A59+Jan+13%2C+2009+PST&payment_status=Completed&"
      "txn_id=61E67681CH3238416&receiver_email=seller%40example.com";
  for (const std::string& line : {std::string("Notification:"), notification, std::string("Answer:"),
                                  notification + "&cmd=_notify-validate", std::string("VERIFIED")})
    queue.AppendLogLine(line);
  shell.Show();
  if (!QTest::qWaitForWindowExposed(shell.Window())) std::fprintf(stderr, "window not exposed\n");
  QTest::qWait(100);  // the loop serves the queue and lays the log out

  bool ok = SaveScreenshot(*shell.Window(), windowPath);
  if (boxPath) {
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      timer.stop();
      ok = SaveScreenshot(*box, boxPath) && ok;
      box->close();
    });
    timer.start();
    queue.ShowMessageBox("Error encountered during POST: Socket Error # 10061\r\nConnection refused.");
  }
  shell.Close();
  return ok ? 0 : 1;
}
