// Fakes of the GPU runtime and of a loaded model, shared by the tests and the peer process.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "code/warm_models/warm_models.h"

namespace rovuqx::warm_models::testing {

// A CUDA device whose free memory the test sets; each query and cache emptying is counted.
class FakeGpu : public GpuRuntime {
 public:
  bool available = true;
  std::uint64_t total = 17179869184;  // 16 GiB
  std::uint64_t free = 8589934592;
  std::uint64_t free_after_empty = 8589934592;
  std::function<void()> on_query;     // may throw, to fake a failed query
  std::atomic<int> queries{0};
  std::atomic<int> empties{0};

  bool cuda_available() override { return available; }
  Memory memory() override {
    ++queries;
    if (on_query) on_query();
    std::lock_guard lock(mutex_);
    return {emptied_ ? free_after_empty : free, total};
  }
  void empty_cache() override {
    ++empties;
    std::lock_guard lock(mutex_);
    emptied_ = true;
  }

 private:
  std::mutex mutex_;
  bool emptied_ = false;
};

// A loaded model on a given device; counts close() calls and may append them to a file.
class FakeModel : public ModelHandle {
 public:
  explicit FakeModel(std::string device, Json device_map = Json::object())
      : placement_{std::move(device), std::move(device_map)} {}

  std::atomic<int> closes{0};
  bool loaded = true;              // false: no network loaded
  std::function<void()> on_close;  // may throw
  std::string close_log;           // a file that gets one line per close()

  void close() override {
    ++closes;
    if (!close_log.empty()) std::ofstream(close_log, std::ios::app) << "closed" << std::endl;
    if (on_close) on_close();
  }
  std::optional<Placement> placement() const override {
    if (!loaded) return std::nullopt;
    return placement_;
  }

 private:
  Placement placement_;
};

// A monotonic clock the test moves by hand; every reading is counted, so a test can wait until
// the monitor has run some cycles.
class FakeClock {
 public:
  explicit FakeClock(double start = 1000) : ms_(static_cast<long long>(start * 1000)) {}
  double read() {
    ++reads_;
    return static_cast<double>(ms_.load()) / 1000;
  }
  void set(double seconds) { ms_ = static_cast<long long>(seconds * 1000 + 0.5); }
  void advance(double seconds) { ms_ += static_cast<long long>(seconds * 1000 + 0.5); }
  int reads() const { return reads_; }
  MonotonicClock function() {
    return [this] { return read(); };
  }
  // Waits (in real time, at most 5 s) until the clock has been read `count` more times.
  void await_reads(int count) {
    const int target = reads_ + count;
    for (int i = 0; i < 5000 && reads_ < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<long long> ms_;
  std::atomic<int> reads_{0};
};

}  // namespace rovuqx::warm_models::testing
