// The POSIX wrappers' failure paths on real pipes: a reader that is gone, a
// descriptor that stays full, a wait that runs out with a signal in it; and
// a thread's name, cut to what the kernel keeps.
#include "common/Posix.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/Pipe.h"

namespace merrowin::common {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using testsupport::TPipe;

TEST(WriteAll, AReaderThatIsGoneGivesEpipeAndTheSignalStaysWithTheThread) {
  // SIGPIPE blocked here, as a caller that handles EPIPE itself does: the
  // write fails with EPIPE and the signal is left pending, then taken.
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before), 0);
  TPipe pipe;
  pipe.CloseRead();
  EXPECT_EQ(WriteAll(pipe.Write, "lost"), EPIPE);
  const timespec now{};
  EXPECT_EQ(::sigtimedwait(&pipeOnly, nullptr, &now), SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

TEST(WriteAll, ADescriptorThatStaysFullGivesEtimedoutAfterOneWait) {
  TPipe pipe(O_NONBLOCK);
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  const auto start = TClock::now();
  EXPECT_EQ(WriteAll(pipe.Write, big, 50ms), ETIMEDOUT);
  EXPECT_GE(TClock::now() - start, 50ms);
}

void Nothing(int) {}

TEST(PollFor, RunsOutAfterTheWholeWaitEvenWhenASignalComesInTheMiddle) {
  // A handler without SA_RESTART: the signal makes poll() fail with EINTR.
  struct sigaction sa {
  }, before{};
  sa.sa_handler = Nothing;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &before), 0);
  TPipe pipe;
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> sent{false};
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    sent = ::pthread_kill(waiter, SIGUSR1) == 0;
  });
  const auto start = TClock::now();
  EXPECT_EQ(PollFor(pipe.Read, POLLIN, 300ms), 0);
  EXPECT_GE(TClock::now() - start, 300ms);
  signaller.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
}

TEST(NameThisThread, TheNameIsSetAndCutToFifteenBytes) {
  std::string shortName, longName;
  std::thread([&] {
    char name[16] = {};
    NameThisThread("accept");
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    shortName = name;
    NameThisThread("a name longer than fifteen bytes");
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    longName = name;
  }).join();
  EXPECT_EQ(shortName, "accept");
  EXPECT_EQ(longName, "a name longer t");
}

}  // namespace
}  // namespace merrowin::common
