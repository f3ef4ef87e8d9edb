// What interrupts.cpp (portable) shares with interrupts_posix.cpp and interrupts_win32.cpp: the
// first request, and on Windows the stop request of a process without a console, a named event
// that the process's install() watches (process_win32.cpp sets it for terminate()).
#pragma once

#include <atomic>
#include <string>

namespace rovuqx::interrupts::detail {

// The signal of the first request since install() (or testing::reset()), or 0. Lock-free: a signal
// handler sets it.
extern std::atomic<int> first_request;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free value");

// Records `signo` as the first request; false when one came before.
inline bool record(int signo) {
  int none = 0;
  return first_request.compare_exchange_strong(none, signo);
}

// Windows: the stop event's name for the process `pid`.
std::wstring stop_event_name(int pid);

// Windows: sets the stop event of `pid`; false when that process watches none (it did not install
// the handlers, or it is gone).
bool request_stop(int pid);

}  // namespace rovuqx::interrupts::detail
