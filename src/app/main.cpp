// Program entry: the command line, then window mode or console mode, both
// run through the same start-up and closing sequence.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/AppTitle.h"
#include "app/Console.h"
#include "app/Descriptors.h"
#include "app/FatalError.h"
#include "app/Options.h"
#include "app/Shell.h"
#include "app/VersionText.h"
#include "form/HttpForm.h"
#include "form/NotificationRecorder.h"

#ifdef MERROWIN_WITH_GUI
#include <QtGlobal>

#include "app/GuiShell.h"
#endif

namespace {

using namespace merrowin;

std::string ModuleName(const std::string& exePath) {
  auto slash = exePath.find_last_of("/\\");
  return slash == std::string::npos ? exePath : exePath.substr(slash + 1);
}

[[maybe_unused]] bool HaveDisplay() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

TForm1Settings SettingsFrom(const app::TOptions& o) {
  TForm1Settings s;
  s.Port = o.Port;
  s.Endpoint = o.Endpoint;
  s.CAFile = o.CAFile;
  s.ForwardTo = o.ForwardTo;
  s.RecordPath = o.RecordPath;
  s.Json = o.Json;
  s.PostbackUrl = o.PostbackUrl;
  s.PostbackCert = o.PostbackCert;
  s.PostbackKey = o.PostbackKey;
  return s;
}

// Each connection served at once needs a descriptor of its own and one for
// its validation, beside the program's own few (listening sockets, pipes,
// the outputs, the window system's).
std::size_t DescriptorsNeeded(const TForm1Settings& settings) {
  return 2 * settings.ListenerLimits.MaxConnections + 64;
}

// A reader that goes away mid-write (a peer, or the pipe standard output
// goes into) must cost a failed write, not the process.
void IgnoreBrokenPipes() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
    throw std::system_error(errno, std::generic_category(), "cannot ignore SIGPIPE");
}

// With --record, a write past the file size limit (ulimit -f) must fail
// with EFBIG, a failed record write like any other, instead of killing the
// process.
void IgnoreFileSizeLimitSignal() {
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
    throw std::system_error(errno, std::generic_category(), "cannot ignore SIGXFSZ");
}

records::TRecordAppender* RecordFile(const std::unique_ptr<TForm1>& form) {
  return form && form->Recorder() != nullptr ? form->Recorder()->File() : nullptr;
}

// SIGUSR1, on the user-interface thread: the record file opened anew at its
// path (rotation). A failure is a message box; the records then keep going
// where they went.
void ReopenRecords(const std::unique_ptr<TForm1>& form, app::TShell& shell) {
  records::TRecordAppender* file = RecordFile(form);
  if (file == nullptr) return;
  if (const common::TStatus reopened = file->Reopen(); !reopened)
    shell.Queue().ShowMessageBox(reopened.Error() + " The records still go to the file opened before.");
}

// The one sequence of either mode. A failure to start ends the program with
// the fatal error text and 1; after the loop the window goes at once, the
// queue is closed, the listener stops (waiting for every running handler)
// and the components are released.
int Run(app::TShell& shell, const TForm1Settings& settings, const std::string& module, const std::string& program) {
  std::unique_ptr<TForm1> form;
  if (!settings.RecordPath.empty()) shell.SetReopen([&form, &shell] { ReopenRecords(form, shell); });
  try {
    IgnoreBrokenPipes();
    if (!settings.RecordPath.empty()) IgnoreFileSizeLimitSignal();
    shell.Start();
    form = std::make_unique<TForm1>(shell.Queue(), settings);
  } catch (const std::exception& e) {
    shell.ShowFatalError(app::FatalErrorText(e, module));
    return 1;
  }
  if (const records::TRecordAppender* file = RecordFile(form); file != nullptr && !file->Warning().empty())
    shell.Warn(program + ": " + file->Warning());
  shell.AnnouncePort(settings.Port, form->IdHTTPServer1->BoundPort());
  if (const postback::TPostbackEndpoint* endpoint = form->Postback(); endpoint != nullptr) {
    shell.Warn("Postback endpoint: " + endpoint->Url());
    if (!endpoint->CaFile().empty()) shell.Warn("Postback authority: " + endpoint->CaFile());
  }
  shell.Show();
  shell.RunLoop();
  shell.Close();
  form->StopListener();
  const records::TRecordAppender* file = RecordFile(form);
  const std::size_t lostRecords = file != nullptr ? file->Lost() : 0;
  const std::string recordPath = settings.RecordPath;
  form.reset();
  if (lostRecords > 0)
    shell.ReportLost(program + ": " + std::to_string(lostRecords) + " record" + (lostRecords == 1 ? "" : "s") +
                     " could not be written to the record file " + recordPath);
  return shell.Finish();
}

