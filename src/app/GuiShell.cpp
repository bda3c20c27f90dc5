#include "app/GuiShell.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStyle>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "app/FatalError.h"
#include "app/LogText.h"
#include "app/MainWindow.h"
#include "app/StopSignals.h"
#include "common/Posix.h"
#include "notifications/NotificationModel.h"
#include "notifications/NotificationsWindow.h"

namespace merrowin::app {

namespace {

QString Display(std::string_view bytes) { return QString::fromStdU16String(DisplayText(bytes)); }

// The application title comes from the executable's file name, which is
// UTF-8 here, not from the bytes of a notification.
QString TitleText(const std::string& title) { return QString::fromStdString(title); }

// A message box's label wraps only between words; a word longer than the
// box is wide (a status line of a misbehaving server, say) gets a zero-width
// space, an invisible break opportunity, after every kLongestRun characters.
QString WithBreakOpportunities(const QString& text) {
  constexpr int kLongestRun = 40;
  QString out;
  out.reserve(text.size() + text.size() / kLongestRun);
  int run = 0;
  for (const QChar c : text) {
    if (c.isSpace()) {
      run = 0;
    } else if (run == kLongestRun) {
      out += QChar(0x200B);
      run = 0;
    }
    out += c;
    if (!c.isSpace()) ++run;
  }
  return out;
}

// A message box centred on the screen (Qt centres a box with a parent over
// the parent).
class TMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (event->spontaneous()) return;
    QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frameGeometry().size(), screen->availableGeometry())
             .topLeft());
  }
};

}  // namespace

// The application object: a failure that escapes an event handler on the
// user-interface thread is reported in a box, and the loop goes on.
class TGuiApplication : public QApplication {
 public:
  TGuiApplication(int& argc, char** argv, TGuiShell& shell) : QApplication(argc, argv), shell_(shell) {}

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("Unknown exception");
    }
    return false;
  }

 private:
  void Report(std::string_view message) noexcept {
    try {
      shell_.ReportUiFailure(message);
    } catch (...) {
      // Nothing more can be done; the loop goes on.
    }
  }

  TGuiShell& shell_;
};

TGuiShell::TGuiShell(int& argc, char** argv, std::string applicationTitle) : title_(std::move(applicationTitle)) {
  app_ = std::make_unique<TGuiApplication>(argc, argv, *this);
  // The title as the application's name: applicationDisplayName() falls back
  // to it. Setting the display name itself would make Qt append
  // " — <title>" to every native window title on X11 and Windows.
  QCoreApplication::setApplicationName(TitleText(title_));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/merrowin/merrowin.png")));
  // Ties the window to its desktop entry (Wayland has no window class).
  QGuiApplication::setDesktopFileName(QStringLiteral(MERROWIN_APP_ID));
  // The program ends when the main window closes, not when its last window
  // (the fatal error box, say) does.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  waker_ = std::make_unique<QObject>();
}

// The members go in the reverse order of their declaration: the queue
// first, the stop notifier before its pipe, the window before the
// application object.
TGuiShell::~TGuiShell() = default;

void TGuiShell::Start() {
  if (window_) return;
  stopSignals_ = std::make_unique<TStopSignals>();
  stopNotifier_ = std::make_unique<QSocketNotifier>(stopSignals_->ReadFd(), QSocketNotifier::Read);
  QObject::connect(stopNotifier_.get(), &QSocketNotifier::activated, waker_.get(), [this] { OnStopSignal(); });
  if (reopen_) {
    reopenSignal_ = std::make_unique<TReopenSignal>();
    reopenNotifier_ = std::make_unique<QSocketNotifier>(reopenSignal_->ReadFd(), QSocketNotifier::Read);
    QObject::connect(reopenNotifier_.get(), &QSocketNotifier::activated, waker_.get(), [this] { OnReopenSignal(); });
  }
  window_ = std::make_unique<TForm1Window>();
  window_->setWindowIcon(QGuiApplication::windowIcon());
  window_->SetCloseHandler([this] { OnWindowClosed(); });
  window_->Memo1()->setFocus();  // takes effect whenever the window is activated
  window_->Memo1()->SetValidationEndpoint(endpoint_);
  window_->Memo1()->SetShowNotifications([this] { ShowNotifications(); });
  // Before the listener starts: every notification of the run is a row.
  if (notificationsSetup_.AtStart) StartRows();
}

void TGuiShell::StartRows() {
  if (rows_) return;
  rows_ = std::make_unique<notifications::TNotificationModel>();
  const std::string& file = notificationsSetup_.RecordFile;
  // What the file holds now is read from it; what comes after this point
  // comes through the queue. A record being written at this very moment
  // by a handler that began before may be in neither.
  struct stat st {};
  const bool seed = !file.empty() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  queue_.WantRecordLines();
  if (!seed) return;
  rows_->SetRecordFile(file);
  // On a worker, as reading a long file is; the window waits for it.
  std::optional<common::TResult<notifications::TSeededRows>> seeded;
  const auto end = static_cast<std::uint64_t>(st.st_size);
  std::thread reader([&] {
    common::NameThisThread("read records");
    seeded.emplace(notifications::RowsFromRecordFile(file, rows_->MaxRows(), end));
  });
  reader.join();
  // Unreadable now: the form says why when it opens the file; the rows
  // start empty.
  if (seeded && *seeded) rows_->AddRows(std::move(**seeded));
}

void TGuiShell::ShowNotifications() {
  if (IsClosing() || !window_) return;
  StartRows();
  if (!notifications_) {
    notifications_ = new notifications::TNotificationsWindow(title_, *rows_, window_.get());
    notifications_->setWindowIcon(QGuiApplication::windowIcon());
    SetNotificationsHeader();
  }
  notifications_->show();
  notifications_->raise();
  notifications_->activateWindow();
}

