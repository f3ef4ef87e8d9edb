// A gate the tests' fake providers wait at, so that a worker stays inside its model call until
// the test opens it (the fake service's own hold gives up after a few seconds, which a busy
// machine may need for starting the workers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rovuqx::testing {

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace rovuqx::testing
