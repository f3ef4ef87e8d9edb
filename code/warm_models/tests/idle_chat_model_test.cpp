#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/shared_library.h"
#include "base/testing/testing.h"
#include "code/warm_models/tests/fixture.h"

namespace rovuqx::warm_models::testing {
namespace {

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The thread count once it is `expected`, or after a second: a joined thread leaves the kernel's
// count a moment after the join returns.
int settled_thread_count(int expected) {
  int count = thread_count();
  for (int k = 0; k < 100 && count != expected; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = thread_count();
  }
  return count;
}

using namespace std::chrono_literals;

// The shared fake clock, counting its readings, so that a test can wait until the monitor has
// run some cycles. By default the monitor's cycles run in real time (a few milliseconds each), so
// that a test moves the idle and memory-check times by hand while the monitor keeps watching;
// with options, its waits are the fake clock's.
class CountingClock : public rovuqx::testing::FakeClock {
 public:
  CountingClock() = default;
  explicit CountingClock(Options options) : FakeClock(options), real_waits_(false) {}

  clock::SteadyTime now() override {
    ++reads_;
    return FakeClock::now();
  }
  bool wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, clock::Duration duration,
                const std::function<bool()>& done) override {
    if (real_waits_) return clock::Clock::wait_for(signal, lock, duration, done);
    return FakeClock::wait_for(signal, lock, duration, done);
  }
  int reads() const { return reads_; }
  // Waits (in real time, at most 5 s) until the clock has been read `count` more times.
  void await_reads(int count) {
    const int target = reads_ + count;
    for (int i = 0; i < 5000 && reads_ < target; ++i) std::this_thread::sleep_for(1ms);
  }

