// The chat process: its requests and its turn thread in this process with scripted models, then
// the real `rovuqx-worker dialogue_service` child on a tiny random Qwen3 folder, driven by the
// client (dialogue_service_link) and over its raw pipe.
#include <signal.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/locks.h"
#include "base/process.h"
#include "code/dialogue_service_link/dialogue_service_link.h"
#include "code/dialogue_worker/service_internal.h"
#include "code/dialogue_worker/tests/fixture.h"
#include "platform/transformers/transformers.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::dialogue_worker::testing {
namespace {

using namespace std::chrono_literals;

class ServiceTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    model_ = local_model();
    // Every token ends the noise of the random model at once, so that each turn finishes.
    Json generation = files::read_json(model_ / "generation_config.json", json::Bom::Optional);
    Json every = Json::array();
    for (std::int64_t id = 0; id < json::get(files::read_json(model_ / "config.json", json::Bom::Optional), "vocab_size"); ++id) {
      every.push_back(id);
    }
    generation["eos_token_id"] = every;
    rovuqx::testing::write_file(model_ / "generation_config.json", json::dumps(generation));
    // Tests run side by side.
    rovuqx::testing::write_file(root_ / "settings.json", R"({"cpu_threads": 1})");
  }

  // A request in a job folder of its own.
  fs::path job(const std::string& name, Json request = Json::object()) {
    const fs::path folder = root_ / "chat" / name;
    fs::create_directories(folder);
    if (!request.contains("question")) request["question"] = "这篇论文讲什么？";
    request["model"] = model_.string();
    rovuqx::testing::write_file(folder / "request.json", json::dumps(request));
    return folder / "request.json";
  }
  static std::string line(const fs::path& request) { return json::dumps(Json{{"job", request.string()}}); }
  static Json status_of(const fs::path& request) {
    return files::read_json(request.parent_path() / "status.json", json::Bom::Forbidden);
  }

  fs::path model_;
};

TEST_F(ServiceTest, RequestsGetOneReplyEach) {
  Script script{.chunks = {"好"}};
  detail::Service service({.run = options(script)});
  const fs::path request = job("a");
  const std::vector<std::pair<std::string, Json>> cases = {
      {line(request) + "\r\n", Json{{"accepted", 1}}},
      {line(request), Json{{"accepted", 2}}},
      {line(root_ / "missing.json"), Json{{"error", "问答请求文件不存在：" + (root_ / "missing.json").string()}}},
      {R"({"job": ""})", Json{{"error", "问答服务无法识别的请求"}}},
      {"not json", Json{{"error", "问答服务无法识别的请求"}}},
      {"[1]", Json{{"error", "问答服务无法识别的请求"}}},
      {R"({"other": true})", Json{{"error", "问答服务无法识别的请求"}}},
  };
  for (const auto& [sent, reply] : cases) EXPECT_EQ(service.handle(sent), reply) << sent;
  EXPECT_EQ(service.handle("  \r\n"), std::nullopt);  // no request, no reply
  service.wait_idle();
  EXPECT_EQ(status_of(request)["state"], "completed");
}

// The process serves the next turn after one that raised, and a turn that raised does not stay
// "running" for ever.
TEST_F(ServiceTest, ATurnThatRaisesDoesNotStopTheNextOne) {
  Script script{.chunks = {"好"}};
  RunOptions run_options = options(script);
  std::size_t made = 0;
  run_options.make_model = [&, scripted = run_options.make_model](const Json& cfg, progress::Status status) {
    if (made++ == 0) throw 42;  // not even a standard exception
    return scripted(cfg, std::move(status));
  };
  detail::Service service({.run = run_options});
  const fs::path first = job("first"), second = job("second");
  ASSERT_EQ(service.handle(line(first)), (Json{{"accepted", 1}}));
  ASSERT_EQ(service.handle(line(second)), (Json{{"accepted", 2}}));
  service.wait_idle();
  EXPECT_EQ(status_of(first)["state"], "failed");
  EXPECT_EQ(status_of(first)["message"], "问答任务意外中断：未知错误");
  EXPECT_EQ(status_of(first)["streaming"], false);
  EXPECT_EQ(status_of(second)["state"], "completed");
}

