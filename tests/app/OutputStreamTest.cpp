// Console outputs on real pipes, sockets, terminals and files: a reader that
// stops, one that resumes, one that goes away, and the byte bound that holds
// writers back meanwhile. Each of a pipe, a socket and a terminal has its
// own way to be written without waiting and to report a reader that has
// gone, so each reader is tried on every kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "RuleName.h"
#include "Slack.h"
#include "app/OutputStream.h"
#include "common/ByteRoom.h"
#include "support/Pipe.h"

namespace merrowin::app {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using testsupport::TPipe;

// Everything that arrives within `limit`, until `want` bytes are there.
std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
  return testsupport::ReadUntil(
      fd, [want](const std::string& text) { return text.size() >= want; }, limit);
}

std::string Line(std::size_t i, std::size_t size) {
  std::string s = std::to_string(i) + ":";
  s.resize(size - 1, 'x');
  return s + "\n";
}

// The two ends of an output of one kind; the reader's end can go away.
struct TOutputEnds {
  int Write = -1;
  int Read = -1;
  explicit TOutputEnds(const std::string& kind) {
    int fds[2] = {-1, -1};
    if (kind == "pipe") {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      Read = fds[0];
      Write = fds[1];
    } else if (kind == "socket") {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      Write = fds[0];
      Read = fds[1];
    } else {
      // A terminal in raw mode, so that its bytes arrive as written.
      termios raw{};
      ::cfmakeraw(&raw);
      EXPECT_EQ(::openpty(&Read, &Write, nullptr, &raw, nullptr), 0);
    }
  }
  ~TOutputEnds() {
    CloseRead();
    ::close(Write);
  }
  TOutputEnds(const TOutputEnds&) = delete;
  TOutputEnds& operator=(const TOutputEnds&) = delete;
  void CloseRead() {
    if (Read >= 0) ::close(Read);
    Read = -1;
  }
};

struct TKind {
  const char* rule;
  int GoneErrno;  // what a write gets once the reader has gone
};

class OutputKinds : public testing::TestWithParam<TKind> {};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputKinds,
                         testing::Values(TKind{"pipe", EPIPE}, TKind{"socket", EPIPE}, TKind{"terminal", EIO}),
                         RuleName{});

TEST(OutputStream, AStoppedReaderHoldsUpNoPushAndTheStopCountsWhatIsLeft) {
  TPipe pipe;
  TOutputStream out(pipe.Write, nullptr, {});
  // Far more than a pipe holds: every push still returns at once.
  const auto start = TClock::now();
  for (std::size_t i = 0; i < 200; ++i) out.Push(Line(i, 4096), 1);
  EXPECT_LT(TClock::now() - start, Margin(2s));
  const auto stop = TClock::now();
  const std::size_t unwritten = out.Finish(TClock::now() + 200ms);
  EXPECT_LT(TClock::now() - stop, Margin(2s));
  // The pipe took its 64 KiB, the rest was counted, whole lines only.
  EXPECT_GT(unwritten, 150U);
  EXPECT_LT(unwritten, 200U);
  EXPECT_EQ(out.BrokenErrno(), 0);
}

TEST_P(OutputKinds, AReaderThatResumesGetsEveryByteInOrderAndNoPushWaits) {
  TOutputEnds ends(GetParam().rule);
  common::TByteRoom budget(std::size_t{1} << 20);
  std::string expected;
  {
    TOutputStream out(ends.Write, &budget, {});
    const auto start = TClock::now();
    for (std::size_t i = 0; i < 100; ++i) {
      expected += Line(i, 3000);
      budget.Hold(3000);
      out.Push(Line(i, 3000), 1);
    }
    EXPECT_LT(TClock::now() - start, Margin(2s));  // far more than the output holds
    std::this_thread::sleep_for(Margin(100ms));    // the reader is paused; the writer waits
    EXPECT_EQ(ReadFor(ends.Read, expected.size(), Margin(10s)), expected);
    EXPECT_EQ(out.Finish(TClock::now() + 1s), 0U);
  }
  EXPECT_EQ(budget.Held(), 0U);  // every byte given back, however it was written
}

