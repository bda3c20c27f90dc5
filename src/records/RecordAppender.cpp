#include "records/RecordAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/Posix.h"

namespace merrowin::records {
namespace {

// True when the file at `path` has bytes and its last one is no line feed:
// an earlier run stopped in the middle of a line.
bool EndsInTornLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  ::close(fd);
  return last != '\n';
}

}  // namespace

std::unique_ptr<TRecordAppender> TRecordAppender::Open(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = "Could not open the record file " + path + ". " + common::ErrnoText(errno) + ".";
    return nullptr;
  }
  std::unique_ptr<TRecordAppender> file(new TRecordAppender(fd, path));
  file->torn_ = EndsInTornLine(path);
  return file;
}

TRecordAppender::~TRecordAppender() { ::close(fd_); }

TRecordAppender::TAppendResult TRecordAppender::Append(std::string_view line) {
  const std::lock_guard lock(mutex_);
  // After a torn line the record starts on a line of its own: the line feed
  // goes in the same write.
  std::string withBreak;
  if (torn_) {
    withBreak.reserve(line.size() + 1);
    withBreak.push_back('\n');
    withBreak.append(line);
    line = withBreak;
  }
  // One write() per line: with O_APPEND each lands whole at the end of the
  // file. The kernel takes less than all only when the disk fills or a file
  // size limit is reached in the middle of it; the rest then follows in
  // further writes (the lock keeps this run's other lines out of it), which
  // usually fail too and leave a torn line.
  const common::TWritten written = common::WriteFully(fd_, line, {}, {});
  const std::size_t done = written.Bytes;
  const int err = written.Error;
  if (done > 0) torn_ = done < line.size();
  if (err == 0) return {true, {}};
  if (reported_) return {false, {}};
  reported_ = true;
  return {false, "Could not write to the record file " + path_ + ". " + common::ErrnoText(err) + "."};
}

}  // namespace merrowin::records