// The process offers to retire only when idle after a turn on a GPU machine, whose CUDA context
// only its end gives back.
TEST_F(ServiceTest, ItRetiresTheGpuOnlyWhenIdleAfterAGpuTurn) {
  Script script{.chunks = {"好"}};
  std::promise<void> started, go;
  std::shared_future<void> going = go.get_future().share();
  bool first_call = true;
  script.on_call = [&] {
    if (!std::exchange(first_call, false)) return;
    started.set_value();
    going.wait();
  };
  RunOptions run_options = options(script);
  run_options.hardware = [] { return Json{{"device", "auto"}, {"cuda", true}}; };
  detail::Service service({.run = run_options});
  const Json retire = Json{{"release_gpu", true}};
  EXPECT_EQ(service.handle(retire.dump()), (Json{{"retiring_gpu", false}}));  // nothing ran yet

  const fs::path first = job("first");
  ASSERT_EQ(service.handle(line(first)), (Json{{"accepted", 1}}));
  started.get_future().wait();
  EXPECT_EQ(service.handle(retire.dump()), (Json{{"retiring_gpu", false}}));  // a turn runs
  go.set_value();
  service.wait_idle();
  EXPECT_EQ(service.handle(retire.dump()), (Json{{"retiring_gpu", true}}));
  EXPECT_EQ(status_of(first)["state"], "completed");
}

// The end of the input stops the running turn and the waiting ones through their cancel files:
// each ends with its own cancelled record.
TEST_F(ServiceTest, TheEndOfInputCancelsTheRunningAndWaitingTurns) {
  const fs::path running = job("running"), waiting = job("waiting");
  std::promise<void> started;
  Script script{.chunks = {"a", "b", "c"}};
  script.before_step = [&](std::size_t step) {
    if (step != 1) return;
    started.set_value();
    for (int i = 0; i < 5000 && !fs::exists(running.parent_path() / "cancel.request"); ++i) std::this_thread::sleep_for(1ms);
  };
  detail::Service service({.run = options(script)});
  ASSERT_TRUE(service.handle(line(running)));
  ASSERT_TRUE(service.handle(line(waiting)));
  started.get_future().wait();
  service.finish();
  EXPECT_EQ(status_of(running)["state"], "cancelled");
  EXPECT_EQ(status_of(running)["answer"], "a");
  EXPECT_EQ(status_of(waiting)["state"], "cancelled");
  EXPECT_EQ(service.handle(line(job("late"))), (Json{{"error", "问答服务正在退出，不再接受任务"}}));
}

