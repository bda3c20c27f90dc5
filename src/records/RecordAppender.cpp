#include "records/RecordAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/Posix.h"

namespace merrowin::records {
namespace {

// True when the open file has bytes and its last one is no line feed: an
// earlier run stopped in the middle of a line. Read through a descriptor of
// its own on the very file opened (the path may have changed meanwhile);
// a file this user may not read counts as whole.
bool EndsInTornLine(int writeFd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(writeFd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char last = '\n';
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  ::close(fd);
  return last != '\n';
}

std::string CannotOpen(const std::string& path, const std::string& why) {
  return "Could not open the record file " + path + ". " + why + ".";
}

bool SameLink(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid;
}

}  // namespace

common::TResult<TOpenedRecordFile> OpenRecordFile(const std::string& path, uid_t user) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) {
    // The last component is a symbolic link: followed only when its owner
    // is this user or root, checked before and after the open so that a
    // link swapped meanwhile is not taken for the one checked.
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return common::Fail(CannotOpen(path, common::ErrnoText(errno)));
    if (S_ISLNK(link.st_mode) && link.st_uid != user && link.st_uid != 0)
      return common::Fail("Refusing to open the record file " + path + ": it is a symbolic link owned by user " +
                          std::to_string(link.st_uid) +
                          ", neither this user nor root (use the file's own path, or a link of your own).");
    fd = ::open(path.c_str(), kFlags, 0600);
    if (fd >= 0) {
      struct stat after {};
      if (::lstat(path.c_str(), &after) != 0 || !SameLink(link, after)) {
        ::close(fd);
        return common::Fail("Refusing to open the record file " + path +
                            ": the symbolic link changed while it was opened.");
      }
    }
  }
  if (fd < 0) {
    const int err = errno;
    // O_NONBLOCK: a FIFO nobody reads fails at once instead of blocking the start.
    if (err == ENXIO) return common::Fail(CannotOpen(path, "It is a FIFO (named pipe) that no process reads"));
    return common::Fail(CannotOpen(path, common::ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
    const int err = errno;
    ::close(fd);
    return common::Fail(CannotOpen(path, common::ErrnoText(err)));
  }
  TOpenedRecordFile opened;
  opened.Fd = fd;
  opened.Torn = EndsInTornLine(fd, st);
  // A file made by this open has mode 0600 (less the umask): only an
  // existing one can be readable by others.
  opened.OthersRead = S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  return opened;
}

common::TResult<std::unique_ptr<TRecordAppender>> TRecordAppender::Open(const std::string& path) {
  auto opened = OpenRecordFile(path, ::geteuid());
  if (!opened) return common::Fail(opened.Error());
  std::unique_ptr<TRecordAppender> file(new TRecordAppender(opened->Fd, path));
  file->torn_ = opened->Torn;
  if (opened->OthersRead)
    file->warning_ = "Warning: the record file " + path +
                     " can be read by its group or by others; records hold payers' names and addresses "
                     "(chmod 600 to keep them private).";
  return file;
}

TRecordAppender::~TRecordAppender() { ::close(fd_); }

common::TStatus TRecordAppender::Reopen() {
  auto opened = OpenRecordFile(path_, ::geteuid());
  if (!opened) return common::Fail(opened.Error());
  const std::lock_guard lock(mutex_);
  ::close(fd_);
  fd_ = opened->Fd;
  torn_ = opened->Torn;
  // A new file: a failure there is a new episode, said again.
  failing_ = false;
  return common::Done();
}

std::size_t TRecordAppender::Lost() const {
  const std::lock_guard lock(mutex_);
  return lost_;
}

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
  // usually fail too and leave a torn line. Past a file size limit the
  // write fails with EFBIG (SIGXFSZ is ignored, see main): a failed write
  // like any other.
  const common::TWritten written = common::WriteFully(fd_, line, {}, {});
  const std::size_t done = written.Bytes;
  const int err = written.Error;
  if (done > 0) torn_ = done < line.size();
  if (err == 0) {
    failing_ = false;  // the episode is over: the next failure is said again
    return {true, {}};
  }
  ++lost_;
  if (failing_) return {false, {}};
  failing_ = true;
  return {false, "Could not write to the record file " + path_ + ". " + common::ErrnoText(err) + "."};
}

}  // namespace merrowin::records