TEST_P(OutputKinds, PushesFromSeveralThreadsArriveWhole) {
  TOutputEnds ends(GetParam().rule);
  TOutputStream out(ends.Write, nullptr, {});
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 200;
  constexpr std::size_t kSize = 101;
  std::vector<std::thread> pushers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&out, t] {
      for (std::size_t i = 0; i < kEach; ++i) out.Push(std::string(kSize - 1, static_cast<char>('a' + t)) + "\n", 1);
    });
  }
  const std::string got = ReadFor(ends.Read, kThreads * kEach * kSize, Margin(10s));
  for (auto& p : pushers) p.join();
  ASSERT_EQ(got.size(), kThreads * kEach * kSize);
  for (std::size_t at = 0; at < got.size(); at += kSize) {
    ASSERT_EQ(got.substr(at, kSize), std::string(kSize - 1, got[at]) + "\n") << "a push torn at byte " << at;
  }
  EXPECT_EQ(out.Finish(TClock::now() + 1s), 0U);
}

TEST_P(OutputKinds, AReaderThatGoesAwayIsReportedOnceAndTheRestIsCounted) {
  TOutputEnds ends(GetParam().rule);
  std::atomic<int> reports{0};
  std::atomic<int> reported{0};
  TOutputStream out(ends.Write, nullptr, [&](int err) {
    reported = err;
    ++reports;
  });
  out.Push("first\n", 1);
  EXPECT_EQ(ReadFor(ends.Read, 6, Margin(5s)), "first\n");
  ends.CloseRead();
  out.Push("second\n", 1);
  const auto end = TClock::now() + Margin(5s);
  while (reports == 0 && TClock::now() < end) std::this_thread::sleep_for(5ms);
  out.Push("third\n", 1);
  EXPECT_EQ(out.Finish(TClock::now() + 1s), 2U);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(reported, GetParam().GoneErrno);
  EXPECT_EQ(out.BrokenErrno(), GetParam().GoneErrno);
}

TEST(OutputStream, AStalledSocketWaitsWithoutBlockingAndDeliversOnceRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    TOutputStream out(sv[0], nullptr, {});
    std::string expected;
    for (std::size_t i = 0; i < 200; ++i) {
      expected += Line(i, 4096);
      out.Push(Line(i, 4096), 1);
    }
    EXPECT_EQ(ReadFor(sv[1], expected.size(), Margin(10s)), expected);
    EXPECT_EQ(out.Finish(TClock::now() + 1s), 0U);
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(OutputStream, AFileGetsTheBytesExactly) {
  char path[] = "/tmp/merrowin-output-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    TOutputStream out(fd, nullptr, {});
    for (int b = 0; b < 256; ++b) {
      const std::string bytes(1, static_cast<char>(b));
      expected += bytes;
      out.Push(bytes, 0);
    }
    EXPECT_EQ(out.Finish(TClock::now() + 5s), 0U);
  }
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadFor(fd, expected.size(), 1s), expected);
  ::close(fd);
  ::unlink(path);
}

TEST(OutputStream, TheBudgetHoldsWritersBackUntilTheReaderDrains) {
  TPipe pipe;
  common::TByteRoom budget(64 * 1024);
  TOutputStream out(pipe.Write, &budget, {});
  std::atomic<std::size_t> pushed{0};
  constexpr std::size_t kLines = 100;
  std::thread writer([&] {
    for (std::size_t i = 0; i < kLines; ++i) {
      budget.Acquire(4096);
      out.Push(Line(i, 4096), 1);
      ++pushed;
    }
  });
  // The pipe holds 64 KiB and the budget 64 KiB more: the writer stops
  // well short of the end while nobody reads.
  std::this_thread::sleep_for(Margin(300ms));
  EXPECT_LE(pushed.load(), 40U);
  EXPECT_LE(budget.Held(), budget.Limit());
  const std::string got = ReadFor(pipe.Read, kLines * 4096, Margin(10s));
  writer.join();
  EXPECT_EQ(got.size(), kLines * 4096);
  EXPECT_EQ(out.Finish(TClock::now() + 1s), 0U);
  EXPECT_EQ(budget.Held(), 0U);
}

}  // namespace
}  // namespace merrowin::app
