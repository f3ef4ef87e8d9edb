// Leases and handoffs between real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/errors.h"
#include "base/locks.h"
#include "code/warm_models/tests/fixture.h"

namespace rovuqx::warm_models::testing {
namespace {

class Processes : public Folder {
 protected:
  // Asks from a separate process: 0 for free, 3 for busy, -1 when the peer has not ended within
  // ten seconds. A lock the probe takes goes with its process, so asking leaves the lease as it
  // was.
  int probe(const fs::path& file) {
    process::Process peer = start_peer({"probe", file.string()});
    return static_cast<int>(peer.wait(std::chrono::seconds(10)).value_or(-1));
  }
  // End of input lets a "hold" or "park" peer finish normally; a parked one shuts its keeper down
  // before exiting with 0.
  static void end(process::Process& peer) {
    peer.close_stdin();
    EXPECT_EQ(peer.wait(std::chrono::seconds(10)), 0);
  }
  // Waits until the process is gone, since its locks are freed only as it ends. No exit code is
  // compared, because a killed peer never returns from main.
  static void kill9(process::Process& peer) {
    ::kill(peer.pid(), SIGKILL);
    EXPECT_TRUE(peer.wait(std::chrono::seconds(10)).has_value());
  }
};

TEST_F(Processes, LeaseLockIsRefusedToOtherHandlesAndFreedByKill) {
  {
    auto mine = locks::ByteLock::try_acquire(lease());
    ASSERT_TRUE(mine);
    // The lock belongs to the open file description, not to the process, so a second handle here
    // is refused as another process would be.
    EXPECT_FALSE(locks::ByteLock::try_acquire(lease()));
    EXPECT_EQ(probe(lease()), 3);
  }
  EXPECT_EQ(probe(lease()), 0);

  process::Process holder = start_peer({"hold", lease().string()});
  ASSERT_EQ(peer_line(holder), "locked");
  EXPECT_FALSE(locks::ByteLock::try_acquire(lease()));
  kill9(holder);
  EXPECT_TRUE(locks::ByteLock::try_acquire(lease()));
}

TEST_F(Processes, HandoffClosesAParkedPeerModelOnceAndTheLeaseMoves) {
  const fs::path closes = dir_ / "closes.txt";
  process::Process peer = start_peer({"park", lock().string(), closes.string()});
  ASSERT_EQ(peer_line(peer), "parked");
  EXPECT_EQ(probe(lease()), 3);

  // The peer let go of this lock before it printed "parked", so one attempt is enough.
  auto inference = locks::ByteLock::try_acquire(lock());
  ASSERT_TRUE(inference);
  EXPECT_TRUE(handoff(lock()));
  EXPECT_EQ(lines(closes), 1u);
  EXPECT_FALSE(fs::exists(request()));

  // This process parks its own model now: the lease is here, the peer's keeper stays empty.
  ModelCache cache;
  cache.model = std::make_shared<FakeModel>("cuda");
  IdleChatModel keeper(cache, {.cycle = 0.002, .gpu = std::make_shared<FakeGpu>()});
  keeper.park(lock());
  EXPECT_TRUE(keeper.parked());
  EXPECT_EQ(probe(lease()), 3);
  inference->release();

  end(peer);
  // The peer's shutdown found its cache already emptied by the handoff, so the count stays at one.
  EXPECT_EQ(lines(closes), 1u);
}

TEST_F(Processes, HolderThatNeverReleasesRunsIntoTheTimeOutUntilKilled) {
  process::Process holder = start_peer({"hold", lease().string()});
  ASSERT_EQ(peer_line(holder), "locked");

  const auto start = std::chrono::steady_clock::now();
  try {
    // A "hold" peer does not look for the release request, so only the time limit ends this wait.
    handoff(lock(), {.timeout = 0.2, .interval = 0.01});
    ADD_FAILURE() << "expected the time-out";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "另一个启翔窗口尚未释放闲置模型，请稍后重试。");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(request()));

  // Killed while a handoff waits: the next probe finds the lease free.
  std::thread killer([&] {
    // Waiting for the request file keeps the kill from coming before handoff has started; with the
    // lease already free, handoff would return false.
    EXPECT_TRUE(eventually([&] { return fs::exists(request()); }));
    kill9(holder);
  });
  EXPECT_TRUE(handoff(lock(), {.timeout = 30, .interval = 0.005}));
  killer.join();
  EXPECT_FALSE(fs::exists(request()));
}

TEST_F(Processes, KillingTheParkedProcessFreesEverything) {
  const fs::path closes = dir_ / "closes.txt";
  process::Process peer = start_peer({"park", lock().string(), closes.string()});
  ASSERT_EQ(peer_line(peer), "parked");
  kill9(peer);
  EXPECT_TRUE(lease_free());
  auto inference = locks::ByteLock::try_acquire(lock());
  EXPECT_TRUE(inference);
  EXPECT_FALSE(handoff(lock()));
  EXPECT_FALSE(fs::exists(request()));
  EXPECT_EQ(lines(closes), 0u);  // killed, not asked: nothing was closed, nothing holds the GPU
}

}  // namespace
}  // namespace rovuqx::warm_models::testing
