// What process.cpp (portable) shares with process_posix.cpp and process_win32.cpp: the child's
// environment, reading a pipe with a bounded wait, and waits timed on a clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process.h"

namespace rovuqx::process::detail {

// This process's environment, name to value (OS side).
std::map<std::string, std::string> current_environment();

// The child's whole environment as "name=value" entries, in name order: SpawnOptions::env (or
// this process's) with env_changes applied. A name that is empty or holds '=' or NUL, or a value
// with a NUL, raises ValueError naming the program.
std::vector<std::string> child_environment(const SpawnOptions& options);

inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Refuses what no start can serve: an empty argv or a NUL byte in an argument (ValueError naming
// the program), and stream modes that do not fit their stream.
void check_spawn(const SpawnOptions& options);

// What one bounded read of a pipe gave.
enum class Ready {
  Data,   // bytes were appended
  Ended,  // every writer has closed the pipe
  None,   // nothing within the wait
};

// Waits at most `wait_ms` for the pipe `fd` (a descriptor of this process) to hold bytes or to
// end, then appends at most `max_bytes` of what it holds to `out`. A failure raises OSError
// "无法读取 <source> 的输出（<reason>）" (OS side).
Ready read_some(int fd, int wait_ms, std::size_t max_bytes, std::string& out, const std::string& source);

// Waits at most `wait_ms` for either pipe (a negative descriptor is none) to hold bytes or to
// end; which of them do. A failure raises OSError "等待子进程的输出失败：<program>（<reason>）" (OS side).
std::array<bool, 2> wait_readable(const std::array<int, 2>& fds, int wait_ms, const std::string& program);

// The longest real wait for a pipe under a clock other than the real one, which only its own
// advance moves on.
inline constexpr std::chrono::milliseconds kFakeClockSlice{5};

// The milliseconds a wait for a pipe may take for `deadline` of `clock` (0 when it has passed).
inline int wait_ms(clock::SteadyTime deadline, clock::Clock& clock) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
  const std::int64_t cap = &clock == &clock::real() ? 60'000 : kFakeClockSlice.count();
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, cap));
}

}  // namespace rovuqx::process::detail
