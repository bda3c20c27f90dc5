// The record file: JSON Lines appended by every handler, by one write()
// each, so lines written at once (by this run or another on the same file)
// never interleave, and a line cut short by a full disk never joins the
// next record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace merrowin::records {

class TRecordAppender {
 public:
  // Opens (creating it with mode 0600 when missing, never truncating) the
  // file at `path` for appending. When it ends in a torn line (an earlier
  // run stopped by a full disk), the first record starts a line of its own.
  // The message for the start's failure when it cannot be opened. See
  // OpenRecordFile for what is refused.
  static common::TResult<std::unique_ptr<TRecordAppender>> Open(const std::string& path);
  ~TRecordAppender();
  TRecordAppender(const TRecordAppender&) = delete;
  TRecordAppender& operator=(const TRecordAppender&) = delete;

  // One line for the start when the file existed and its mode lets its
  // group or others read it (records hold payers' names and addresses);
  // empty otherwise. The mode is left as it is.
  const std::string& Warning() const { return warning_; }

  struct TAppendResult {
    bool Written = false;
    // The message for a failed write that follows a written one (or opens
    // the run): each new episode of failures is said once; empty for every
    // other.
    std::string Report;
  };

  // Appends one line (a record and its line feed). Safe from any thread.
  TAppendResult Append(std::string_view line);

  // Opens the path anew, by the same rules as Open (rotation: the file was
  // moved away, the next records go to a new one). On failure the records
  // keep going where they went. Any thread.
  common::TStatus Reopen();

  // The lines of this run that could not be written (whole). Any thread.
  std::size_t Lost() const;
  const std::string& Path() const { return path_; }

 private:
  TRecordAppender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;  // guarded by mutex_ once shared
  const std::string path_;
  mutable std::mutex mutex_;
  bool failing_ = false;  // the last write failed: the episode is reported
  bool torn_ = false;     // the file ends in the middle of a line
  std::size_t lost_ = 0;
  std::string warning_;
};

// What opening the record file found, for Open and Reopen.
struct TOpenedRecordFile {
  int Fd = -1;
  bool Torn = false;        // it ends in the middle of a line
  bool OthersRead = false;  // it existed, a regular file readable by its group or others
};

// Opens `path` for appending, creating it with mode 0600. Never follows a
// symbolic link at the last component unless the link is owned by this
// user (the effective one) or by root: a link planted in a shared directory
// must not make a run as root append to, or create, a file of the
// planter's choosing. Never blocks: a FIFO with no reader is a failure
// (the descriptor is made blocking again once open, for the writes). The
// message says which file and why.
common::TResult<TOpenedRecordFile> OpenRecordFile(const std::string& path, uid_t user);

}  // namespace merrowin::records
