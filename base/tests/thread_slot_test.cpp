/*
 * Checks that a slot gives each thread one object of its own and destroys it when that thread
 * ends. A counting type records constructions and destructions in two global counters.
 */
#include "base/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rovuqx {
namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

struct Counted {
  Counted() { ++g_made; }
  ~Counted() { ++g_destroyed; }
  int uses = 0;
};

TEST(ThreadSlot, EachThreadKeepsItsOwnObjectUntilItEnds) {
  static ThreadSlot<Counted>* const slot = new ThreadSlot<Counted>;
  // The counters are shared by the tests, so each test compares against the values it started
  // with.
  const int made = g_made, destroyed = g_destroyed;
  Counted* mine = &slot->get();
  ++mine->uses;
  EXPECT_EQ(&slot->get(), mine);
  EXPECT_EQ(slot->get().uses, 1);

  Counted* theirs = nullptr;
  std::thread other([&] {
    theirs = &slot->get();
    theirs->uses += 5;
    EXPECT_EQ(&slot->get(), theirs);
  });
  // Thread-local destructors finish before join returns, so the counters are settled from here on.
  // The object behind theirs is gone; only its address may be used.
  other.join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(g_made, made + 2);
  // The other thread's object went with its thread; this thread's stays.
  EXPECT_EQ(g_destroyed, destroyed + 1);
  EXPECT_EQ(slot->get().uses, 1);
}

TEST(ThreadSlot, ManyThreadsEndingLeaveNoObjectBehind) {
  static ThreadSlot<Counted>* const slot = new ThreadSlot<Counted>;
  const int made = g_made, destroyed = g_destroyed;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([] { ++slot->get().uses; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_made - made, 16);
  EXPECT_EQ(g_destroyed - destroyed, 16);
}

}  // namespace
}  // namespace rovuqx