// Buffers from this size on (a big body and its copies) get pages of their
// own, given back to the system when freed. Left to itself, the allocator
// raises this bound after the first big free and keeps later big buffers in
// its per-thread pools, which hold a burst's peak for good (bench/README.md,
// big bodies).
constexpr int kOwnPagesFromBytes = 128 * 1024;
// Pools the allocator keeps for the connection threads. Each holds on to
// what it has served at its busiest; by default there are eight per core.
constexpr int kAllocatorPools = 8;

// Under an address-space limit (ulimit -v, LimitAS=) one pool for all
// threads. Each further pool reserves 64 MiB of the address space when it is
// made and keeps it for good, and a thread whose pool could not be made
// (no room left) tries again on each allocation, failing every one, while
// fewer than the maximum exist: after a burst of big bodies the spare thread
// that serves every later notification could be left failing them all.
int AllocatorPools() noexcept {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) return 1;
  return kAllocatorPools;
}

// The options answered without a listener (--help, --replay, --version):
// the exit code, or nothing for every other run.
std::optional<int> AnswerAtOnce(const app::TOptions& options, const std::string& program) {
  if (options.Help) {
    std::cout << app::HelpText(program);
    return 0;
  }
  if (options.Replay) {
    IgnoreBrokenPipes();
    return relay::RunReplay(*options.Replay, std::cout, std::cerr, program);
  }
  if (options.Check) {
    IgnoreBrokenPipes();
    return check::RunCheck(*options.Check, std::cout, std::cerr, program);
  }
  if (options.Version) {
#ifdef MERROWIN_WITH_GUI
    std::cout << app::VersionText(MERROWIN_VERSION, qVersion());
#else
    std::cout << app::VersionText(MERROWIN_VERSION, "");
#endif
    return 0;
  }
  return std::nullopt;
}

int Main(int argc, char** argv) {
  // No other thread exists yet.
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_ARENA_MAX, AllocatorPools());         // NOLINT(concurrency-mt-unsafe)
  // Before anything opens a descriptor of its own.
  const app::TStandardDescriptors standard = app::EnsureStandardDescriptors();

  const std::string exePath = app::ExecutablePath(argc > 0 ? argv[0] : nullptr);
  const std::string module = ModuleName(exePath);
  const std::string program = argc > 0 ? ModuleName(argv[0]) : "merrowin";

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::TParseResult parsed = app::ParseOptions(args);
  if (!parsed.Options) {
    std::cerr << app::ArgumentErrorText(program, parsed.Error, parsed.InReplay, parsed.InCheck);
    return 2;
  }
  const app::TOptions& options = *parsed.Options;
  if (const std::optional<int> answered = AnswerAtOnce(options, program)) return *answered;

  const TForm1Settings settings = SettingsFrom(options);
  app::RaiseDescriptorLimit(DescriptorsNeeded(settings));
#ifdef MERROWIN_WITH_GUI
  if (!options.Console) {
    if (HaveDisplay()) {
      if (const std::string error = app::WindowModeError(options); !error.empty()) {
        std::cerr << app::ArgumentErrorText(program, error);
        return 2;
      }
      app::TGuiShell shell(argc, argv, app::DeriveApplicationTitle(exePath));
      shell.SetValidationEndpoint(settings.Endpoint);
      shell.SetNotifications({options.Notifications, settings.ForwardTo, settings.RecordPath});
      // The notifications window may ask for each notification's record.
      TForm1Settings windowed = settings;
      windowed.RecordLinesForSink = true;
      return Run(shell, windowed, module, program);
    }
    std::cerr << program << ": no display to open a window on; running in console mode\n";
  }
#else
  if (!options.Console) std::cerr << program << ": built without the window; running in console mode\n";
#endif
  if (standard.OutputWasClosed) {
    std::cerr << program << ": standard output is closed\n";
    return 1;
  }
  app::TConsoleShell shell(1, 2, program);
  if (options.Json) shell.SetJsonOutput();
  shell.NoteListenPort(settings.Port, exePath);
  return Run(shell, settings, module, program);
}
}  // namespace

int main(int argc, char** argv) {
  // What escapes the sequence (out of memory before the loop, say) still
  // ends the program with a message and 1 rather than an abort.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "merrowin: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "merrowin: unknown failure\n";
  }
  return 1;
}
