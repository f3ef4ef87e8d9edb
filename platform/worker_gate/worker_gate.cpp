/*
 * Starts worker commands from both ends: worker_command() builds the argument vector a parent
 * spawns, and main() reads that vector in the child and runs the matching table entry. The two
 * must agree on the order, which is program, switches, command name, then arguments. The folder
 * helpers below work from the project root that settings supplies.
 */
#include "platform/worker_gate/worker_gate.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <exception>
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "platform/settings/settings.h"

namespace rovuqx::worker_gate {

int main(int argc, char** argv, const CommandTable& commands) {
  auto usage = [&] {
    std::cerr << "用法：rovuqx-worker <命令> [参数...]\n可用命令：";
    for (const auto& [name, command] : commands) std::cerr << ' ' << name;
    std::cerr << '\n';
    return 2;
  };
  int first = 1;
  // "-u" asks for unbuffered output, as callers of worker_command may pass it.
  while (first < argc && std::string_view(argv[first]) == "-u") {
    // Done before the command runs, because setvbuf must come before other use of the stream.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ++first;
  }
  if (first >= argc) return usage();
  auto it = commands.find(argv[first]);
  if (it == commands.end()) {
    std::cerr << "未知的工作命令：" << argv[first] << '\n';
    return usage();
  }
  // For `w -u echo a b`, `first` is 2 here, so the command receives {"a", "b"}.
  std::vector<std::string> args(argv + first + 1, argv + argc);
  try {
    return it->second(args);
  } catch (const Error& error) {
    std::cerr << error.kind() << ": " << error.what() << '\n';
  } catch (const std::exception& error) {
    // Standard exceptions carry no kind(), so they are printed under one fixed kind.
    std::cerr << "RuntimeError: " << error.what() << '\n';
  }
  return 1;
}

fs::path worker_executable() {
  if (auto value = process::environment("ROVUQX_WORKER"); value && !value->empty()) return files::path_from_utf8(*value);
  std::optional<fs::path> exe = process::executable_path();
  if (!exe) throw OSError("无法确定工作进程程序的位置");
  return *exe;
}

std::vector<std::string> worker_command(const std::string& name, const std::optional<fs::path>& job,
                                        const WorkerCommandOptions& options) {
  std::vector<std::string> argv;
  // A given interpreter skips worker_executable(), and with it the exception for an unknown
  // program path.
  argv.push_back(files::utf8(options.interpreter ? *options.interpreter : worker_executable()));
  argv.insert(argv.end(), options.flags.begin(), options.flags.end());
  argv.push_back(name);
  if (job) argv.push_back(files::utf8(*job));
  return argv;
}

fs::path runtime_dir() { return settings::project_root(settings::root()) / "runtime"; }

bool INSTALLED() {
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return fs::is_regular_file(settings::project_root(settings::root()) / "resources" / "ui.pak", ec);
}

}  // namespace rovuqx::worker_gate
