#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/RecordAppender.h"
#include "records/ResendIndex.h"
#include "support/JsonLines.h"
#include "support/TestPki.h"

namespace merrowin::records {
namespace {

using testsupport::ReadWholeFile;

// The appender at `path`; nothing, with the reason in a failed expectation,
// when it cannot be opened.
std::unique_ptr<TRecordAppender> MustOpen(const std::string& path) {
  auto opened = TRecordAppender::Open(path);
  if (!opened) {
    ADD_FAILURE() << opened.Error();
    return nullptr;
  }
  return std::move(opened).Value();
}

TEST(RecordFile, CreatesWithMode0600AndAppendsWithoutTruncating) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  {
    auto f = MustOpen(path);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->Append("{\"n\":1}\n").Written);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = MustOpen(path);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Append("{\"n\":2}\n").Written);
  EXPECT_EQ(ReadWholeFile(path), "{\"n\":1}\n{\"n\":2}\n");
}

TEST(RecordFile, AFileThatCannotBeOpenedSaysWhy) {
  testsupport::TTempDir dir;
  const auto opened = TRecordAppender::Open(dir.File("no/such/dir.jsonl"));
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Error(),
            "Could not open the record file " + dir.File("no/such/dir.jsonl") + ". No such file or directory.");
}

TEST(RecordFile, AFailingWriteIsReportedOnce) {
  auto f = MustOpen("/dev/full");
  ASSERT_NE(f, nullptr);
  const auto first = f->Append("{}\n");
  EXPECT_FALSE(first.Written);
  EXPECT_EQ(first.Report, "Could not write to the record file /dev/full. No space left on device.");
  for (int i = 0; i < 3; ++i) {
    const auto later = f->Append("{}\n");
    EXPECT_FALSE(later.Written);
    EXPECT_TRUE(later.Report.empty());
  }
}

const std::string kWhole = R"({"received":"2026-12-24T09:00:00.000Z","params":[["ipn_track_id","T1"]]})"
                           "\n";
const std::string kCut = R"({"received":"2026-12-24T09:00:01.000Z","params":[["ipn_track_id","T2"]]})"
                         "\n";

// In a child process: appends kWhole and kCut with the file size limited to
// a little more than kWhole, then kWhole again without the limit, and says
// on standard error how each went.
[[noreturn]] void AppendUnderLimit(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit r{kWhole.size() + 10, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &r);
  auto opened = TRecordAppender::Open(path);
  if (!opened) ::_exit(2);
  const auto& f = *opened;
  const bool first = f->Append(kWhole).Written;
  const auto second = f->Append(kCut);
  r.rlim_cur = RLIM_INFINITY;  // the death test's capture of standard error is a file too
  ::setrlimit(RLIMIT_FSIZE, &r);
  const auto third = f->Append(kWhole);
  std::fprintf(stderr, "%d %d %d [%s] [%s]", first ? 1 : 0, second.Written ? 1 : 0, third.Written ? 1 : 0,
               second.Report.c_str(), third.Report.c_str());
  ::_exit(0);  // standard error is unbuffered: nothing is left to flush
}

TEST(RecordFile, ALineCutByAFileSizeLimitIsReportedAndTheNextRecordStartsALine) {
  // The one case where the kernel takes part of a line: the limit is reached
  // in the middle of it. The rest then fails and the torn line is left.
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  EXPECT_EXIT(AppendUnderLimit(path), ::testing::ExitedWithCode(0),
              "^1 0 1 \\[Could not write to the record file .*r\\.jsonl\\. File too large\\.\\] \\[\\]$");
  EXPECT_EQ(ReadWholeFile(path), kWhole + kCut.substr(0, 10) + "\n" + kWhole);
  TResendIndex index;
  const auto records = index.SeedFromFile(path);
  ASSERT_TRUE(records.Ok()) << records.Error();
  EXPECT_EQ(*records, 2u);
}

TEST(RecordFile, AfterARunThatLeftATornLineTheFirstRecordStartsALine) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  std::ofstream(path, std::ios::binary) << kWhole << kCut.substr(0, 10);
  auto f = MustOpen(path);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Append(kCut).Written);
  EXPECT_TRUE(f->Append(kWhole).Written);
  EXPECT_EQ(ReadWholeFile(path), kWhole + kCut.substr(0, 10) + "\n" + kCut + kWhole);
}

