#include "platform/worker_gate/worker_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"

using namespace rovuqx;

namespace {

TEST(WorkerGate, CommandIsThisExecutableThenNameThenJob) {
  const std::string saved = std::getenv("ROVUQX_WORKER") ? std::getenv("ROVUQX_WORKER") : "";
  ::unsetenv("ROVUQX_WORKER");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(worker_gate::worker_command("rendition_probe", std::filesystem::path("/jobs/任务 1/job.json")),
            (std::vector<std::string>{self, "rendition_probe", "/jobs/任务 1/job.json"}));
  EXPECT_EQ(worker_gate::worker_command("dialogue_service", std::nullopt, {.interpreter = {}, .flags = {"-u"}}),
            (std::vector<std::string>{self, "-u", "dialogue_service"}));
  EXPECT_EQ(worker_gate::worker_command("parser_worker", std::filesystem::path("j.json"),
                                        {.interpreter = std::filesystem::path("/opt/mineru/worker"), .flags = {}}),
            (std::vector<std::string>{"/opt/mineru/worker", "parser_worker", "j.json"}));
  ::setenv("ROVUQX_WORKER", "/elsewhere/rovuqx-worker", 1);
  EXPECT_EQ(worker_gate::worker_command("x").front(), "/elsewhere/rovuqx-worker");
  if (saved.empty()) ::unsetenv("ROVUQX_WORKER"); else ::setenv("ROVUQX_WORKER", saved.c_str(), 1);
}

TEST(WorkerGate, MainDispatchesByNameAndRefusesUnknownCommands) {
  std::vector<std::string> seen;
  const worker_gate::CommandTable table = {
      {"echo", [&](const std::vector<std::string>& args) { seen = args; return 7; }},
      {"boom", [](const std::vector<std::string>&) -> int { throw std::runtime_error("坏了"); }},
  };
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    return worker_gate::main(static_cast<int>(argv.size()), argv.data(), table);
  };
  EXPECT_EQ(run({"w", "-u", "echo", "a b", "c"}), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(run({"w"}), 2);
  EXPECT_EQ(run({"w", "nothing"}), 2);
  EXPECT_EQ(run({"w", "boom"}), 1);
}

TEST(WorkerGate, TheWorkerExecutableRunsFirstLaunch) {
  const char* worker = std::getenv("ROVUQX_WORKER");
  ASSERT_NE(worker, nullptr);
  const auto root = std::filesystem::temp_directory_path() / ("rovuqx-gate-" + std::to_string(::getpid()));
  process::SpawnOptions options;
  options.argv = {worker, "first_launch"};
  options.env_changes["ROVUQX_ROOT"] = root.string();
  auto child = process::spawn(options);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  std::filesystem::remove_all(root);
  options.argv = {worker, "no_such_command"};
  options.stderr_mode = process::Stream::Null;
  auto refused = process::spawn(options);
  EXPECT_EQ(refused.wait(std::chrono::seconds(30)), 2);
}

}  // namespace
