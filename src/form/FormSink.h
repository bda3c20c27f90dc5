// The two things the form asks of whatever shows its output: a log line
// appended, a message box shown. The application's hand-over queue is one;
// tests record the calls. Any thread may call either.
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

 protected:
  TFormSink() = default;
  TFormSink(const TFormSink&) = default;
  TFormSink& operator=(const TFormSink&) = default;
};

}  // namespace merrowin
