// The two things the form asks of whatever shows its output: a log line
// appended, a message box shown; and, only where the sink asks for them,
// the record lines (the notifications window's rows). The
// application's hand-over queue is one; tests record the calls. Any thread
// may call any of them.
#pragma once

#include <string>

namespace merrowin {

class TFormSink {
 public:
  virtual ~TFormSink() = default;
  // Appends one line to the activity log (in console mode: writes it out).
  virtual void AppendLogLine(std::string line) = 0;
  // Shows a message box; returns once it has been dismissed (or dropped).
  virtual void ShowMessageBox(std::string text) = 0;
  // Whether the sink wants each record line (every notification's and,
  // with --postback, every postback's), with or without a record option.
  // No, unless the sink says otherwise.
  virtual bool WantsRecordLines() const { return false; }
  // One record line (without its line feed), handed over when
  // WantsRecordLines() said yes; it goes nowhere unless the sink takes it.
  virtual void AppendRecordLine(std::string /*line*/) {}

 protected:
  TFormSink() = default;
  TFormSink(const TFormSink&) = default;
  TFormSink& operator=(const TFormSink&) = default;
};

}  // namespace merrowin
