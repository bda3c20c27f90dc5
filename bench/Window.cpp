// The window benchmark, under Qt's offscreen platform. One mode per run, so
// that each resident-size figure has a process of its own:
//
//   rate-memo  --lines N   lines a second that the hand-over queue and Memo1
//                          absorb: a producer thread hands N lines over, the
//                          user-interface loop serves them
//   rate-bare  --lines N   the same text inserted once into a bare
//                          QPlainTextEdit
//   drain      --rate R --seconds S
//                          R lines a second handed over for S seconds: the
//                          longest time one drain of the queue takes
//   growth     --lines N   N lines through the queue into Memo1: the time of
//                          the first 10,000 against the last 10,000
//   growth-bare --lines N  the same for a bare QPlainTextEdit fed the same
//                          runs of lines directly
//   rss-memo   --lines N   resident memory that N lines in Memo1 add
//   rss-bare   --lines N   the same for a bare QPlainTextEdit, undo off,
//                          holding the same text, appended in the same runs
//
// The lines are blocks of five, as the notification handler hands them
// over. Prints one JSON object.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/GuiShell.h"
#include "app/HandOverQueue.h"
#include "app/LogText.h"
#include "app/MainWindow.h"

namespace {

using namespace merrowin::app;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Line i of the log: blocks of five as a validated notification gives them.
std::string Line(std::size_t i) {
  const std::size_t block = i / 5;
  char text[160];
  switch (i % 5) {
    case 0:
      return "Notification:";
    case 1:
    case 3:
      std::snprintf(text, sizeof text, "mc_gross=19.95&txn_id=%08zuCH3238416&payment_status=Completed%s", block,
                    i % 5 == 3 ? "&cmd=_notify-validate" : "");
      return text;
    case 2:
      return "Answer:";
    default:
      return "VERIFIED";
  }
}

std::vector<std::string> Lines(std::size_t from, std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = from; i < from + count; ++i) lines.push_back(Line(i));
  return lines;
}

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The user-interface side of the queue as the window has it, with every
// drain timed and every appended line counted.
class TTimedUi final : public TUiSide {
 public:
  explicit TTimedUi(TGuiShell& shell) : shell_(shell) {}
  void SetQueue(THandOverQueue* q) { queue_ = q; }

  void Wake() override {
    QMetaObject::invokeMethod(
        &receiver_, [this] { TimedDrain(); }, Qt::QueuedConnection);
  }
  void AppendLines(std::span<const std::string> lines) override {
    shell_.AppendLines(lines);
    appended_ += lines.size();
  }
  void ShowBox(const std::string& text) override { shell_.ShowBox(text); }

  std::size_t Appended() const { return appended_; }
  double LongestDrainMs() const { return longestMs_; }
  std::size_t Drains() const { return drains_; }

  // Lets the loop run until `count` lines in all have been appended (at most
  // `limitMs`), then once more so that the view is laid out and painted.
  bool PumpUntil(std::size_t count, int limitMs = 120000) {
    QElapsedTimer t;
    t.start();
    while (appended_ < count && t.elapsed() < limitMs)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents();
    return appended_ >= count;
  }

 private:
  void TimedDrain() {
    const auto t0 = Clock::now();
    queue_->Drain();
    longestMs_ = std::max(longestMs_, Ms(Clock::now() - t0));
    ++drains_;
  }

  TGuiShell& shell_;
  THandOverQueue* queue_ = nullptr;
  QObject receiver_;
  std::size_t appended_ = 0;
  std::size_t drains_ = 0;
  double longestMs_ = 0;
};

