// The Windows tests' child programs, beside the test binary: helpers/win32_probe.cpp and the lock
// tests' tests/helpers/lock_probe.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace rovuqx::testing {

inline std::string helper(const std::string& name) {
  return files::utf8(process::executable_path()->parent_path() / (name + ".exe"));
}

inline std::string win32_probe() { return helper("win32_probe"); }

inline process::SpawnOptions probe_options(const std::vector<std::string>& args,
                                           const std::string& program = win32_probe()) {
  process::SpawnOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = process::Stream::Pipe;
  return options;
}

}  // namespace rovuqx::testing