// The chat process opens the tensor runtime as it starts, before any job; a service without the
// option leaves it closed. In a process of its own, where nothing has opened it yet.
TEST_F(ServiceTest, OpensTheTensorRuntimeBeforeTheFirstJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool closed_at_start = !transformers::runtime_open();
        {
          detail::Service plain;
          plain.finish();
        }
        const bool closed_without_option = !transformers::runtime_open();
        detail::Service service({.open_runtime = true});
        for (int i = 0; i < 6000 && !transformers::runtime_open(); ++i) std::this_thread::sleep_for(10ms);
        const bool opened = transformers::runtime_open();
        service.finish();
        std::exit(closed_at_start && closed_without_option && opened ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- the real chat process ---

class ChatProcessTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (std::getenv("ROVUQX_WORKER") == nullptr) rovuqx::testing::set_environment("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker");
  }
  // Waits (in real time: the child's clock) until the job has ended.
  static std::optional<std::int64_t> ended(const dialogue_service_link::Job& job) {
    for (int i = 0; i < 3000; ++i) {
      if (auto code = job.poll()) return code;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Holds the local-inference lock, so that a turn of the chat process waits (phase "waiting").
  // A turn gives the lock back just after its terminal record, so a turn that has just ended may
  // still hold it for a moment.
  std::optional<locks::ByteLock> hold_lock() {
    fs::create_directories(lock_file().parent_path());
    for (int i = 0; i < 3000; ++i) {
      if (std::optional<locks::ByteLock> held = locks::ByteLock::try_acquire(lock_file())) return held;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  static void wait_for_phase(const fs::path& request, const std::string& phase) {
    for (int i = 0; i < 3000; ++i) {
      try {
        if (json::get(status_of(request), "phase") == phase) return;
      } catch (const Error&) {
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "phase " << phase << " never came";
  }
};

TEST_F(ChatProcessTest, ThreeTurnsReuseTheModelThenACancelAndTheEndOfTheProcess) {
  dialogue_service_link::ServiceLink link;
  std::optional<int> pid;
  for (int turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE(turn);
    const fs::path request = job("turn-" + std::to_string(turn));
    const dialogue_service_link::Job submitted = link.submit(request);
    EXPECT_EQ(submitted.identifier(), turn);
    EXPECT_EQ(ended(submitted), 0);
    const Json last = status_of(request);
    EXPECT_EQ(last["state"], "completed") << last.dump();
    EXPECT_EQ(last["model_reused"], turn > 1);
    if (pid) {
      EXPECT_EQ(submitted.pid(), *pid);  // one process for every turn
    }
    pid = submitted.pid();
  }
  // Idle on this machine (no GPU): nothing to retire, and the process goes on.
  ASSERT_TRUE(hold_lock());  // taken and given back at once: the last turn has let go of it
  EXPECT_EQ(link.clear_gpu_memory(lock_file())["state"], "empty");
  EXPECT_EQ(link.pid(), pid);

  // A turn waiting for the lock is cancelled through its cancel file.
  std::optional<locks::ByteLock> other = hold_lock();
  ASSERT_TRUE(other);
  const fs::path request = job("cancelled");
  const dialogue_service_link::Job waiting = link.submit(request);
  wait_for_phase(request, "waiting");
  EXPECT_EQ(link.clear_gpu_memory(lock_file())["state"], "busy");
  waiting.cancel();
  EXPECT_EQ(ended(waiting), 0);
  EXPECT_EQ(status_of(request)["state"], "cancelled");
  EXPECT_EQ(status_of(request)["message"], "回答已停止");

  // The end of its input ends the process, cleanly.
  link.shutdown();
  EXPECT_EQ(waiting.poll(), 0);
  EXPECT_EQ(link.pid(), std::nullopt);
}

// Over the raw pipe: the ready line, a release request answered while a turn runs, and the end
// of the input, which stops that turn and ends the process.
TEST_F(ChatProcessTest, ThePipeAnswersWhileATurnRunsAndEndsWithItsInput) {
  std::optional<locks::ByteLock> other = hold_lock();
  ASSERT_TRUE(other);
  process::SpawnOptions spawn;
  spawn.argv = worker_gate::worker_command("dialogue_service", std::nullopt, {.flags = {"-u"}});
  spawn.cwd = root_.path();
  spawn.stdin_mode = process::Stream::Pipe;
  spawn.stdout_mode = process::Stream::Pipe;
  process::Process child = process::spawn(spawn);
  auto reply = [&] {
    const process::LineRead read = child.read_line(clock::current().now() + 30s);
    EXPECT_EQ(read.kind, process::LineRead::Kind::Line);
    return read.text;
  };
  EXPECT_EQ(reply(), R"({"ready":true})");
  EXPECT_TRUE(child.write_stdin("{\"release_gpu\":true}\r\n"));
  EXPECT_EQ(reply(), R"({"retiring_gpu":false})");

  const fs::path request = job("held");
  ASSERT_TRUE(child.write_stdin(line(request) + "\n"));
  EXPECT_EQ(reply(), R"({"accepted":1})");
  wait_for_phase(request, "waiting");
  EXPECT_TRUE(child.write_stdin("{\"release_gpu\":true}\n"));
  EXPECT_EQ(reply(), R"({"retiring_gpu":false})");

  child.close_stdin();
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_EQ(status_of(request)["state"], "cancelled");
}

// A chat process that dies during a turn: the client reports its exit, marks the turn
// interrupted, and the next job gets a new process.
TEST_F(ChatProcessTest, ACrashedProcessIsReportedAndReplaced) {
  std::optional<locks::ByteLock> other = hold_lock();
  ASSERT_TRUE(other);
  dialogue_service_link::ServiceLink link;
  const fs::path request = job("crashed");
  const dialogue_service_link::Job job_of_dead = link.submit(request);
  wait_for_phase(request, "waiting");
  ASSERT_EQ(::kill(job_of_dead.pid(), SIGKILL), 0);
  const std::optional<std::int64_t> code = ended(job_of_dead);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(status_of(request)["state"], "interrupted");

  other.reset();
  const fs::path next = job("next");
  const dialogue_service_link::Job replacement = link.submit(next);
  EXPECT_NE(replacement.pid(), job_of_dead.pid());
  EXPECT_EQ(ended(replacement), 0);
  EXPECT_EQ(status_of(next)["state"], "completed");
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