 private:
  const bool real_waits_ = true;
  std::atomic<int> reads_{0};
};

class Keeper : public Folder {
 protected:
  KeeperOptions options(double ttl = 180) {
    KeeperOptions o;
    o.ttl = ttl;
    o.cycle = 0.002;
    o.clock = &clock_;
    o.gpu = gpu_;
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    return o;
  }
  std::shared_ptr<FakeModel> gpu_model(const char* device = "cuda") {
    auto model = std::make_shared<FakeModel>(device);
    cache_.model = model;
    return model;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  CountingClock clock_;
  std::shared_ptr<FakeGpu> gpu_ = std::make_shared<FakeGpu>();
  ModelCache cache_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(Keeper, ParkWithoutAModelCreatesNothing) {
  IdleChatModel keeper(cache_, options());
  keeper.park(lock());
  EXPECT_FALSE(keeper.parked());
  EXPECT_FALSE(fs::exists(lease()));
  EXPECT_EQ(gpu_->queries, 0);
}

TEST_F(Keeper, FailedTurnUnloadsItsModel) {
  IdleChatModel keeper(cache_, options());
  auto model = gpu_model();
  keeper.park(lock(), true);
  EXPECT_EQ(model->closes, 1);
  EXPECT_EQ(cache_.model, nullptr);
  EXPECT_FALSE(keeper.parked());
  EXPECT_TRUE(lease_free());
}

TEST_F(Keeper, ModelOffTheGpuStaysWithoutLeaseOrWatch) {
  IdleChatModel keeper(cache_, options(1));
  auto model = gpu_model("cpu");
  keeper.park(lock());
  clock_.advance(1000s);
  fs::create_directories(request().parent_path());
  std::ofstream(request()).flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(keeper.parked());
  EXPECT_EQ(cache_.model, model);
  EXPECT_EQ(model->closes, 0);
  EXPECT_FALSE(fs::exists(lease()));
}

TEST_F(Keeper, GpuPlacementIsReadFromDeviceAndDeviceMap) {
  struct Case {
    const char* device;
    const char* map;
    bool loaded;
    bool gpu;
  };
  const Case cases[] = {
      {"cuda", "{}", true, true},
      {"cpu", R"({"lm_head": 0})", true, true},
      {"cpu", R"({"a": "cpu", "b": "cuda:1"})", true, true},
      {"cpu", R"({"a": "cpu", "b": "disk"})", true, false},
      {"cpu", R"({"a": 1.0, "b": null, "c": true})", true, false},
      {"meta", "{}", true, false},
      {"cuda", "{}", false, false},  // nothing loaded
  };
  for (const auto& c : cases) {
    FakeModel model(c.device, Json::parse(c.map));
    model.loaded = c.loaded;
    EXPECT_EQ(detail::uses_cuda(model), c.gpu) << c.device << " " << c.map;
  }
}

TEST_F(Keeper, LowMemoryKeepsAReserveAndEmptiesTheCacheOnce) {
  struct Case {
    bool available;
    std::uint64_t total, free, free_after_empty;
    bool low;
    int queries, empties;
  };
  const Case cases[] = {
      {false, 0, 0, 0, false, 0, 0},
      {true, 4294967296, 429496729, 0, false, 1, 0},  // reserve: a tenth below 7.5 GiB
      {true, 4294967296, 429496728, 429496728, true, 2, 1},
      {true, 4294967296, 429496728, 429496729, false, 2, 1},
      {true, 17179869184, 805306368, 0, false, 1, 0},  // reserve: 768 MiB above
      {true, 17179869184, 805306367, 805306367, true, 2, 1},
  };
  for (const auto& c : cases) {
    FakeGpu gpu;
    gpu.available = c.available;
    gpu.total = c.total;
    gpu.free = c.free;
    gpu.free_after_empty = c.free_after_empty;
    EXPECT_EQ(detail::low_memory(gpu), c.low) << c.total << " " << c.free;
    EXPECT_EQ(gpu.queries, c.queries);
    EXPECT_EQ(gpu.empties, c.empties);
  }
  FakeGpu failing;
  failing.on_query = [] { throw RuntimeError("CUDA error: unspecified launch failure"); };
  EXPECT_TRUE(detail::low_memory(failing));

  auto real = process_gpu();
  EXPECT_FALSE(real->cuda_available());
  EXPECT_FALSE(detail::low_memory(*real));
  EXPECT_THROW(real->memory(), RuntimeError);
  // Without an NVIDIA driver those answers needed no tensor runtime: LibTorch is not loaded.
  const bool driver = fs::exists("/proc/driver/nvidia/version") || [] {
    try {
      SharedLibrary::open("libcuda.so.1");
      return true;
    } catch (const OSError&) {
      return false;
    }
  }();
  if (!driver) {
    const std::string maps = rovuqx::testing::read_file("/proc/self/maps");
    EXPECT_EQ(maps.find("libtorch"), std::string::npos);
    EXPECT_EQ(maps.find("librovuqx_torch_runtime"), std::string::npos);
  }
}

TEST_F(Keeper, ParkUnloadsWhenMemoryIsShortOrTheLeaseIsTaken) {
  {
    gpu_->free = gpu_->free_after_empty = 1;
    IdleChatModel keeper(cache_, options());
    auto model = gpu_model();
    keeper.park(lock());
    EXPECT_EQ(model->closes, 1);
    EXPECT_FALSE(keeper.parked());
  }
  {
    gpu_ = std::make_shared<FakeGpu>();
    auto other = locks::ByteLock::try_acquire(lease());
    IdleChatModel keeper(cache_, options());
    auto model = gpu_model();
    keeper.park(lock());
    EXPECT_EQ(model->closes, 1);
    EXPECT_EQ(cache_.model, nullptr);
    EXPECT_FALSE(keeper.parked());
  }
  {
    IdleChatModel keeper(cache_, options());
    auto model = gpu_model();
    keeper.park(dir_ / "missing" / "inference.lock");  // the lease file cannot be opened
    EXPECT_EQ(model->closes, 1);
    EXPECT_TRUE(log().empty());
  }
}

TEST_F(Keeper, ParkedModelGoesAtItsDeadline) {
  IdleChatModel keeper(cache_, options(180));
  auto model = gpu_model();
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  EXPECT_FALSE(lease_free());

  clock_.advance(179900ms);
  clock_.await_reads(5);
  EXPECT_TRUE(keeper.parked());
  EXPECT_EQ(model->closes, 0);

  clock_.advance(100ms);
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_EQ(model->closes, 1);
  EXPECT_EQ(cache_.model, nullptr);
  EXPECT_TRUE(lease_free());
}

TEST_F(Keeper, ReleaseRequestOrMemoryPressureUnloads) {
  IdleChatModel keeper(cache_, options());
  auto first = gpu_model();
  keeper.park(lock());
  std::ofstream(request()).flush();
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_EQ(first->closes, 1);
  EXPECT_TRUE(lease_free());
  fs::remove(request());

  auto second = gpu_model();
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  const int queries = gpu_->queries;
  gpu_->free = gpu_->free_after_empty = 1;
  clock_.advance(4900ms);
  clock_.await_reads(5);
  EXPECT_TRUE(keeper.parked());  // memory is checked every 5 s only
  EXPECT_EQ(gpu_->queries, queries);
  clock_.advance(100ms);
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_EQ(second->closes, 1);
}

TEST_F(Keeper, FailedCloseIsReportedAndTheLeaseDropped) {
  IdleChatModel keeper(cache_, options());
  auto model = gpu_model();
  model->on_close = [] { throw RuntimeError("boom"); };
  EXPECT_NO_THROW(keeper.park(lock(), true));
  EXPECT_EQ(log(), std::vector<std::string>{"释放闲置模型：boom"});

  auto parked = gpu_model();
  parked->on_close = [] { throw OSError("磁盘错误"); };
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  std::ofstream(request()).flush();
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(log().back(), "释放闲置模型：磁盘错误");
}

TEST_F(Keeper, AnyErrorInAMonitorCycleDropsTheLeaseAndTheMonitorGoesOn) {
  IdleChatModel keeper(cache_, options());
  auto model = gpu_model();
  model->on_close = [] { throw std::logic_error("closed twice"); };
  keeper.park(lock());
  std::ofstream(request()).flush();
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(cache_.model, nullptr);
  EXPECT_EQ(log(), std::vector<std::string>{"释放闲置模型：closed twice"});
  fs::remove(request());

  // A memory check that fails in an unexpected way: the model goes as well.
  auto next = gpu_model();
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  gpu_->on_query = [] { throw std::logic_error("driver state"); };
  clock_.advance(5s);
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_EQ(next->closes, 1);
  EXPECT_TRUE(lease_free());
  EXPECT_EQ(log().back(), "释放闲置模型：driver state");

  // Still watching.
  gpu_->on_query = nullptr;
  auto last = gpu_model();
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  std::ofstream(request()).flush();
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_EQ(last->closes, 1);
}

TEST_F(Keeper, ActivateTakesTheModelBackFromTheLease) {
  IdleChatModel keeper(cache_, options(1));
  keeper.activate();  // no lease: nothing changes
  auto model = gpu_model();
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  keeper.activate();
  EXPECT_FALSE(keeper.parked());
  EXPECT_TRUE(lease_free());
  clock_.advance(10s);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cache_.model, model);  // a taken model is the turn's, never the monitor's
  EXPECT_EQ(model->closes, 0);
}

TEST_F(Keeper, ShutdownEndsTheMonitorAndClosesAnyModel) {
  const int threads = thread_count();
  auto parked_model = gpu_model();
  {
    IdleChatModel keeper(cache_, options());
    EXPECT_EQ(thread_count(), threads + 1);
    keeper.park(lock());
    keeper.shutdown();
    EXPECT_EQ(settled_thread_count(threads), threads);
    EXPECT_EQ(parked_model->closes, 1);
    EXPECT_TRUE(lease_free());
    keeper.shutdown();
    EXPECT_EQ(parked_model->closes, 1);
  }
  auto taken = gpu_model();
  {
    IdleChatModel keeper(cache_, options());
    keeper.park(lock());
    keeper.activate();
  }  // the destructor shuts down
  EXPECT_EQ(taken->closes, 1);
  EXPECT_EQ(cache_.model, nullptr);
  EXPECT_EQ(settled_thread_count(threads), threads);
}

// On a clock that only the test moves, the monitor cycles once per cycle of that clock's time and
// never in between: each cycle with a model parked reads the clock once, and the model goes at
// the cycle that finds it idle past its time. A stop ends the wait at once.
TEST_F(Keeper, MonitorCyclesOnlyInItsClocksTimeAndShutdownEndsTheWaitAtOnce) {
  CountingClock by_hand({.sleep_advances = false});
  KeeperOptions o = options(7200);
  o.cycle = 3600;
  o.clock = &by_hand;
  IdleChatModel keeper(cache_, o);
  auto model = gpu_model();
  keeper.park(lock());
  ASSERT_TRUE(keeper.parked());
  ASSERT_TRUE(by_hand.wait_for_sleepers(1));
  EXPECT_EQ(by_hand.reads(), 1);  // park's own

  by_hand.advance(3600s);
  EXPECT_TRUE(eventually([&] { return by_hand.reads() == 2; }));
  ASSERT_TRUE(by_hand.wait_for_sleepers(1));  // waiting again, from the time of that cycle
  EXPECT_TRUE(keeper.parked());
  by_hand.advance(3600s);
  EXPECT_TRUE(eventually([&] { return !keeper.parked(); }));
  EXPECT_EQ(model->closes, 1);
  EXPECT_TRUE(lease_free());

  ASSERT_TRUE(by_hand.wait_for_sleepers(1));
  auto stopped = std::async(std::launch::async, [&] { keeper.shutdown(); });
  const bool at_once = stopped.wait_for(10s) == std::future_status::ready;
  if (!at_once) by_hand.advance(3600s);  // free a monitor stuck in its wait, to end the test
  stopped.get();
  EXPECT_TRUE(at_once) << "shutdown waited for the clock";
  // The monitor has ended, so every cycle it ran with the model parked is counted.
  EXPECT_EQ(by_hand.reads(), 3);
}

}  // namespace
}  // namespace rovuqx::warm_models::testing
