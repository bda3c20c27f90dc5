// Console mode: no window. Log lines go to standard output, message boxes to
// standard error; SIGINT, SIGTERM and SIGHUP end the loop as closing the
// window would, and SIGUSR1 (with --record) reopens the record file.
//
// Each output is written on a thread of its own (TOutputStream), so that a
// reader that stalls (a paused pager, a terminal after Ctrl-S, a full pipe)
// holds up nothing but the texts behind it: box texts never wait for
// standard output, the loop always sees a stop signal, and the bytes held
// meanwhile count against the hand-over queue's bound, so handlers wait for
// room instead of memory growing. An output that fails for good (its reader
// has gone, the disk is full) stops the program as SIGTERM does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "app/HandOverQueue.h"
#include "app/OutputStream.h"
#include "app/Shell.h"
#include "app/StopSignals.h"

namespace merrowin::app {

class TConsoleShell final : public TShell {
 public:
  // outFd/errFd are where lines and box texts go (standard output and error
  // by default). `program` names the program in its own lines on errFd.
  explicit TConsoleShell(int outFd = 1, int errFd = 2, std::string program = "merrowin");
  ~TConsoleShell() override;
  TConsoleShell(const TConsoleShell&) = delete;
  TConsoleShell& operator=(const TConsoleShell&) = delete;

  THandOverQueue& Queue() override { return queue_; }
  // The wake descriptor, the stop signals and the two outputs.
  void Start() override;
  // Writes the text to standard error.
  void ShowFatalError(const std::string& text) override;
  // Always: a service's log says where it listens.
  void AnnouncePort(std::uint16_t requested, std::uint16_t bound) override;
  void Show() override {}
  // Serves the queue until a stop signal arrives (or RequestStop, or an
  // output fails for good).
  void RunLoop() override;
  // Closes the queue. Standard output outlives the loop, so what handlers
  // still hand over is written, not dropped. The stop signals stay ours
  // until the shell goes.
  void Close() override;
  // Gives the outputs kFinishGrace to write what they hold, then says on
  // standard error how many lines could not be written, if any. 1 when
  // lines were lost or an output failed, else 0.
  int Finish() override;

  // Before Start: every log line is a record's line of JSON (--json),
  // written as it is; on a terminal only the controls JSON lets stand are
  // escaped (TerminalJsonText), never the log's mapping.
  void SetJsonOutput() { json_ = true; }

  // The port asked for and the program's path, for the advice a refused
  // privileged port adds to the fatal error text (PrivilegedPortAdvice).
  void NoteListenPort(std::uint16_t port, std::string executable) {
    port_ = port;
    executable_ = std::move(executable);
  }

  // Any thread, after Start: makes RunLoop return.
  void RequestStop();

  // Both go to standard error through its output, in order with the rest.
  void Warn(const std::string& line) override;
  void ReportLost(const std::string& line) override;

  void Wake() override;
  void AppendLines(std::span<const std::string> lines) override;
  void ShowBox(const std::string& text) override;

  // How long the outputs may take at the end to write what they still hold.
  static constexpr std::chrono::seconds kFinishGrace{3};

 private:
  // One log line (to standard output) or box text (to standard error),
  // with its line end.
  void Write(const std::string& text, bool isBox);
  void OnBroken(const char* what, int errnum);
  // A log line as standard output takes it, without its line end.
  std::string OutText(const std::string& line) const;

  int outFd_;
  int errFd_;
  std::string program_;
  std::uint16_t port_ = 0;
  std::string executable_;
  int wakeFd_ = -1;
  bool outIsTerminal_ = false;
  bool errIsTerminal_ = false;
  bool json_ = false;
  std::unique_ptr<TStopSignals> stopSignals_;
  std::unique_ptr<TReopenSignal> reopenSignal_;  // with SetReopen only
  bool lost_ = false;                            // ReportLost was called
  THandOverQueue queue_{*this};                  // its bound is what the outputs give back to
  // Made by Start, finished and released before the queue goes.
  std::unique_ptr<TOutputStream> out_;
  std::unique_ptr<TOutputStream> err_;
};

}  // namespace merrowin::app
