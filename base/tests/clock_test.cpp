#include "base/testing/testing.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rovuqx {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(Clock, AnOverrideIsTheCurrentClockWhileItLives) {
  EXPECT_EQ(&clock::current(), &clock::real());
  FakeClock outer, inner;
  {
    clock::Override use_outer(outer);
    EXPECT_EQ(&clock::current(), &outer);
    {
      clock::Override use_inner(inner);
      EXPECT_EQ(&clock::current(), &inner);
    }
    EXPECT_EQ(&clock::current(), &outer);
  }
  EXPECT_EQ(&clock::current(), &clock::real());
  const auto before = clock::real().now();
  clock::real().sleep_for(-1s);  // nothing to wait for
  EXPECT_GE(clock::real().now(), before);
}

TEST(FakeClock, SleepingMovesTheClockOnAtOnce) {
  FakeClock fake;
  const auto start = fake.now();
  const auto wall = fake.wall_now();
  fake.sleep_for(90s);
  fake.sleep_for(0s);
  fake.advance(10s);
  EXPECT_EQ(fake.now() - start, 100s);
  EXPECT_EQ(fake.wall_now() - wall, 100s);
  EXPECT_EQ(fake.sleeps(), 2u);
  EXPECT_EQ(fake.slept(), 90s);
  EXPECT_DOUBLE_EQ(fake.seconds(), std::chrono::duration<double>(fake.now().time_since_epoch()).count());
}

// A sleeper on another thread wakes when the test has moved the clock past its wake-up time, not
// before and not through real time passing.
TEST(FakeClock, WithoutSleepAdvancingASleeperWaitsForTheTest) {
  FakeClock fake({.sleep_advances = false});
  std::atomic<bool> awake = false;
  std::thread sleeper([&] {
    fake.sleep_for(5s);
    awake = true;
  });
  ASSERT_TRUE(fake.wait_for_sleepers(1));
  fake.advance(4s);
  EXPECT_TRUE(fake.wait_for_sleepers(1, 0ms));  // still asleep
  EXPECT_FALSE(awake);
  fake.advance(1s);
  sleeper.join();
  EXPECT_TRUE(awake);
  EXPECT_FALSE(fake.wait_for_sleepers(1, 0ms));
}

}  // namespace
}  // namespace rovuqx
