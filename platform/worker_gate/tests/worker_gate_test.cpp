/*
 * Tests building a worker's command line, dispatching a command by name, and running the real
 * worker executable. The first test edits ROVUQX_WORKER for this process and puts it back, since
 * built_worker() reads the same variable to find the program the last test starts. The dispatch
 * test calls worker_gate::main() directly with its own table, while the last one starts child
 * processes and judges them by exit code.
 */
#include "platform/worker_gate/worker_gate.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"

using namespace rovuqx;
using rovuqx::testing::set_environment;

namespace {

// The worker the build made: CTest names it on Linux; under wine it is beside the test binary.
std::optional<std::string> built_worker() {
  // An empty variable counts as unset, the same rule worker_executable() follows.
  if (auto named = process::environment("ROVUQX_WORKER"); named && !named->empty()) return named;
#ifdef _WIN32
  return files::utf8(rovuqx::testing::binary_dir() / "rovuqx-worker.exe");
#else
  // With no path to offer, the test that needs the worker stops at its ASSERT_TRUE.
  return std::nullopt;
#endif
}

TEST(WorkerGate, CommandIsThisExecutableThenNameThenJob) {
  const std::optional<std::string> saved = process::environment("ROVUQX_WORKER");
  // Cleared so that worker_executable() falls through to this test binary's own path, which is
  // what `self` holds.
  set_environment("ROVUQX_WORKER", std::nullopt);
  const std::string self = files::utf8(*process::executable_path());
  EXPECT_EQ(worker_gate::worker_command("rendition_probe", files::path_from_utf8("/jobs/任务 1/job.json")),
            (std::vector<std::string>{self, "rendition_probe", "/jobs/任务 1/job.json"}));
  EXPECT_EQ(worker_gate::worker_command("dialogue_service", std::nullopt, {.interpreter = {}, .flags = {"-u"}}),
            (std::vector<std::string>{self, "-u", "dialogue_service"}));
  EXPECT_EQ(worker_gate::worker_command("parser_worker", std::filesystem::path("j.json"),
                                        {.interpreter = std::filesystem::path("/opt/mineru/worker"), .flags = {}}),
            (std::vector<std::string>{"/opt/mineru/worker", "parser_worker", "j.json"}));
  // The four-byte UTF-8 character takes a surrogate pair in UTF-16, so on Windows this checks the
  // trip through fs::path and back.
  set_environment("ROVUQX_WORKER", "/elsewhere/工作 \xF0\x9D\x84\x9E/rovuqx-worker");
  EXPECT_EQ(worker_gate::worker_command("x").front(), "/elsewhere/工作 \xF0\x9D\x84\x9E/rovuqx-worker");
  set_environment("ROVUQX_WORKER", saved);
}

TEST(WorkerGate, MainDispatchesByNameAndRefusesUnknownCommands) {
  std::vector<std::string> seen;
  const worker_gate::CommandTable table = {
      {"echo", [&](const std::vector<std::string>& args) { seen = args; return 7; }},
      {"boom", [](const std::vector<std::string>&) -> int { throw std::runtime_error("坏了"); }},
  };
  // Each string in `args` owns the bytes its argv pointer refers to, so `args` must live until
  // main() returns.
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    return worker_gate::main(static_cast<int>(argv.size()), argv.data(), table);
  };
  // The leading "-u" is skipped, "echo" is looked up, and its handler gets the remaining two
  // arguments with their spaces intact.
  EXPECT_EQ(run({"w", "-u", "echo", "a b", "c"}), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(run({"w"}), 2);
  EXPECT_EQ(run({"w", "nothing"}), 2);
  EXPECT_EQ(run({"w", "boom"}), 1);
}

TEST(WorkerGate, TheWorkerExecutableRunsFirstLaunch) {
  const std::optional<std::string> worker = built_worker();
  ASSERT_TRUE(worker);
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() / ("rovuqx-gate-" + std::to_string(process::current_pid()));
  process::SpawnOptions options;
  options.argv = {*worker, "first_launch"};
  options.env_changes["ROVUQX_ROOT"] = root.string();
  auto child = process::spawn(options);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(root));
  options.argv = {*worker, "no_such_command"};
  // The refused command prints its usage text, which would clutter the test output.
  options.stderr_mode = process::Stream::Null;
  auto refused = process::spawn(options);
  EXPECT_EQ(refused.wait(std::chrono::seconds(30)), 2);
}

}  // namespace