TEST(RecordFile, LinesFromManyThreadsAndTwoOpeningsNeverInterleave) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  auto a = MustOpen(path);
  auto b = MustOpen(path);  // as a second run on the same file
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 16, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TRecordAppender& f = t % 2 == 0 ? *a : *b;
      // Lines of different lengths, some longer than a page.
      const std::string pad(static_cast<std::size_t>(100 + t * 700), static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) {
        const nlohmann::json j = {{"t", t}, {"i", i}, {"pad", pad}};
        EXPECT_TRUE(f.Append(j.dump() + "\n").Written);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(ReadWholeFile(path));
  std::set<std::pair<int, int>> seen;
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);  // throws on an interleaved line
    const int t = j["t"];
    EXPECT_EQ(j["pad"].get<std::string>().size(), static_cast<std::size_t>(100 + t * 700));
    EXPECT_TRUE(seen.emplace(t, j["i"].get<int>()).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace merrowin::records

namespace merrowin::records {
namespace {

// In a child process (a file size limit applies to the whole process):
// written, failed twice, written, failed, and says on standard error which
// of the five got a report, then how many were lost.
[[noreturn]] void AppendInEpisodes(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  auto opened = TRecordAppender::Open(path);
  if (!opened) ::_exit(2);
  const auto& f = *opened;
  const auto limit = [&](bool on) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    const rlimit r{on ? static_cast<rlim_t>(st.st_size) : RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &r);
  };
  std::string said;
  const auto append = [&] {
    const auto r = f->Append(kWhole);
    said += r.Written ? "w" : r.Report.empty() ? "-" : "R";
  };
  append();
  limit(true);
  append();
  append();
  limit(false);
  append();
  limit(true);
  append();
  limit(false);
  std::fprintf(stderr, "%s %zu", said.c_str(), f->Lost());
  ::_exit(0);
}

TEST(RecordFile, EachEpisodeOfFailedWritesIsReportedAndEveryLostLineCounted) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  EXPECT_EXIT(AppendInEpisodes(path), ::testing::ExitedWithCode(0), "^wR-wR 3$");
  EXPECT_EQ(ReadWholeFile(path), kWhole + kWhole);
}

TEST(RecordFile, ReopenGoesToTheFileNowAtThePath) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  auto f = MustOpen(path);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Append(kWhole).Written);
  ASSERT_EQ(std::rename(path.c_str(), dir.File("r.1").c_str()), 0);
  EXPECT_TRUE(f->Append(kCut).Written);
  ASSERT_TRUE(f->Reopen().Ok());
  EXPECT_TRUE(f->Append(kWhole).Written);
  EXPECT_EQ(ReadWholeFile(dir.File("r.1")), kWhole + kCut);
  EXPECT_EQ(ReadWholeFile(path), kWhole);
  EXPECT_EQ(f->Lost(), 0u);
}

// Opening by the rules for links, FIFOs and modes, as the user given.
TEST(RecordFile, OpeningRefusesOthersLinksAndReaderlessFifosAndTellsOfReadableFiles) {
  testsupport::TTempDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  if (st.st_uid != 0) {
    // Another user than the link's owner: refused, nothing created.
    const auto refused = OpenRecordFile(link, st.st_uid + 1);
    ASSERT_FALSE(refused.Ok());
    EXPECT_EQ(refused.Error(), "Refusing to open the record file " + link + ": it is a symbolic link owned by user " +
                                   std::to_string(st.st_uid) +
                                   ", neither this user nor root (use the file's own path, or a link of your own).");
    EXPECT_NE(::stat(target.c_str(), &st), 0);
  }
  // The link's owner: followed.
  {
    auto own = OpenRecordFile(link, ::geteuid());
    ASSERT_TRUE(own.Ok()) << own.Error();
    EXPECT_FALSE(own->OthersRead);
    // Made blocking again for the writes.
    EXPECT_EQ(::fcntl(own->Fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(own->Fd);
  }
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  {
    auto readable = OpenRecordFile(target, ::geteuid());
    ASSERT_TRUE(readable.Ok()) << readable.Error();
    EXPECT_TRUE(readable->OthersRead);
    ::close(readable->Fd);
  }
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto noReader = OpenRecordFile(fifo, ::geteuid());
  ASSERT_FALSE(noReader.Ok());
  EXPECT_EQ(noReader.Error(),
            "Could not open the record file " + fifo + ". It is a FIFO (named pipe) that no process reads.");
  // With a reader it opens, and writes block as they did before.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto withReader = OpenRecordFile(fifo, ::geteuid());
  ASSERT_TRUE(withReader.Ok()) << withReader.Error();
  EXPECT_FALSE(withReader->OthersRead);
  EXPECT_EQ(::fcntl(withReader->Fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(withReader->Fd);
  ::close(reader);
}

}  // namespace
}  // namespace merrowin::records