void TGuiShell::SetNotificationsHeader() {
  if (notifications_)
    notifications_->SetHeader({boundPort_, endpoint_, notificationsSetup_.ForwardTo, notificationsSetup_.RecordFile});
}

void TGuiShell::AppendRecordLines(std::span<const std::string> lines) {
  if (IsClosing() || !rows_) return;
  std::vector<notifications::TRecordLine> in;
  in.reserve(lines.size());
  for (const std::string& line : lines) in.push_back({line, std::nullopt});
  rows_->AddRecordLines(in);
}

void TGuiShell::ReleaseStopSignals() noexcept {
  stopNotifier_.reset();
  stopSignals_.reset();
  // SIGUSR1 stays caught (a late one must not end the closing program),
  // but no longer reopens: the records are about to go.
  if (reopenNotifier_) reopenNotifier_->setEnabled(false);
}

void TGuiShell::OnReopenSignal() {
  reopenSignal_->Drain();
  if (state_ != TState::Closed && reopen_) reopen_();
}

void TGuiShell::Warn(const std::string& line) {
  [[maybe_unused]] const int errnum = common::WriteAll(STDERR_FILENO, line + "\n");
}

void TGuiShell::ReportLost(const std::string& line) {
  lost_ = true;
  Warn(line);
}

TMemo* TGuiShell::Memo1() const { return window_ ? window_->Memo1() : nullptr; }

void TGuiShell::AnnouncePort(std::uint16_t requested, std::uint16_t bound) {
  boundPort_ = bound;
  SetNotificationsHeader();
  if (requested != 0) return;
  // Standard error may be gone; the window works without it.
  [[maybe_unused]] const int errnum = common::WriteAll(STDERR_FILENO, PortAnnouncement(bound));
}

void TGuiShell::CreateNativeWindow() {
  if (!window_) Start();
  (void)window_->winId();
}

void TGuiShell::Show() {
  CreateNativeWindow();
  if (state_ != TState::Starting) return;
  state_ = TState::Running;
  window_->show();
  if (notificationsSetup_.AtStart) ShowNotifications();
  // Whatever was queued before runs once the loop does (the queue coalesces
  // wakes, so a wake from before may still be the only one).
  Wake();
}

void TGuiShell::RunLoop() {
  if (state_ != TState::Running) return;
  inExec_ = true;
  QApplication::exec();
  inExec_ = false;
}

void TGuiShell::Close() {
  state_ = TState::Closed;
  CloseOpenBoxes();
  ReleaseStopSignals();
  if (notifications_) notifications_->hide();
  if (window_) window_->hide();
  // Push the change to the window system now; nothing posted from here on
  // runs a handler's entry (the state is Closed).
  QGuiApplication::sync();
  // Handlers still running hand over into nothing and are never left
  // waiting for a box.
  queue_.Close();
}

void TGuiShell::OnWindowClosed() {
  if (IsClosing()) return;
  state_ = TState::Closed;
  CloseOpenBoxes();
  // Only while the loop runs: exit() outside it would make every later loop
  // (a box's) return at once.
  if (inExec_) QCoreApplication::exit(0);
}

void TGuiShell::OnStopSignal() {
  stopSignals_->Drain();
  window_->close();  // as the close button would
}

void TGuiShell::CloseOpenBoxes() {
  // Newest first, so each box's loop unwinds in order.
  for (auto it = openBoxes_.rbegin(); it != openBoxes_.rend(); ++it)
    if (QMessageBox* box = it->data()) box->done(QDialog::Rejected);
}

void TGuiShell::Wake() {
  QMetaObject::invokeMethod(
      waker_.get(), [this] { DrainNow(); }, Qt::QueuedConnection);
}

void TGuiShell::DrainNow() {
  if (state_ != TState::Running) return;
  try {
    queue_.Drain();
  } catch (...) {
    // Reported by the application object; serve what is left afterwards.
    Wake();
    throw;
  }
}

void TGuiShell::AppendLines(std::span<const std::string> lines) {
  if (IsClosing() || !window_) return;  // nothing is shown any more
  window_->Memo1()->AppendLines(lines);
}

void TGuiShell::ShowBox(const std::string& text) {
  if (IsClosing()) return;
  try {
    RunBox(TitleText(title_), text, QMessageBox::NoIcon, window_.get());
  } catch (const std::exception& e) {
    // The caller is released all the same.
    ReportUiFailure(e.what());
  }
}

void TGuiShell::ShowFatalError(const std::string& text) {
  RunBox(Display(kFatalErrorTitle), text, QMessageBox::Critical, nullptr);
}

void TGuiShell::ReportUiFailure(std::string_view message) {
  if (IsClosing()) return;
  RunBox(TitleText(title_), UiFailureText(message), QMessageBox::Critical, window_.get());
}

int TGuiShell::RunBox(const QString& title, const std::string& text, int icon, QWidget* parent) {
  TMessageBox box(parent);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::PlainText);
  box.setText(WithBreakOpportunities(Display(text)));
  box.setIcon(static_cast<QMessageBox::Icon>(icon));
  QPushButton* ok = box.addButton(QMessageBox::Ok);
  ok->setIcon(QIcon());  // a plain "OK", whatever the style puts on buttons
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);  // Enter, Escape, the button and the close button
  box.setWindowModality(Qt::ApplicationModal);

  openBoxes_.emplace_back(&box);
  struct TForget {
    std::vector<QPointer<QMessageBox>>& Boxes;
    QMessageBox* Box;
    ~TForget() {
      std::erase_if(Boxes, [this](const QPointer<QMessageBox>& p) { return p == Box || !p; });
    }
  } forget{openBoxes_, &box};
  return box.exec();
}

}  // namespace merrowin::app
