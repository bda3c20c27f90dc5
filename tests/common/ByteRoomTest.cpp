// The bound on bytes held at once, as the listener's bodies (Take with a
// deadline, a lease) and the window's and console's texts (Acquire, Hold)
// use it.
#include "common/ByteRoom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Slack.h"

namespace merrowin::common {
namespace {

using namespace std::chrono_literals;
using TClock = TByteRoom::TClock;

// A deadline already in the past shows that no wait takes place where a Take succeeds, and one an
// hour ahead that a hopeless Take does not wait for it. The room fills as 6 + 4 = 10.
TEST(ByteRoom, TakeFitsWithinTheBoundAndFailsAtOnceWhenItCannot) {
  TByteRoom room(10);
  const auto past = TClock::now() - 1s;
  EXPECT_TRUE(room.Take(0, past)) << "nothing always fits";
  EXPECT_FALSE(room.Take(11, TClock::now() + 1h)) << "more than the whole bound never fits: no wait";
  EXPECT_EQ(room.Held(), 0U);
  EXPECT_TRUE(room.Take(6, past)) << "room at hand: the deadline is not looked at";
  EXPECT_TRUE(room.Take(4, past));
  EXPECT_FALSE(room.Take(1, past)) << "full, and the deadline has passed";
  EXPECT_EQ(room.Held(), 10U);
  room.Give(4);
  EXPECT_TRUE(room.Take(4, past));
  EXPECT_EQ(room.Held(), 10U);
}

// The order of the threads does not matter: a Give or Close that comes before the Take leads to
// the same result. With an hour's deadline, a lost wake-up hangs the test instead of passing as a
// timeout. The failed Take adds nothing, so 10 stay held.
TEST(ByteRoom, AGiveWakesATakeWaitingAndACloseFailsIt) {
  TByteRoom room(10);
  ASSERT_TRUE(room.Take(10, TClock::now()));
  std::atomic<int> woken{0};
  std::thread given([&] {
    EXPECT_TRUE(room.Take(5, TClock::now() + 1h));
    ++woken;
  });
  room.Give(5);
  given.join();
  EXPECT_EQ(woken.load(), 1);
  std::thread closed([&] {
    EXPECT_FALSE(room.Take(5, TClock::now() + 1h));
    ++woken;
  });
  room.Close();
  closed.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(room.Take(1, TClock::now() + 1h)) << "every Take after the close fails";
  EXPECT_EQ(room.Held(), 10U);
}

// Give returns true when it empties the room and the peak since it was last empty reached the
// second argument. The peak of 60 passes 50; after the room empties it starts again, so 40 does
// not.
TEST(ByteRoom, GiveTellsWhenABurstIsOver) {
  TByteRoom room(100);
  const auto now = TClock::now();
  ASSERT_TRUE(room.Take(30, now));
  ASSERT_TRUE(room.Take(30, now));
  EXPECT_FALSE(room.Give(30, 50)) << "not empty yet";
  EXPECT_TRUE(room.Give(30, 50)) << "emptied after holding 60 at once";
  ASSERT_TRUE(room.Take(40, now));
  EXPECT_FALSE(room.Give(40, 50)) << "the highest since the room was last empty is 40";
  EXPECT_FALSE(room.Give(0, 0)) << "nothing given back ends nothing";
  room.Give(1000);
  EXPECT_EQ(room.Held(), 0U) << "more given back than held empties the room";
}

TEST(ByteRoom, ALeaseGivesBackWhatItTookWhenItGoes) {
  TByteRoom room(10);
  {
    TByteLease lease(room);
    EXPECT_TRUE(lease.Take(4, TClock::now()));
    EXPECT_TRUE(lease.Take(6, TClock::now()));
    EXPECT_FALSE(lease.Take(1, TClock::now()));
    EXPECT_EQ(room.Held(), 10U);
    // The peak of 10 equals the threshold of 10, so reaching it is enough.
    EXPECT_TRUE(lease.Return(10)) << "the lease held the whole burst";
    EXPECT_EQ(room.Held(), 0U);
    EXPECT_FALSE(lease.Return()) << "nothing left to return";
    // Still held when the scope ends, so the destructor has to give these 3 back.
    EXPECT_TRUE(lease.Take(3, TClock::now()));
  }
  EXPECT_EQ(room.Held(), 0U);
}

// Unlike Take, an Acquire released by the close still counts its bytes: 100 + 5, and Hold adds 7
// without waiting, which makes 112.
TEST(ByteRoom, ClosingReleasesEveryAcquireAndATextLargerThanTheBoundStillPasses) {
  TByteRoom room(10);
  room.Acquire(100);  // alone: passes
  std::atomic<bool> through{false};
  std::thread waiter([&] {
    room.Acquire(5);
    through = true;
  });
  // Gives the waiter time to get through wrongly; a slow start can only hide that, not fail the
  // test.
  std::this_thread::sleep_for(Margin(50ms));
  EXPECT_FALSE(through);
  room.Close();
  waiter.join();
  EXPECT_TRUE(through);
  room.Hold(7);
  EXPECT_EQ(room.Held(), 112U);
  room.Give(112);
  EXPECT_EQ(room.Held(), 0U);
}

}  // namespace
}  // namespace merrowin::common
