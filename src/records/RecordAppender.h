// The record file: JSON Lines appended by every handler, by one write()
// each, so lines written at once (by this run or another on the same file)
// never interleave, and a line cut short by a full disk never joins the
// next record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace merrowin::records {

class TRecordAppender {
 public:
  // Opens (creating it with mode 0600 when missing, never truncating) the
  // file at `path` for appending. When it ends in a torn line (an earlier
  // run stopped by a full disk), the first record starts a line of its own. Nothing, with the message for the start's
  // failure in *why, when it cannot be opened.
  static std::unique_ptr<TRecordAppender> Open(const std::string& path, std::string* why);
  ~TRecordAppender();
  TRecordAppender(const TRecordAppender&) = delete;
  TRecordAppender& operator=(const TRecordAppender&) = delete;

  struct TAppendResult {
    bool Written = false;
    // The message for the first write of this run that failed; empty for
    // every other, so the failure is reported once.
    std::string Report;
  };

  // Appends one line (a record and its line feed). Safe from any thread.
  TAppendResult Append(std::string_view line);

 private:
  TRecordAppender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const int fd_;
  const std::string path_;
  std::mutex mutex_;
  bool reported_ = false;
  bool torn_ = false;  // the file ends in the middle of a line
};

}  // namespace merrowin::records
