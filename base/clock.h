// The one clock of the system: steady time for time-outs, throttles and polls, wall time for
// stamps and file ages, sleeping, and timed condition waits.
//
// Code that times something takes a Clock& (or calls clock::current()) instead of calling
// std::chrono or std::this_thread itself, so that a test can install a fake clock and never wait
// for real seconds (base/testing/testing.h has one). current() is the real clock unless a test
// installed another with clock::Override. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>

namespace rovuqx::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: for deadlines and intervals.
  virtual SteadyTime now() = 0;
  // Calendar time: for stamps and for comparing with file times.
  virtual WallTime wall_now() = 0;
  // Returns after `duration` of this clock's time (at once for zero or less).
  virtual void sleep_for(Duration duration) = 0;
  // std::condition_variable::wait_for with a predicate, in this clock's time: with `lock` held,
  // waits on `signal` until `done` holds or `duration` has passed, and returns done(). Whoever
  // makes `done` true notifies `signal` (with or after holding `lock`). The default is the real
  // condition wait.
  virtual bool wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, Duration duration,
                        const std::function<bool()>& done);

  // now() in seconds, for the interfaces that count time as a double.
  double seconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }
  // wall_now() in seconds since 1970-01-01 UTC, as records store it (Python's time.time()).
  double wall_seconds() { return std::chrono::duration<double>(wall_now().time_since_epoch()).count(); }
};

// `time` broken down in the machine's time zone (localtime_r; Windows' C runtime spells it
// localtime_s). Thread-safe.
std::tm local_time(std::time_t time);

// std::chrono's clocks, std::this_thread::sleep_for and the real condition wait.
Clock& real();

// The process-wide clock: real() unless an Override is in place.
Clock& current();

// Makes `clock` the process-wide current() while it lives, then restores the previous one. For
// tests; `clock` must outlive the override and every use of current() meanwhile.
class Override {
 public:
  explicit Override(Clock& clock);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Clock* previous_;
};

}  // namespace rovuqx::clock
