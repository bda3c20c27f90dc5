/*
 * Cuts text at its line feeds and turns the lines into numbered records, either from a string
 * already in memory or from a descriptor read piece by piece. Both routes pass their lines through
 * TakeLine, so numbering and bad-line counting come out the same. The streaming route runs Open,
 * then Next until it gives nothing, then ReadError to tell the end of the file from a failure. Its
 * lines are views into a buffer that the following call may shift or grow, so a caller copies what
 * it wants to keep.
 */
#include "records/RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Posix.h"
#include "common/Text.h"
#include "records/Limits.h"

namespace merrowin::records {
namespace {

// One line of the file (its LF gone): blank, a record, or a bad line.
std::optional<TNumberedRecord> TakeLine(std::string_view line, const TRecordLineWants& wants, std::size_t& number,
                                        std::size_t& badLines) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (common::TrimBlanks(line).empty()) return std::nullopt;
  auto read = ReadRecordLine(line, wants);
  // A postback's line is no notification: passed over, unnumbered, unless asked for.
  if (read && read->Postback && !wants.Postbacks) return std::nullopt;
  // The count moves before the failure check, so a bad line takes a number too: with good, bad,
  // good the records come out as 1 and 3.
  ++number;
  if (!read) {
    ++badLines;
    return std::nullopt;
  }
  return TNumberedRecord{number, std::move(read).Value()};
}

}  // namespace

TRecordFile ParseRecordLines(std::string_view text, const TRecordLineWants& wants) {
  TRecordFile file;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A final LF leaves the text empty and ends the loop, so it adds no extra line; a last line
    // without an LF is still taken.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (auto r = TakeLine(line, wants, number, file.BadLines)) file.Records.push_back(std::move(*r));
  }
  return file;
}

common::TResult<TRecordFileReader> TRecordFileReader::Open(const std::filesystem::path& file,
                                                           const TRecordLineWants& wants) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // Opening a directory read-only succeeds, hence the test here. The reason is saved before
    // close, which may change errno.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return common::Fail(common::ErrnoText(err));
  }
  return TRecordFileReader(fd, wants);
}

TRecordFileReader::TRecordFileReader(TRecordFileReader&& other) noexcept
    : fd_(other.fd_),
      wants_(other.wants_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      scanned_(other.scanned_),
      bufferOffset_(other.bufferOffset_),
      lineOffset_(other.lineOffset_),
      eof_(other.eof_),
      number_(other.number_),
      badLines_(other.badLines_),
      bytesRead_(other.bytesRead_),
      readError_(std::move(other.readError_)) {
  // The moved-from reader gives up the descriptor, or both destructors would close it.
  other.fd_ = -1;
}

TRecordFileReader::~TRecordFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool TRecordFileReader::NextLine(std::string_view& line) {
  for (;;) {
    // Only the bytes not looked at yet are searched, so a line that takes
    // many reads costs its length once.
    const void* lf = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (lf != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
      line = std::string_view(buffer_).substr(begin_, at - begin_);
      lineOffset_ = bufferOffset_ + begin_;
      begin_ = scanned_ = at + 1;
      return true;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (begin_ == buffer_.size()) return false;
      line = std::string_view(buffer_).substr(begin_);
      lineOffset_ = bufferOffset_ + begin_;
      begin_ = scanned_ = buffer_.size();
      return true;
    }
    // What was handed out is no longer needed: keep only the line begun.
    buffer_.erase(0, begin_);
    // The offsets follow the erase: with "ab", LF, "cd" in the buffer and "ab" handed out, begin_
    // is 3 and scanned_ 5; "cd" stays, bufferOffset_ grows by 3, scanned_ becomes 2 and begin_ 0.
    bufferOffset_ += begin_;
    scanned_ -= begin_;
    begin_ = 0;
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + kRecordFileReadPiece);
    ssize_t got = 0;
    do {
      got = ::read(fd_, buffer_.data() + kept, kRecordFileReadPiece);
    } while (got < 0 && errno == EINTR);
    if (got < 0) readError_ = common::ErrnoText(errno);
    buffer_.resize(kept + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) eof_ = true;
    bytesRead_ += static_cast<std::uint64_t>(got > 0 ? got : 0);
    // After a failed read the partial line is not handed out, as its end is unknown.
    if (!readError_.empty()) return false;
  }
}

std::optional<TNumberedRecord> TRecordFileReader::Next() {
  std::string_view line;
  while (NextLine(line)) {
    if (auto r = TakeLine(line, wants_, number_, badLines_)) {
      // TakeLine trims its own copy of the view, so a CR before the LF is still in line_.
      line_ = line;
      return r;
    }
  }
  return std::nullopt;
}

common::TResult<TRecordFile> ReadRecordFile(const std::filesystem::path& file, const TRecordLineWants& wants) {
  auto reader = TRecordFileReader::Open(file, wants);
  if (!reader) return common::Fail(reader.Error());
  TRecordFile parsed;
  while (auto r = reader->Next()) parsed.Records.push_back(std::move(*r));
  if (!reader->ReadError().empty()) return common::Fail(reader->ReadError());
  parsed.BadLines = reader->BadLines();
  return parsed;
}

std::string SkippedLinesNote(std::string_view file, std::size_t skipped) {
  if (skipped == 0) return {};
  return std::string(file) + ": " + std::to_string(skipped) +
         (skipped == 1 ? " line is not a record and was skipped" : " lines are not records and were skipped");
}

}  // namespace merrowin::records
