// Runs one child with a whole standard input and collects its standard output and error, within a
// time limit (killed past it). Internal to equation_lint.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rovuqx::equation_lint::detail {

struct RunResult {
  bool timed_out = false;
  std::int64_t status = 0;
  std::string out, err;
};

// OSError when the program cannot be started.
RunResult run_with_input(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
                         const std::string& input, std::chrono::milliseconds time_limit);

}  // namespace rovuqx::equation_lint::detail
