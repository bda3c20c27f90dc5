// The real binary against a hostile sender and a hostile or unlucky record
// file: keys that would fill memory, a file size limit, planted links, a
// FIFO nobody reads, a file others can read, and rotation.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Slack.h"
#include "robustness/Probe.h"
#include "support/ChildProcess.h"
#include "support/JsonLines.h"
#include "support/LoopbackClient.h"
#include "support/TestPki.h"
#include "support/WireText.h"

namespace merrowin::robustness {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FormPost;
using testsupport::kStandardReply;
using testsupport::ReadWholeFile;

const std::string kBinary = MERROWIN_BINARY;
// Nothing listens there: each validation fails at once with a box on
// standard error, and the record is still written.
const std::string kNoEndpoint = "https://127.0.0.1:1/cgi-bin/webscr";

std::vector<std::string> Args(const std::string& record) {
  return {"--console", "--port", "0", "--endpoint", kNoEndpoint, "--record", record};
}

std::string Send(int port, const std::string& body) {
  return listener::test::Exchange(port, FormPost(body), Margin(20s)).Bytes;
}

std::size_t Lines(const std::string& path) { return testsupport::CountLines(ReadWholeFile(path)); }

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// ---- the resend index --------------------------------------------------

// The environment for a child whose resident size is measured: under
// AddressSanitizer freed memory waits in a quarantine (256 MB by default)
// before it is used again, so every request's buffers would stay resident
// whatever the program keeps. With no quarantine the size is the program's
// again; elsewhere the setting is read by nothing.
std::vector<std::string> MeasurableEnv() {
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string options = given == nullptr || *given == '\0' ? "" : std::string(given) + ":";
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=0"};
}

// Each distinct ipn_track_id is remembered as a digest, not whole: senders
// choosing huge distinct ids leave the process's size where it was. Kept
// whole, 160 ids of 512 KiB would hold 80 MB.
TEST(RecordFileAttack, HugeDistinctTrackIdsDoNotGrowTheProcess) {
  // /dev/null takes every record and keeps nothing: what stays resident is
  // the index's.
  ChildProcess p(kBinary, Args("/dev/null"), MeasurableEnv());
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  const std::string huge(512 * 1024, 'T');
  ASSERT_EQ(Send(*port, "ipn_track_id=warm" + huge), kStandardReply);
  const std::size_t before = ReadStatus(p.Pid()).VmRSSKiB;
  constexpr int kIds = 160;
  for (int i = 0; i < kIds; ++i)
    ASSERT_EQ(Send(*port, "txn_id=1&ipn_track_id=" + std::to_string(i) + huge), kStandardReply) << i;
  const std::size_t after = ReadStatus(p.Pid()).VmRSSKiB;
  EXPECT_LT(after, before + 24 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
}

// Seeding from a record file full of huge ids stays as small: the program
// started on it is about the size of one started on an empty file.
TEST(RecordFileAttack, SeedingFromAFileOfHugeTrackIdsStaysSmall) {
  testsupport::TTempDir dir;
  const std::string empty = dir.File("empty.jsonl");
  const std::string full = dir.File("full.jsonl");
  std::ofstream(empty, std::ios::binary).flush();
  {
    std::ofstream out(full, std::ios::binary);
    const std::string huge(512 * 1024, 'S');
    for (int i = 0; i < 160; ++i)
      out << R"({"received":"2026-12-24T09:00:00.000Z","params":[["ipn_track_id",")" << i << huge << "\"]]}\n";
  }
  ::chmod(empty.c_str(), 0600);
  ::chmod(full.c_str(), 0600);
  std::size_t rss[2] = {};
  for (int k = 0; k < 2; ++k) {
    ChildProcess p(kBinary, Args(k == 0 ? empty : full), MeasurableEnv());
    ASSERT_TRUE(p.ListeningPort(Margin(30s))) << p.Stderr();
    rss[k] = ReadStatus(p.Pid()).VmRSSKiB;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
  }
  EXPECT_LT(rss[1], rss[0] + 24 * 1024) << "empty file " << rss[0] << " KiB, full file " << rss[1] << " KiB";
}

// ---- failed writes -----------------------------------------------------

// A file size limit (ulimit -f, set here on the running child) makes writes
// fail with EFBIG instead of killing the program; each episode of failures
// after a written record is said once, senders get their 200 throughout,
// and at exit the lost records are counted with exit status 1.
TEST(RecordFileAttack, AFileSizeLimitIsAFailedWriteAndEachEpisodeIsSaid) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("r.jsonl");
  ChildProcess p(kBinary, Args(path));
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  const auto limitTo = [&](rlim_t bytes) {
    const rlimit r{bytes, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(p.Pid(), RLIMIT_FSIZE, &r, nullptr), 0);
  };
  const auto sizeNow = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<rlim_t>(st.st_size);
  };
  const std::string report = "Could not write to the record file " + path + ". File too large.";

  ASSERT_EQ(Send(*port, "txn_id=W1"), kStandardReply);
  limitTo(sizeNow());
  ASSERT_EQ(Send(*port, "txn_id=L1"), kStandardReply);
  ASSERT_EQ(Send(*port, "txn_id=L2"), kStandardReply);
  EXPECT_TRUE(p.WaitForStderr(report, Margin(5s))) << p.Stderr();
  limitTo(RLIM_INFINITY);
  ASSERT_EQ(Send(*port, "txn_id=W2"), kStandardReply);
  limitTo(sizeNow());
  ASSERT_EQ(Send(*port, "txn_id=L3"), kStandardReply);
  EXPECT_TRUE(Eventually([&] { return Count(p.Stderr(), report) == 2; }, Margin(5s))) << p.Stderr();
  limitTo(RLIM_INFINITY);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(20s)), 1) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_EQ(Count(err, report), 2u) << err;
  EXPECT_NE(err.find("merrowin: 3 records could not be written to the record file " + path + "\n"), std::string::npos)
      << err;
  const auto records = testsupport::ParseJsonLines(ReadWholeFile(path));
  ASSERT_EQ(records.Records.size(), 2u) << ReadWholeFile(path);
  EXPECT_TRUE(records.Bad.empty());
}

