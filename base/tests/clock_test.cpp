#include "base/testing/testing.h"
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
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

// The real wait ends on the notify that makes its condition true, long before its time.
TEST(Clock, TheRealWaitEndsWhenItsConditionHolds) {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(clock::real().wait_for(signal, lock, 0s, [&] { return done; }));
  std::thread notifier([&] {
    {
      std::lock_guard hold(mutex);
      done = true;
    }
    signal.notify_all();
  });
  EXPECT_TRUE(clock::real().wait_for(signal, lock, 1h, [&] { return done; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  notifier.join();
}

TEST(FakeClock, AWaitMovesTheClockOnUnlessItsConditionHolds) {
  FakeClock fake;
  const auto start = fake.now();
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(fake.wait_for(signal, lock, 30s, [&] { return done; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(fake.now() - start, 30s);
  done = true;
  EXPECT_TRUE(fake.wait_for(signal, lock, 30s, [&] { return done; }));
  EXPECT_EQ(fake.now() - start, 30s);
  EXPECT_EQ(fake.sleeps(), 0u) << "a wait is not a sleep";
}

// Without sleep advancing, a waiter on another thread wakes when the test has moved the clock to
// the end of its wait, or at once when notified with its condition true; real time plays no part.
TEST(FakeClock, WithoutSleepAdvancingAWaitEndsAtTheTestsAdvanceOrItsCondition) {
  FakeClock fake({.sleep_advances = false});
  const auto start = fake.now();
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  struct Ended {
    bool done;
    clock::Duration at;  // the clock's time when the wait returned
  };
  auto waiter = [&] {
    return std::async(std::launch::async, [&] {
      std::unique_lock lock(mutex);
      const bool result = fake.wait_for(signal, lock, 5s, [&] { return done; });
      EXPECT_TRUE(lock.owns_lock());
      return Ended{result, fake.now() - start};
    });
  };
  // A waiter that misses its wake-up is let go, so that the test fails instead of hanging.
  auto ended = [&](std::future<Ended>& waiting) {
    if (waiting.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      fake.advance(1h);
    }
    return waiting.get();
  };

  auto first = waiter();
  ASSERT_TRUE(fake.wait_for_sleepers(1));
  signal.notify_all();  // a notify with the condition false goes on waiting
  fake.advance(4s);
  fake.advance(1s);
  const Ended timed_out = ended(first);
  EXPECT_FALSE(timed_out.done);
  EXPECT_EQ(timed_out.at, 5s) << "returned before the clock reached the end of the wait";

  auto second = waiter();
  ASSERT_TRUE(fake.wait_for_sleepers(1));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  signal.notify_all();
  const Ended woken = ended(second);
  EXPECT_TRUE(woken.done);
  EXPECT_EQ(woken.at, 5s);
  EXPECT_FALSE(fake.wait_for_sleepers(1, 0ms));
}

}  // namespace
}  // namespace rovuqx