// The real window: shell, queue (served through TTimedUi) and Memo1, shown.
struct TWindow {
  TWindow(int& argc, char** argv) : Shell(argc, argv, "merrowin"), Ui(Shell), Queue(Ui) {
    Ui.SetQueue(&Queue);
    Shell.Start();
    Shell.Show();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  ~TWindow() {
    Shell.Close();
    Queue.Close();
  }
  // Hands the lines over from another thread, as the handlers do.
  void HandOver(std::vector<std::string> lines) {
    std::thread producer([&] {
      for (auto& l : lines) Queue.AppendLogLine(std::move(l));
    });
    producer.join();
  }
  TGuiShell Shell;
  TTimedUi Ui;
  THandOverQueue Queue;
};

// A bare QPlainTextEdit in a window of the same size and font.
struct TBare {
  TBare() {
    Window.setFont(TForm1Window::StoredFont());
    auto* layout = new QVBoxLayout(&Window);
    layout->setContentsMargins(0, 0, 0, 0);
    Edit = new QPlainTextEdit(&Window);
    layout->addWidget(Edit);
    Window.resize(TForm1Window::kClientWidth, TForm1Window::kClientHeight);
    Window.show();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  void InsertOnce(const QString& text) {
    QTextCursor c(Edit->document());
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    Edit->setTextCursor(c);
    QCoreApplication::processEvents();
  }
  QWidget Window;
  QPlainTextEdit* Edit = nullptr;
};

QString DisplayOf(const std::vector<std::string>& lines) {
  return QString::fromStdU16String(DisplayText(BuildAppendText(true, lines)));
}

int RateMemo(int& argc, char** argv, std::size_t n) {
  TWindow w(argc, argv);
  auto lines = Lines(0, n);
  const auto t0 = Clock::now();
  w.HandOver(std::move(lines));
  const bool ok = w.Ui.PumpUntil(n);
  const double ms = Ms(Clock::now() - t0);
  std::printf(
      "{\"mode\": \"rate-memo\", \"lines\": %zu, \"ok\": %s, \"ms\": %.1f, \"lines_per_s\": %.0f, "
      "\"drains\": %zu, \"blocks\": %d}\n",
      n, ok ? "true" : "false", ms, static_cast<double>(n) / ms * 1000.0, w.Ui.Drains(),
      w.Shell.Memo1()->document()->blockCount());
  return ok ? 0 : 1;
}

int RateBare(int& argc, char** argv, std::size_t n) {
  QApplication app(argc, argv);
  TBare bare;
  const QString text = DisplayOf(Lines(0, n));
  const auto t0 = Clock::now();
  bare.InsertOnce(text);
  const double ms = Ms(Clock::now() - t0);
  std::printf("{\"mode\": \"rate-bare\", \"lines\": %zu, \"ms\": %.1f, \"lines_per_s\": %.0f, \"blocks\": %d}\n", n, ms,
              static_cast<double>(n) / ms * 1000.0, bare.Edit->document()->blockCount());
  return 0;
}

int Drain(int& argc, char** argv, double rate, double seconds) {
  TWindow w(argc, argv);
  const auto total = static_cast<std::size_t>(rate * seconds);
  std::atomic<bool> done{false};
  // A line every 1/rate seconds, handed over in the tick they are due.
  std::thread producer([&] {
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < total) {
      const auto due = static_cast<std::size_t>(
          std::min<double>(static_cast<double>(total),
                           std::chrono::duration<double>(Clock::now() - start).count() * rate));
      for (; sent < due; ++sent) w.Queue.AppendLogLine(Line(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done.store(true);
  });
  const bool ok = w.Ui.PumpUntil(total, static_cast<int>(seconds * 1000) + 30000);
  producer.join();
  std::printf(
      "{\"mode\": \"drain\", \"rate\": %.0f, \"seconds\": %.1f, \"lines\": %zu, \"ok\": %s, "
      "\"drains\": %zu, \"longest_drain_ms\": %.3f}\n",
      rate, seconds, total, ok ? "true" : "false", w.Ui.Drains(), w.Ui.LongestDrainMs());
  return ok ? 0 : 1;
}

int Growth(int& argc, char** argv, std::size_t n) {
  constexpr std::size_t kSegment = 10'000;
  constexpr std::size_t kChunk = 50'000;
  n = std::max(n, 2 * kSegment);
  TWindow w(argc, argv);
  auto timed = [&](std::size_t from) {
    auto lines = Lines(from, kSegment);
    const auto t0 = Clock::now();
    w.HandOver(std::move(lines));
    w.Ui.PumpUntil(from + kSegment);
    return Ms(Clock::now() - t0);
  };
  const double first = timed(0);
  for (std::size_t from = kSegment; from < n - kSegment;) {
    const std::size_t count = std::min(kChunk, n - kSegment - from);
    w.HandOver(Lines(from, count));
    w.Ui.PumpUntil(from + count);
    from += count;
  }
  const double last = timed(n - kSegment);
  const bool ok = w.Ui.Appended() == n;
  std::printf(
      "{\"mode\": \"growth\", \"lines\": %zu, \"ok\": %s, \"first_ms\": %.1f, \"last_ms\": %.1f, "
      "\"ratio\": %.3f, \"blocks\": %d}\n",
      n, ok ? "true" : "false", first, last, last / first, w.Shell.Memo1()->document()->blockCount());
  return ok ? 0 : 1;
}

// The same growth for a bare QPlainTextEdit fed the same runs of lines
// directly: what the document itself costs as it grows.
int GrowthBare(int& argc, char** argv, std::size_t n) {
  constexpr std::size_t kSegment = 10'000;
  n = std::max(n, 2 * kSegment);
  QApplication app(argc, argv);
  TBare bare;
  bare.Edit->setUndoRedoEnabled(false);
  auto append = [&](std::size_t from, std::size_t count) {
    for (std::size_t f = from; f < from + count; f += THandOverQueue::kMaxPerDrain) {
      const std::size_t k = std::min(THandOverQueue::kMaxPerDrain, from + count - f);
      bare.InsertOnce(QString::fromStdU16String(DisplayText(BuildAppendText(f == 0, Lines(f, k)))));
      bare.Edit->verticalScrollBar()->setValue(bare.Edit->verticalScrollBar()->maximum());
    }
  };
  auto timed = [&](std::size_t from) {
    const auto t0 = Clock::now();
    append(from, kSegment);
    return Ms(Clock::now() - t0);
  };
  const double first = timed(0);
  append(kSegment, n - 2 * kSegment);
  const double last = timed(n - kSegment);
  std::printf(
      "{\"mode\": \"growth-bare\", \"lines\": %zu, \"first_ms\": %.1f, \"last_ms\": %.1f, "
      "\"ratio\": %.3f, \"blocks\": %d}\n",
      n, first, last, last / first, bare.Edit->document()->blockCount());
  return 0;
}

int RssMemo(int& argc, char** argv, std::size_t n) {
  TWindow w(argc, argv);
  const long before = ResidentBytes();
  for (std::size_t from = 0; from < n; from += 10'000) {
    const std::size_t count = std::min<std::size_t>(10'000, n - from);
    w.HandOver(Lines(from, count));
    w.Ui.PumpUntil(from + count);
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  const long after = ResidentBytes();
  std::printf(
      "{\"mode\": \"rss-memo\", \"lines\": %zu, \"rss_before\": %ld, \"rss_after\": %ld, "
      "\"bytes_per_line\": %.1f}\n",
      n, before, after, static_cast<double>(after - before) / static_cast<double>(n));
  return 0;
}

int RssBare(int& argc, char** argv, std::size_t n) {
  QApplication app(argc, argv);
  TBare bare;
  bare.Edit->setUndoRedoEnabled(false);
  // The same text in the same runs of lines as the queue hands Memo1, each
  // inserted at the end with the end scrolled into view. The texts are made
  // before the first reading and held past the second, so that only what the
  // document keeps is counted.
  std::vector<QString> runs;
  for (std::size_t from = 0; from < n; from += THandOverQueue::kMaxPerDrain) {
    const std::size_t count = std::min(THandOverQueue::kMaxPerDrain, n - from);
    runs.push_back(QString::fromStdU16String(DisplayText(BuildAppendText(from == 0, Lines(from, count)))));
  }
  const long before = ResidentBytes();
  for (const QString& run : runs) {
    bare.InsertOnce(run);
    bare.Edit->verticalScrollBar()->setValue(bare.Edit->verticalScrollBar()->maximum());
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  const long after = ResidentBytes();
  std::printf(
      "{\"mode\": \"rss-bare\", \"lines\": %zu, \"rss_before\": %ld, \"rss_after\": %ld, "
      "\"bytes_per_line\": %.1f}\n",
      n, before, after, static_cast<double>(after - before) / static_cast<double>(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string mode;
  std::size_t lines = 100'000;
  double rate = 10'000, seconds = 3;
  int qtArgc = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--mode")
      mode = argv[i + 1];
    else if (a == "--lines")
      lines = std::clamp<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10), 10, 5'000'000);
    else if (a == "--rate")
      rate = std::clamp(std::atof(argv[i + 1]), 1.0, 1e6);
    else if (a == "--seconds")
      seconds = std::clamp(std::atof(argv[i + 1]), 0.1, 60.0);
  }
  if (mode == "rate-memo") return RateMemo(qtArgc, argv, lines);
  if (mode == "rate-bare") return RateBare(qtArgc, argv, lines);
  if (mode == "drain") return Drain(qtArgc, argv, rate, seconds);
  if (mode == "growth") return Growth(qtArgc, argv, lines);
  if (mode == "growth-bare") return GrowthBare(qtArgc, argv, lines);
  if (mode == "rss-memo") return RssMemo(qtArgc, argv, lines);
  if (mode == "rss-bare") return RssBare(qtArgc, argv, lines);
  std::fprintf(stderr, "merrowin_bench_window: --mode rate-memo|rate-bare|drain|growth|rss-memo|rss-bare\n");
  return 2;
}
