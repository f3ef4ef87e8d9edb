/*
 * Gives the process one replaceable clock, held in an atomic pointer that starts at the real one.
 * current() reads the pointer on each call, and an Override swaps in another clock and puts the
 * previous one back when destroyed. Nested overrides must therefore end in reverse order, or a
 * stale clock is restored.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>

namespace rovuqx::clock {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration duration) override {
    if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
  }
};

// A function-local static, so it is built on first use, even during static initialisation
// elsewhere.
std::atomic<Clock*>& installed() {
  static std::atomic<Clock*> clock{&real()};
  return clock;
}

}  // namespace

bool Clock::wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, Duration duration,
                     const std::function<bool()>& done) {
  return signal.wait_for(lock, duration, done);
}

Clock& real() {
  static RealClock clock;
  return clock;
}

Clock& current() { return *installed().load(std::memory_order_acquire); }

Override::Override(Clock& clock) : previous_(installed().exchange(&clock, std::memory_order_acq_rel)) {}

Override::~Override() { installed().store(previous_, std::memory_order_release); }

std::tm local_time(std::time_t time) {
  std::tm parts{};
#ifdef _WIN32
  ::localtime_s(&parts, &time);
#else
  ::localtime_r(&time, &parts);
#endif
  return parts;
}

}  // namespace rovuqx::clock
