#include "records/RecordFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/Posix.h"

namespace merrowin::records {

std::unique_ptr<TRecordFile> TRecordFile::Open(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = "Could not open the record file " + path + ". " + common::ErrnoText(errno) + ".";
    return nullptr;
  }
  return std::unique_ptr<TRecordFile>(new TRecordFile(fd, path));
}

TRecordFile::~TRecordFile() { ::close(fd_); }

TRecordFile::TAppendResult TRecordFile::Append(std::string_view line) {
  // One write() per line: with O_APPEND each lands whole at the end of the
  // file. The lock keeps this run's lines apart even in the one case where
  // the kernel takes less than all (a file-size limit reached mid-line), when
  // the rest follows in further writes.
  const std::lock_guard lock(mutex_);
  const int err = common::WriteAll(fd_, line);
  if (err == 0) return {true, {}};
  if (reported_) return {false, {}};
  reported_ = true;
  return {false, "Could not write to the record file " + path_ + ". " + common::ErrnoText(err) + "."};
}

}  // namespace merrowin::records
