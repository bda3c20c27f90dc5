// Reading a file of record lines: one record a line (LF; a CR before it is
// dropped), lines of nothing but blanks take no number, every other line is
// numbered from 1 whether it reads or not, so the numbers of the good ones
// never shift. A line that is not a record line (ReadRecordLine) is a bad
// line: counted, and passed over. A postback's line is passed over too,
// neither numbered nor counted, unless the wants ask for postbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "records/RecordLine.h"

namespace merrowin::records {

struct TNumberedRecord {
  std::size_t Number = 0;  // counted from 1 over the file's non-blank lines
  TRecordLine Record;
};

// A whole file of records, parsed.
struct TRecordFile {
  std::vector<TNumberedRecord> Records;
  std::size_t BadLines = 0;
};

// The records of a file's text, pure.
TRecordFile ParseRecordLines(std::string_view text, const TRecordLineWants& wants = {});

// Reads a record file as a stream: one line in memory at a time, each line
// looked at once (time linear in the file's size, however long a line).
class TRecordFileReader {
 public:
  // Fails with the system's reason ("No such file or directory", "Is a
  // directory") when the file cannot be opened for reading. The names
  // `wants` points to must outlive the reader.
  static common::TResult<TRecordFileReader> Open(const std::filesystem::path& file, const TRecordLineWants& wants = {});

  TRecordFileReader(TRecordFileReader&& other) noexcept;
  TRecordFileReader& operator=(TRecordFileReader&&) = delete;
  TRecordFileReader(const TRecordFileReader&) = delete;
  TRecordFileReader& operator=(const TRecordFileReader&) = delete;
  ~TRecordFileReader();

  // The next record, nothing at the end of the file or on a read error
  // (then ReadError() says why). Bad lines on the way are counted.
  std::optional<TNumberedRecord> Next();

  std::size_t BadLines() const { return badLines_; }
  // The number the last line read got (good or bad).
  std::size_t LinesNumbered() const { return number_; }
  std::uint64_t BytesRead() const { return bytesRead_; }
  // The line of the record Next() gave last, as the file holds it (without
  // its line feed), valid until the next call; and where it starts in the
  // file. For a reader that keeps lines as they are (the notifications
  // window's rows).
  std::string_view Line() const { return line_; }
  std::uint64_t LineOffset() const { return lineOffset_; }
  // Empty unless a read failed.
  const std::string& ReadError() const { return readError_; }

 private:
  TRecordFileReader(int fd, const TRecordLineWants& wants) : fd_(fd), wants_(wants) {}
  // Fills buffer_ until it holds a line end past scanned_ or the file
  // ends; false at the end of the file with nothing left.
  bool NextLine(std::string_view& line);

  int fd_ = -1;
  TRecordLineWants wants_;
  std::string buffer_;
  std::size_t begin_ = 0;           // the start of the unread part of buffer_
  std::size_t scanned_ = 0;         // buffer_ before this has no line end after begin_
  std::uint64_t bufferOffset_ = 0;  // where buffer_[0] is in the file
  std::string_view line_;
  std::uint64_t lineOffset_ = 0;
  bool eof_ = false;
  std::size_t number_ = 0;
  std::size_t badLines_ = 0;
  std::uint64_t bytesRead_ = 0;
  std::string readError_;
};

// Reads and parses a whole file; fails with the system's reason when it
// cannot be opened or read.
common::TResult<TRecordFile> ReadRecordFile(const std::filesystem::path& file, const TRecordLineWants& wants = {});

// The note for standard error when lines were bad ("records.jsonl: 2
// lines are not records and were skipped"); empty when none were.
std::string SkippedLinesNote(std::string_view file, std::size_t skipped);

}  // namespace merrowin::records