// ---- opening the file --------------------------------------------------

// A link planted in a shared directory by another user is refused, saying
// so, and nothing is created where it points; a link of this user's own is
// followed.
TEST(RecordFileAttack, ALinkOfAnotherUserIsRefusedAndOneOfOurOwnFollowed) {
  testsupport::TTempDir dir;
  const std::string target = dir.File("target.jsonl");
  const std::string planted = dir.File("planted.jsonl");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ASSERT_EQ(::lchown(planted.c_str(), 4242, 4242), 0);
  {
    ChildProcess p(kBinary, Args(planted));
    EXPECT_EQ(p.Wait(Margin(10s)), 1);
    EXPECT_NE(p.Stderr().find("Refusing to open the record file " + planted +
                              ": it is a symbolic link owned by user 4242, neither this user nor root"),
              std::string::npos)
        << p.Stderr();
  }
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "the link's target was created";

  const std::string mine = dir.File("mine.jsonl");
  ASSERT_EQ(::symlink(target.c_str(), mine.c_str()), 0);
  ChildProcess p(kBinary, Args(mine));
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  ASSERT_EQ(Send(*port, "txn_id=M1"), kStandardReply);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
  EXPECT_EQ(Lines(target), 1u);
}

// A FIFO with no reader would block the start in open(), beyond the reach
// of SIGTERM: it is an error at start instead.
TEST(RecordFileAttack, AFifoWithoutAReaderFailsTheStart) {
  testsupport::TTempDir dir;
  const std::string fifo = dir.File("r.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess p(kBinary, Args(fifo));
  const auto status = p.Wait(Margin(10s));
  if (!status) p.Signal(SIGKILL);
  EXPECT_EQ(status, 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Could not open the record file " + fifo +
                            ". It is a FIFO (named pipe) that no process reads."),
            std::string::npos)
      << p.Stderr();
}

// Records hold payers' names and addresses: an existing file its group or
// others can read gets one warning line, and its mode is left alone.
TEST(RecordFileAttack, AFileOthersCanReadGetsOneWarningAndKeepsItsMode) {
  testsupport::TTempDir dir;
  for (const mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.File("r" + std::to_string(mode) + ".jsonl");
    std::ofstream(path, std::ios::binary).flush();
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ChildProcess p(kBinary, Args(path));
    ASSERT_TRUE(p.ListeningPort(Margin(10s))) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
    const std::string warning = "merrowin: Warning: the record file " + path +
                                " can be read by its group or by others; records hold payers' names and addresses "
                                "(chmod 600 to keep them private).\n";
    EXPECT_EQ(Count(p.Stderr(), warning), mode == 0600 ? 0u : 1u) << p.Stderr();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
  }
}

// ---- rotation ----------------------------------------------------------

// mv, then SIGUSR1: the records that follow go to a new file at the path.
TEST(RecordFileAttack, SigUsr1ReopensTheRecordFileAfterItWasMoved) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("ipn.jsonl");
  const std::string moved = dir.File("ipn.jsonl.1");
  ChildProcess p(kBinary, Args(path));
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  ASSERT_EQ(Send(*port, "txn_id=before"), kStandardReply);
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(Send(*port, "txn_id=between"), kStandardReply);  // still the open file
  p.Signal(SIGUSR1);
  struct stat st {};
  ASSERT_TRUE(Eventually([&] { return ::stat(path.c_str(), &st) == 0; }, Margin(5s)));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Send(*port, "txn_id=after"), kStandardReply);
  p.Signal(SIGUSR1);  // twice: still running, still the same file
  ASSERT_EQ(Send(*port, "txn_id=after2"), kStandardReply);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
  const auto old = testsupport::ParseJsonLines(ReadWholeFile(moved));
  const auto now = testsupport::ParseJsonLines(ReadWholeFile(path));
  ASSERT_EQ(old.Records.size(), 2u);
  ASSERT_EQ(now.Records.size(), 2u);
  EXPECT_EQ(old.Records[1].at("body"), "txn_id=between");
  EXPECT_EQ(now.Records[0].at("body"), "txn_id=after");
  EXPECT_EQ(now.Records[1].at("body"), "txn_id=after2");
}

// A reopening that fails (the directory is gone) is said, and the records
// keep going to the file that was open.
TEST(RecordFileAttack, AReopeningThatFailsIsSaidAndTheOldFileKeepsTheRecords) {
  testsupport::TTempDir dir;
  const std::string sub = dir.File("logs");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string path = sub + "/ipn.jsonl";
  const std::string moved = dir.File("ipn.jsonl.1");
  ChildProcess p(kBinary, Args(path));
  const auto port = p.ListeningPort(Margin(10s));
  ASSERT_TRUE(port) << p.Stderr();
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  p.Signal(SIGUSR1);
  const std::string said = "Could not open the record file " + path +
                           ". No such file or directory. The records still go to the file opened before.";
  EXPECT_TRUE(p.WaitForStderr(said, Margin(5s))) << p.Stderr();
  ASSERT_EQ(Send(*port, "txn_id=kept"), kStandardReply);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(Margin(20s)), 0) << p.Stderr();
  EXPECT_EQ(Lines(moved), 1u);
}

}  // namespace
}  // namespace merrowin::robustness
