// Program entry: the command line, then window mode or console mode, each
// running the same start-up and closing sequence.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HttpForm.h"
#include "app/AppTitle.h"
#include "app/Console.h"
#include "app/FatalError.h"
#include "app/HandOverQueue.h"
#include "app/Options.h"

#ifdef MERROWIN_WITH_GUI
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
  return s;
}

void AnnouncePort(const TForm1& form) {
  std::string line = "Listening on port " + std::to_string(form.IdHTTPServer1->BoundPort()) + "\n";
  app::WriteAll(2, line.data(), line.size());
}

int RunConsole(const app::TOptions& options, const std::string& module) {
  app::TConsoleShell shell;
  app::THandOverQueue queue(shell);
  shell.SetQueue(&queue);
  std::unique_ptr<TForm1> form;
  try {
    form = std::make_unique<TForm1>(queue, SettingsFrom(options));
  } catch (const std::exception& e) {
    std::string text = app::FatalErrorText(e, module);
    app::WriteAll(2, text.data(), text.size());
    return 1;
  }
  AnnouncePort(*form);
  shell.RunLoop();
  // Standard output outlives the loop, so what handlers still hand over is
  // written, not dropped.
  queue.Close(shell.LateSink());
  form->StopListener();
  form.reset();
  return 0;
}

#ifdef MERROWIN_WITH_GUI
int RunWindow(int argc, char** argv, const app::TOptions& options, const std::string& title,
              const std::string& module) {
  app::TGuiShell shell(argc, argv, title);
  app::THandOverQueue queue(shell);
  shell.SetQueue(&queue);
  std::unique_ptr<TForm1> form;
  try {
    shell.CreateWindow();
    form = std::make_unique<TForm1>(queue, SettingsFrom(options));
  } catch (const std::exception& e) {
    shell.ShowFatalError(app::FatalErrorText(e, module));
    return 1;
  }
  if (options.Port == 0) AnnouncePort(*form);
  shell.ShowWindow();  // makes the native window first
  shell.Exec();
  // Closing: the window goes at once; handlers still running hand over into
  // nothing and are never left waiting for a box.
  shell.HideWindow();
  queue.Close();
  form->StopListener();
  form.reset();
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must cost a failed write, not the process.
  signal(SIGPIPE, SIG_IGN);

  const std::string exePath = app::ExecutablePath(argc > 0 ? argv[0] : nullptr);
  const std::string module = ModuleName(exePath);
  const std::string program = argc > 0 ? ModuleName(argv[0]) : "merrowin";

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::TParseResult parsed = app::ParseOptions(args);
  if (!parsed.Options) {
    std::cerr << program << ": " << parsed.Error << "\n\n" << app::UsageText(program);
    return 2;
  }
  const app::TOptions& options = *parsed.Options;
  if (options.Help) {
    std::cout << app::UsageText(program);
    return 0;
  }
  if (options.Version) {
    std::cout << "merrowin " << MERROWIN_VERSION << "\n";
    return 0;
  }

  const std::string title = app::DeriveApplicationTitle(exePath);
#ifdef MERROWIN_WITH_GUI
  if (!options.Console) {
    if (HaveDisplay()) return RunWindow(argc, argv, options, title, module);
    std::cerr << program << ": no display to open a window on; running in console mode\n";
  }
#else
  if (!options.Console)
    std::cerr << program << ": built without the window; running in console mode\n";
#endif
  return RunConsole(options, module);
}
