// Fakes of the GPU runtime and of a loaded model, shared by the tests and the peer process.
#pragma once

#include <atomic>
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

}  // namespace rovuqx::warm_models::testing
