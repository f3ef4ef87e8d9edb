/*
 * Exercises handoff from the waiter's side, with the lease held by a plain ByteLock or by a real
 * IdleChatModel in the same process. The waits run on a fake clock, so a timeout of 90 seconds
 * costs no real time and sleeps can be counted exactly. The tests follow the request file
 * throughout: present during a wait, and gone once the wait ends, whether by success, timeout or
 * exception.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "code/warm_models/tests/fixture.h"

namespace rovuqx::warm_models::testing {
namespace {

struct CountingOwner : Owner {
  int activations = 0;
  void activate() override { ++activations; }
};

using Handoff = Folder;

// The suffix is appended, not swapped for the extension: "a.b" gives "a.b.idle-gpu".
TEST_F(Handoff, SiblingsAreNamedAfterTheLockFilesFullName) {
  const std::pair<const char*, const char*> cases[] = {
      {"work/inference.lock", "work/inference.lock"},
      {"/tmp/x/trial.lock", "/tmp/x/trial.lock"},
      {"a.b", "a.b"},
      {"plain", "plain"},
  };
  for (const auto& [lock, stem] : cases) {
    const auto [lease, release] = handoff_files(lock);
    EXPECT_EQ(lease, fs::path(std::string(stem) + ".idle-gpu"));
    EXPECT_EQ(release, fs::path(std::string(stem) + ".release"));
  }
}

TEST_F(Handoff, NoLeaseFileMeansNothingToWaitFor) {
  CountingOwner owner;
  EXPECT_FALSE(handoff(lock(), {.owner = &owner}));
  // The owner is activated before the lease file is even looked for.
  EXPECT_EQ(owner.activations, 1);
  EXPECT_EQ(entries(dir_ / "work"), std::vector<std::string>{});

  // A request left behind stays when there is no lease file yet.
  std::ofstream(request()).flush();
  EXPECT_FALSE(handoff(lock()));
  EXPECT_TRUE(fs::exists(request()));
}

TEST_F(Handoff, FreeLeaseClearsALeftoverRequest) {
  // The returned lock is dropped at once, which leaves a lease file that nobody holds.
  locks::ByteLock::try_acquire(lease());
  std::ofstream(request()).flush();
  rovuqx::testing::FakeClock clock;
  EXPECT_FALSE(handoff(lock(), {.clock = &clock}));
  EXPECT_EQ(clock.sleeps(), 0u);
  EXPECT_FALSE(fs::exists(request()));
}

TEST_F(Handoff, WaitsForTheLeaseWithTheRequestInPlace) {
  auto holder = locks::ByteLock::try_acquire(lease());
  rovuqx::testing::FakeClock clock;
  int checks = 0;
  HandoffOptions options;
  options.clock = &clock;
  options.check = [&] {
    EXPECT_TRUE(fs::exists(request()));
    // The check runs before the probe of the same round, so a release in the sixth check is
    // noticed after five sleeps of 100 ms.
    if (++checks == 6) holder->release();  // after five sleeps
  };
  EXPECT_TRUE(handoff(lock(), options));
  EXPECT_EQ(clock.sleeps(), 5u);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(500));
  EXPECT_EQ(checks, 6);
  EXPECT_FALSE(fs::exists(request()));
}

TEST_F(Handoff, TimesOutOnlyAfterMoreThanTheLimit) {
  auto holder = locks::ByteLock::try_acquire(lease());
  rovuqx::testing::FakeClock clock;
  rovuqx::testing::expect_error<RuntimeError>([&] { handoff(lock(), {.clock = &clock}); },
                                              "另一个启翔窗口尚未释放闲置模型，请稍后重试。");
  // The limit is compared with "greater than": after 900 sleeps exactly 90.0 s have passed and the
  // loop goes on, and the 901st sleep brings 90.1 s.
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(90100));  // 90.0 exactly is not yet too late
  EXPECT_EQ(clock.sleeps(), 901u);
  EXPECT_FALSE(fs::exists(request()));
  EXPECT_FALSE(lease_free());  // the holder keeps its lease
}

TEST_F(Handoff, AnErrorOfTheCheckEndsTheWaitUnchanged) {
  // Not derived from std::exception, so this also shows that the request is removed for any thrown
  // type.
  struct Cancelled {};
  auto holder = locks::ByteLock::try_acquire(lease());
  rovuqx::testing::FakeClock clock;
  int checks = 0;
  HandoffOptions options;
  options.clock = &clock;
  options.check = [&] {
    if (++checks == 3) throw Cancelled{};
  };
  EXPECT_THROW(handoff(lock(), options), Cancelled);
  EXPECT_EQ(clock.sleeps(), 2u);  // probes: the first one, then one per completed cycle
  EXPECT_FALSE(fs::exists(request()));
}

TEST_F(Handoff, OwnKeeperGivesUpItsLeaseFirstAndKeepsTheModel) {
  ModelCache cache;
  auto model = std::make_shared<FakeModel>("cuda");
  cache.model = model;
  IdleChatModel keeper(cache, {.cycle = 0.002, .gpu = std::make_shared<FakeGpu>()});
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  EXPECT_FALSE(lease_free());

  rovuqx::testing::FakeClock clock;
  // Without the owner, handoff would wait for a lease held by its own process. Activating the
  // keeper frees it first, so the first probe succeeds and the result is false: nobody else had to
  // give way.
  EXPECT_FALSE(handoff(lock(), {.owner = &keeper, .clock = &clock}));
  EXPECT_EQ(clock.sleeps(), 0u);
  EXPECT_FALSE(keeper.parked());
  EXPECT_EQ(cache.model, model);
  EXPECT_EQ(model->closes, 0);
  EXPECT_FALSE(fs::exists(request()));
}

}  // namespace
}  // namespace rovuqx::warm_models::testing
