// The stop signals (SIGINT, SIGTERM, SIGHUP) as the shells see them: a readable pipe while the
// helper lives, the previous handling back once it is gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "app/StopSignals.h"
#include "common/Posix.h"

namespace merrowin::app {
namespace {

using namespace std::chrono_literals;

bool Readable(const TStopSignals& s) { return common::PollFor(s.ReadFd(), POLLIN, 0ms) > 0; }

volatile std::sig_atomic_t gCaught = 0;
extern "C" void CountSignal(int sig) { gCaught = sig; }

// Installs CountSignal for sig while it lives, then puts back what was there.
class TCounting {
 public:
  explicit TCounting(int sig) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    EXPECT_EQ(sigaction(sig_, &sa, &before_), 0);
    gCaught = 0;
  }
  ~TCounting() { sigaction(sig_, &before_, nullptr); }

 private:
  int sig_;
  struct sigaction before_ {};
};

TEST(StopSignals, EachSignalMakesThePipeReadableUntilDrained) {
  TStopSignals stops;
  EXPECT_FALSE(Readable(stops));
  for (int sig : TStopSignals::kSignals) {
    ASSERT_EQ(std::raise(sig), 0);  // the process goes on: the handler only writes
    EXPECT_TRUE(Readable(stops)) << sig;
    stops.Drain();
    EXPECT_FALSE(Readable(stops)) << sig;
  }
  stops.Raise();
  stops.Raise();
  EXPECT_TRUE(Readable(stops));
  stops.Drain();
  EXPECT_FALSE(Readable(stops));
}

TEST(StopSignals, ThePreviousHandlingComesBackWhenTheHelperGoes) {
  for (int sig : TStopSignals::kSignals) {
    TCounting counting(sig);
    {
      TStopSignals stops;
      ASSERT_EQ(std::raise(sig), 0);
      EXPECT_EQ(gCaught, 0) << sig;  // taken by the helper
      EXPECT_TRUE(Readable(stops)) << sig;
    }
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_EQ(gCaught, sig);
  }
}

// SIGUSR1 (the record file's reopening) the same way, with a pipe of its
// own: it never reads as a stop.
TEST(ReopenSignal, SigUsr1MakesItsOwnPipeReadableAndComesBackWhenTheHelperGoes) {
  TCounting counting(SIGUSR1);
  {
    TStopSignals stops;
    TReopenSignal reopen;
    EXPECT_FALSE(common::PollFor(reopen.ReadFd(), POLLIN, 0ms) > 0);
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    EXPECT_EQ(gCaught, 0);
    EXPECT_TRUE(common::PollFor(reopen.ReadFd(), POLLIN, 0ms) > 0);
    EXPECT_FALSE(Readable(stops));
    reopen.Drain();  // two signals, one reopening
    EXPECT_FALSE(common::PollFor(reopen.ReadFd(), POLLIN, 0ms) > 0);
    EXPECT_THROW(TReopenSignal{}, std::logic_error);
  }
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  EXPECT_EQ(gCaught, SIGUSR1);
}

TEST(StopSignals, OneHolderAtATime) {
  {
    TStopSignals first;
    EXPECT_THROW(TStopSignals second, std::logic_error);
    // The failed second one left the first one's handlers in place.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(Readable(first));
  }
  TStopSignals again;  // free once the first is gone
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(Readable(again));
}

}  // namespace
}  // namespace merrowin::app
