// The first token of a local chat turn, as the page sees it: the time from the question's line on
// the chat process's pipe to the first status record of the turn that counts an output token.
// The process runs the real worker (`rovuqx-worker dialogue_service`) on a tiny random Qwen3 folder
// whose every token ends the answer, so the figure is the turn's own cost: its lock, evidence and
// prompt, the model's load and one generation step. Argument: how long before the question the
// process was started (the page starts it when the chat view opens); 0 asks at the ready line.
// Target: under 0.2 s for a process started before. The counter second_turn_s is the next turn of
// the same process, whose model is loaded already.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A tiny Qwen3 folder whose generation ends at any token.
fs::path tiny_model(const fs::path& root) {
  const fs::path folder = root / "models" / "Qwen3-0.6B";
  fs::create_directories(folder);
  transformers::testing::write_tiny_qwen3(folder);
  Json generation = files::read_json(folder / "generation_config.json", json::Bom::Optional);
  Json every = Json::array();
  const std::int64_t vocab = json::get(files::read_json(folder / "config.json", json::Bom::Optional), "vocab_size");
  for (std::int64_t id = 0; id < vocab; ++id) every.push_back(id);
  generation["eos_token_id"] = every;
  testing::write_file(folder / "generation_config.json", json::dumps(generation));
  return folder;
}

fs::path request(const fs::path& root, const fs::path& model, const std::string& name) {
  const fs::path folder = root / "chat" / name;
  fs::create_directories(folder);
  testing::write_file(folder / "request.json", json::dumps(Json{{"question", "这篇论文讲什么？"}, {"model", model.string()}}));
  return folder / "request.json";
}

// Sends the question and waits for its first counted token (or the turn's end); the seconds it took.
double first_token(process::Process& child, const fs::path& job) {
  const fs::path status = job.parent_path() / "status.json";
  const auto begin = Clock::now();
  if (!child.write_stdin(json::dumps(Json{{"job", job.string()}}) + "\n")) std::abort();
  if (child.read_line(clock::current().now() + 30s).kind != process::LineRead::Kind::Line) std::abort();
  while (Clock::now() - begin < 60s) {
    try {
      const Json record = files::read_json(status, json::Bom::Forbidden);
      const Json& tokens = json::get(record, "output_tokens");
      if ((tokens.is_number_integer() && tokens.get<std::int64_t>() > 0) || json::get(record, "state") != "running") {
        if (json::get(record, "state") == "failed") std::abort();
        return std::chrono::duration<double>(Clock::now() - begin).count();
      }
    } catch (const Error&) {
      // not written yet
    }
    std::this_thread::sleep_for(200us);
  }
  std::abort();
}

void wait_ended(const fs::path& job) {
  for (const auto begin = Clock::now(); Clock::now() - begin < 60s; std::this_thread::sleep_for(1ms)) {
    try {
      if (json::get(files::read_json(job.parent_path() / "status.json", json::Bom::Forbidden), "state") != "running") return;
    } catch (const Error&) {
    }
  }
  std::abort();
}

void ChatFirstLocalToken(benchmark::State& state) {
  double first = 0, second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::DataRoot root;  // which clears the ROVUQX_* variables
    rovuqx::testing::set_environment("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker");
    const fs::path model = tiny_model(root.path());
    process::SpawnOptions spawn;
    worker_gate::WorkerCommandOptions command;
    command.flags = {"-u"};
    spawn.argv = worker_gate::worker_command("dialogue_service", std::nullopt, command);
    spawn.cwd = root.path();
    spawn.stdin_mode = spawn.stdout_mode = process::Stream::Pipe;
    process::Process child = process::spawn(spawn);
    if (child.read_line(clock::current().now() + 30s).text != R"({"ready":true})") std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    const fs::path one = request(root.path(), model, "one");
    state.ResumeTiming();
    const double seconds = first_token(child, one);
    state.SetIterationTime(seconds);
    first += seconds;
    wait_ended(one);
    second += first_token(child, request(root.path(), model, "two"));
    child.close_stdin();
    child.wait(30s);
  }
  state.counters["first_token_s"] = first / static_cast<double>(state.iterations());
  state.counters["second_turn_s"] = second / static_cast<double>(state.iterations());
}
BENCHMARK(ChatFirstLocalToken)->ArgName("started_ms_before")->Arg(3000)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace rovuqx

BENCHMARK_MAIN();
