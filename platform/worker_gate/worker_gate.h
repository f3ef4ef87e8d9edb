// The worker runtime's entry: one executable, rovuqx-worker, runs one worker command per process.
//
// main() dispatches `rovuqx-worker <command> [args...]` through a command table that the
// executable builds from the modules it links (server, first_launch, dialogue_service and each job
// worker run with its job file). worker_command() returns the argument vector that starts such a
// child: this same executable (found through /proc/self/exe, or $ROVUQX_WORKER for processes that
// are not the worker themselves, such as tests), then the command and the job file. Callers start
// the child themselves (base/process.h). Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rovuqx::worker_gate {

namespace fs = std::filesystem;

// A worker command: receives the arguments after the command name, returns the exit code.
using Command = std::function<int(const std::vector<std::string>& args)>;
using CommandTable = std::map<std::string, Command>;

// Runs the command named by argv[1] (after any leading "-u"). An unknown or missing command prints the usage to stderr and
// returns 2; an exception escaping the command is printed to stderr and gives 1.
int main(int argc, char** argv, const CommandTable& commands);

struct WorkerCommandOptions {
  std::optional<fs::path> interpreter;  // another worker executable (the MinerU child's) instead of ours
  std::vector<std::string> flags;       // switches placed before the command name ("-u": unbuffered)
};

// argv of a child that runs the worker `name` with `job` as its first argument.
std::vector<std::string> worker_command(const std::string& name, const std::optional<fs::path>& job = {},
                                        const WorkerCommandOptions& options = {});

// The worker executable: $ROVUQX_WORKER when set, else this process's own executable.
fs::path worker_executable();

// Folder of the shipped runtimes: <installation>/runtime.
fs::path runtime_dir();

// True in the installed layout (resources/ui.pak in the installation folder), false in a build tree.
bool INSTALLED();

}  // namespace rovuqx::worker_gate
