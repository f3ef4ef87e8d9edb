// The translation workers' skeleton: the job file's keys, when the local-inference lock is taken,
// and a clean-up that runs whatever failed.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/model_tree.h"
#include "base/testing/testing.h"
#include "code/engine_models/engine_models.h"
#include "code/translation_jobs_worker/translation_jobs_worker.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::translation_jobs {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::expect_error;

class WorkerTest : public ::testing::Test {
 protected:
  // Each call overwrites the same job.json. That is enough because the Worker constructor reads
  // the file and keeps its own copy of the record.
  fs::path job(const Json& record) {
    const fs::path file = root_ / "job.json";
    files::atomic_json(file, record);
    return file;
  }
  fs::path lock_file() const { return warm_models::inference_lock_path(root_.path()); }

  // lock_always keeps its default of false, so the configuration alone decides about the lock
  // unless a test changes its own copy of the kind.
  WorkerKind kind_{.label = "测试任务文件", .required = {"id", "output"}, .lock_poll = 1s, .waiting_message = "等待"};
  rovuqx::testing::DataRoot root_;
};

TEST_F(WorkerTest, RefusesAJobFileWithoutTheKindsKeys) {
  // The first two records each lack one required key. The third has both, so it passes the loop
  // over the keys and fails at the type test of "output".
  const struct {
    Json record;
    std::string message;
  } cases[] = {
      {{{"output", "/x"}}, "测试任务文件缺少 id："},
      {{{"id", "a"}}, "测试任务文件缺少 output："},
      {{{"id", "a"}, {"output", 5}}, "测试任务文件的 output 不是路径："},
  };
  for (const auto& c : cases) {
    const fs::path file = job(c.record);
    expect_error<ValueError>([&] { Worker(file, kind_); }, c.message + file.string());
  }
  // A configuration of the wrong type is no error, unlike a wrong "output": the text is replaced
  // by an empty object.
  Worker worker(job({{"id", "a"}, {"output", "/x"}, {"config", "not an object"}}), kind_);
  EXPECT_EQ(worker.folder(), fs::path("/x"));
  EXPECT_EQ(worker.config(), Json::object()) << "the rules read an empty configuration";
}

TEST_F(WorkerTest, TakesTheLockForALocalTextStageOrWhenTheKindAlwaysTakesIt) {
  const struct {
    const char* name;
    bool lock_always;
    Json config;
    bool locked;
  } cases[] = {
      {"local", false, {{"provider", "local"}}, true},
      {"online", false, {{"provider", "online"}}, false},
      {"online, always", true, {{"provider", "online"}}, true},
  };
  for (const auto& c : cases) {
    // Each case starts without a lock file, so nothing from the case before can decide the result.
    fs::remove(lock_file());
    WorkerKind kind = kind_;
    kind.lock_always = c.lock_always;
    Worker worker(job({{"id", "a"}, {"output", root_.path().string()}, {"config", c.config}}), kind);
    std::vector<std::string> order;
    Worker::Steps steps;
    steps.lock_files = {lock_file()};
    steps.before_lock = [&] { order.push_back("before"); };
    steps.work = [&] {
      // Probed from inside the work step, the only point where the worker should be holding the
      // lock: an attempt that fails there means "held".
      order.push_back(warm_models::try_inference_lock(lock_file()) ? "free" : "held");
    };
    // Passes an error of the steps on, so run() raises it and the test fails instead of hiding it.
    steps.failed = [](std::exception_ptr error) { std::rethrow_exception(error); };
    steps.after_clean_up = [&] { order.push_back("after"); };
    worker.run(steps);
    // The vector checks the order as well as the lock. For "online, always" it is before, held,
    // after, although no stage runs locally.
    EXPECT_EQ(order, (std::vector<std::string>{"before", c.locked ? "held" : "free", "after"})) << c.name;
    EXPECT_TRUE(warm_models::try_inference_lock(lock_file())) << c.name << ": given up at the end";
  }
}

// Two errors occur in turn: work raises a ValueError, which goes to failed, and failed raises an
// OSError of its own. run() must raise the second one.
TEST_F(WorkerTest, AFailedFinalWriteIsRaisedOnceTheCleanUpHasRun) {
  Worker worker(job({{"id", "a"}, {"output", root_.path().string()}, {"config", {{"provider", "local"}}}}), kind_);
  std::vector<std::string> order;
  Worker::Steps steps;
  steps.lock_files = {lock_file()};
  steps.work = [&] {
    // Gives the clean-up a model object to close, so that closing it and giving up the lock are
    // both exercised after the failure.
    worker.make_models({{"provider", "local"}}, {});
    throw ValueError("模型加载失败");
  };
  steps.failed = [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const ValueError& e) {
      order.push_back(e.what());
    }
    throw OSError("无法写入状态文件");
  };
  steps.closing = [&] { order.push_back("closing"); };
  steps.after_clean_up = [&] { order.push_back("after"); };
  expect_error<OSError>([&] { worker.run(steps); }, "无法写入状态文件");
  // "after" is missing because run() rethrows the kept failure before it reaches after_clean_up,
  // while closing runs regardless.
  EXPECT_EQ(order, (std::vector<std::string>{"模型加载失败", "closing"})) << "no final step after a failed write";
  EXPECT_TRUE(warm_models::try_inference_lock(lock_file())) << "the lock was given up";
}

#ifdef _WIN32
// LibTorch and the SentencePiece runtime beside it have no Windows build: a job naming a local
// OPUS-MT (Marian) model is refused there when the model loads, with the tokenizer runtime's error.
TEST_F(WorkerTest, AMarianModelIsRefusedOnWindowsWithTheRuntimesError) {
  const fs::path model = root_ / "models" / "opus-mt-en-zh";
  model_tree::marian_model(model);
  const Json cfg{{"provider", "local"}, {"text_model", files::utf8(model)}, {"device", "cpu"}};
  Worker worker(job({{"id", "a"}, {"output", files::utf8(root_.path())}, {"config", cfg}}), kind_);
  // Stands outside the try block: making the model object must succeed, and the refusal is
  // expected only from load().
  engine::Models& models = worker.make_models(cfg, [](const std::string&, const std::string&, const Json&) {});
  try {
    models.load("text");
    // Without this line the test would pass when load() raises nothing, since the checks stand in
    // the handler.
    ADD_FAILURE() << "the Marian model loaded";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "OPUS-MT 需要 SentencePiece 分词运行库，请安装完整翻译组件");
    EXPECT_STREQ(error.kind(), "RuntimeError");
  }
}
#endif

}  // namespace
}  // namespace rovuqx::translation_jobs
