// The trial worker end to end in this process, with a scripted model object, a fake clock and,
// for the lock, a second process that holds it.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/remote_models/remote_models.h"
#include "code/rendition_probe/rendition_probe.h"

namespace rovuqx::rendition_probe {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::keys;

// Runs the worker on job folders built with the starter's own record functions, then reads
// status.json and generations.json to see how the trial ended. The fixture holds the data root,
// the fake clock and the folder of the latest job, and the hooks of a test read that folder while
// run is going on. A scripted generate stands in for the model, and sleeps of the fake clock are
// the moments at which a test looks at a waiting trial or cancels it. The job identifier is fixed,
// so a test that runs several trials removes the folder between them.
constexpr const char* kCompleted = "试译完成，已通过公式、数字与结构检查；术语与语义仍需对照原文判断";

// What a scripted model answers: a text, or an error to raise when it starts with "!".
struct Script {
  // The last answer repeats once the list is used up. With an empty list, size() - 1 wraps to the
  // largest value, so at(0) throws and a model call that a case does not expect becomes an error.
  std::vector<std::string> answers;
  // Counts calls that got as far as picking an answer, those answered with an error included; a
  // call that before ends by throwing is not counted.
  std::size_t calls = 0;
  std::function<void(engine::Models&)> before = {};  // runs at each call, before answering
};

class TrialRun : public ::testing::Test {
 protected:
  // engine::ROOT lives outside the fixture, so it is cleared here to keep one test's root from
  // reaching the next.
  void TearDown() override { engine::ROOT.reset(); }

  // A job folder as the starter leaves it, for `text` under `cfg` and `stage`.
  fs::path job(const std::string& text, Json cfg = {{"text_model", "/models/Qwen3-0.6B"}},
               const std::string& stage = "translation") {
    // The same identifier for each job means the same folder: files left by an earlier run, such
    // as generations.json or cancel.requested, would be taken for the new trial's.
    const std::string id = "trial-0123456789abcdef01234567";
    folder_ = root_ / "work/translation-tests" / id;
    fs::create_directories(folder_);
    const Json context = {{"section", ""}, {"previous_source", ""}, {"previous_translation", ""}, {"next_source", ""}};
    const Json model = detail::model_description(cfg);
    files::atomic_text(folder_ / "input.md", text);
    files::atomic_json(folder_ / "job.json",
                       detail::job_record(id, stage, folder_, root_.path(), cfg, context, model));
    files::atomic_json(folder_ / "status.json", detail::first_record(id, stage, cfg, model));
    return folder_ / "job.json";
  }

  // The returned options refer to script and to the fixture's clock, so both must outlive the call
  // of run.
  RunOptions scripted(Script& script) {
    RunOptions options;
    options.clock = &clock_;
    options.prepare_models = [&script](engine::Models& models) {
      // The replacement goes in before run wraps generate for recording, so scripted calls are
      // still recorded. models is captured as well, because the before hook needs its status
      // function and active stage.
      models.replace_generate([&script, &models](const Json&, const engine::GenerateOptions&) {
        if (script.before) script.before(models);
        // calls++ hands the old count to min, so with one answer the indices are 0, 0, 0 while
        // calls goes on to 1, 2, 3.
        const std::string answer = script.answers.at(std::min(script.calls++, script.answers.size() - 1));
        if (answer.rfind("!", 0) == 0) throw RuntimeError(answer.substr(1));
        return engine::Generation{answer, std::nullopt};
      });
    };
    return options;
  }

  Json record() const { return files::read_json(folder_ / "status.json", json::Bom::Forbidden); }
  Json generations() const { return files::read_json(folder_ / "generations.json", json::Bom::Forbidden); }

  rovuqx::testing::DataRoot root_;
  rovuqx::testing::HookClock clock_;
  fs::path folder_;
};

// The cases separate the ways a trial can end: a reply that passes, a heading handled by rules
// alone, a reply refused while translating, a finished candidate refused by the structure check, a
// model error, and a source that is blank. run returns normally in these cases, so the outcome is
// read from the record.
TEST_F(TrialRun, EndsInEachTerminalStateWithItsMessageAndKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> answers;
    std::string state;
    std::string message;
    Json candidate;       // null: absent
    Json raw_generation;  // null: absent
    std::size_t generations;
  };
  const std::string cheap = "The supply chain is cheap.";
  // Where the refusal happens decides what is kept. Changing 12 to 13 stops the translation
  // itself, so the raw reply is there but no candidate; losing the "- " list mark is found in the
  // finished text, so both are there.
  const Case cases[] = {
      {"accepted", cheap, {"低成本的供应链。"}, "completed", kCompleted, "低成本的供应链。", "低成本的供应链。", 1},
      {"no model needed", "## 1. Introduction", {}, "completed",
       "该输入由内置规则处理，未调用模型；请使用一段正文比较模型效果", "## 1 引言", nullptr, 0},
      {"refused after a reply", "The model orders 12 units.", {"模型订购 13 个单位。"}, "rejected",
       "译文遗漏、增加或改变了原文阿拉伯数字，已拒绝替换原文。", nullptr, "模型订购 13 个单位。", 1},
      {"refused by the check", "- The supply chain is cheap.", {"低成本的供应链。"}, "rejected", "列表或引用结构发生变化",
       "低成本的供应链。", "低成本的供应链。", 1},
      {"no reply", cheap, {"!本地模型加载失败"}, "failed", "本地模型加载失败", nullptr, nullptr, 1},
      {"blank source", " \n\t", {}, "failed", "请输入一段试译原文", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.answers};
    run(job(c.text), scripted(script));
    const Json r = record();
    EXPECT_EQ(r["state"], c.state);
    EXPECT_EQ(r["phase"], c.state);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(json::get(r, "candidate"), c.candidate);
    EXPECT_EQ(json::get(r, "raw_generation"), c.raw_generation);
    EXPECT_EQ(r["generation_count"], c.generations);
    EXPECT_EQ(r["accepted"], c.state == "completed");
    EXPECT_EQ(r["validation"]["accepted"], c.state == "completed");
    EXPECT_EQ(r["validation"]["message"], c.state == "completed" ? "完整性检查通过，不等于语义准确性证明" : c.message);
    // The file appears with the first model call, so the heading and the blank source leave none.
    EXPECT_EQ(fs::exists(folder_ / "generations.json"), c.generations > 0);
    if (c.generations > 0) {
      const Json all = generations();
      const Json& call = all[0];
      EXPECT_EQ(keys(call)[0], "messages");
      EXPECT_EQ(call["stage"], "translation");
      // A call that raised is still recorded, with its messages and stage but without a response;
      // that is why the "no reply" case counts one generation.
      EXPECT_EQ(json::get(call, "response"), c.state == "failed" ? Json() : Json(c.answers[0]));
    }
    // Without this, the generations.json of the "accepted" case would still be there for "no model
    // needed", which expects none.
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder_));
  }

  Script script{{"低成本的供应链。"}};
  run(job(cheap), scripted(script));
  // The first nine keys are those of first_record in their old places; the worker rewrites their
  // values and appends the other seven. A key that moves or is added changes this list.
  EXPECT_EQ(keys(record()),
            (std::vector<std::string>{"id", "stage", "state", "phase", "message", "model", "prompt_revision",
                                      "prompt_applicability", "elapsed_ms", "raw_generation", "model_called",
                                      "candidate", "accepted", "translation", "validation", "generation_count"}));
  EXPECT_EQ(record()["model_called"], true);
}

TEST_F(TrialRun, ACancelFileEndsTheTrialAtTheNextStatusStep) {
  // While generating: the model object reports progress after the file appeared.
  Script script{{"低成本的供应链。"}};
  // The file is written inside the model call, and the status step right after it raises the
  // cancel error out of generate. The scripted answer is not reached, yet the recorder has already
  // noted the call, hence a generation_count of 1 below.
  script.before = [this](engine::Models& models) {
    files::atomic_text(folder_ / "cancel.requested", "cancel\n");
    models.status()("translate", "生成中", Json::object());
  };
  run(job("The supply chain is cheap."), scripted(script));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(record()["phase"], "cancelled");
  EXPECT_EQ(record()["message"], "本次试译已取消");
  EXPECT_EQ(record()["generation_count"], 1);
  // A cancelled trial has no verdict: the key is absent, not false.
  EXPECT_FALSE(record().contains("accepted"));
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder_));

  // Before the start the file is found at the "translate" step, after the source check.
  Script unused{{"x"}};
  const fs::path file = job("The supply chain is cheap.");
  files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  run(file, scripted(unused));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(unused.calls, 0u);
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder_));

  // The source check comes before the first status step, so the blank text is reported even though
  // the cancel file is already there.
  const fs::path blank = job("   ");
  files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  run(blank, scripted(unused));
  EXPECT_EQ(record()["state"], "failed") << "a bad source still fails";
}

// Keeps a lock in a child process for as long as the object lives. The constructor returns after
// the child has said "held", so a trial started next is sure to find the lock taken.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    // The trial's work folder may not exist yet, and the child opens the file without making its
    // folders.
    fs::create_directories(file.parent_path());
    process::SpawnOptions spawn;
    spawn.argv = {(rovuqx::testing::binary_dir() / "rendition_probe_lock_holder").string(), file.string()};
    spawn.stdin_mode = process::Stream::Pipe;
    spawn.stdout_mode = process::Stream::Pipe;
    child_ = process::spawn(spawn);
    auto line = child_.read_line(std::chrono::steady_clock::now() + 20s);
    if (line.text.ends_with('\r')) line.text.pop_back();  // a Windows child's text-mode output
    EXPECT_EQ(line.text, "held");
  }
  ~LockHolder() {
    // The end of its input is what ends the child's read loop. Waiting first would use up the 20 s
    // with the child still holding the lock.
    child_.close_stdin();
    child_.wait(20s);
  }

 private:
  process::Process child_;
};

TEST_F(TrialRun, WaitsForTheLockHeldByAnotherProcessUntilCancelled) {
  const fs::path lock = root_ / "work/inference.lock";
  LockHolder holder(lock);
  Script script{{"低成本的供应链。"}};
  const fs::path file = job("The supply chain is cheap.");
  std::vector<Json> seen;
  // The hook runs in place of a real sleep, so the test takes no time to wait. The wait has no
  // limit of its own; the cancel file written at the third sleep is what lets run return.
  clock_.on_sleep = [&] {
    seen.push_back(record());
    if (seen.size() == 3) files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  };
  run(file, scripted(script));
  ASSERT_EQ(seen.size(), 3u);
  // The records show 0, 250 and 500 ms: the first attempt is made at once, and the fake clock
  // moves 0.25 s with each sleep.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["state"], "running");
    EXPECT_EQ(seen[i]["phase"], "waiting");
    EXPECT_EQ(seen[i]["message"], "等待本地模型空闲，正在运行的文献任务继续处理");
    EXPECT_EQ(seen[i]["elapsed_ms"], 250 * i) << "rewritten at each attempt, 0.25 s apart";
  }
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(record()["message"], "本次试译已取消");
  EXPECT_EQ(script.calls, 0u);
  EXPECT_EQ(rovuqx::testing::read_file(lock), "0") << "an empty lock file gets one byte";
}

TEST_F(TrialRun, WaitsWhileAnotherWindowsIdleModelGivesUpTheGpu) {
  // Another window's parked model holds its lease beside the lock file and does not let go.
  LockHolder lease(root_ / "work/inference.lock.idle-gpu");
  Script script{{"低成本的供应链。"}};
  const fs::path file = job("The supply chain is cheap.");
  std::vector<Json> seen;
  clock_.on_sleep = [&] {
    seen.push_back(record());
    // The record of this sleep is saved before the cancel file is written, so seen[1] still shows
    // the waiting message checked below.
    if (seen.size() == 2) files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  };
  run(file, scripted(script));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1]["phase"], "waiting");
  EXPECT_EQ(seen[1]["message"], "等待闲置的本地模型释放显存");
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(script.calls, 0u);
}

// The environment variable moves the trial's lock file but does not replace the local-inference
// lock under the data root. Holding the latter must still stop the trial, or it could run beside a
// conversion job on the same model.
TEST_F(TrialRun, AMovedLockFileDoesNotLetTheTrialPassTheConversionJobsLock) {
  const fs::path moved = root_ / "elsewhere/deep/trial.lock";
  rovuqx::testing::set_environment("ROVUQX_TRIAL_INFERENCE_LOCK", rovuqx::files::utf8(moved));
  EXPECT_EQ(detail::lock_path(root_.path()), moved);
  LockHolder holder(root_ / "work/inference.lock");
  Script script{{"低成本的供应链。"}};
  const fs::path file = job("The supply chain is cheap.");
  int sleeps = 0;
  clock_.on_sleep = [&] {
    if (++sleeps == 2) files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  };
  run(file, scripted(script));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(script.calls, 0u);
  // The trial was cancelled before any model call, yet the moved file exists with its one byte, so
  // it had been opened by then.
  EXPECT_EQ(rovuqx::testing::read_file(moved), "0") << "its folders are made";
}

// start refuses the stage "rendition_finish", so this branch is reached through a job file alone.
// The three passes show that a ValueError means "rejected", while a result whose translation is
// not a string means "failed".
TEST_F(TrialRun, TheFinalReviewBranchTakesThePassResult) {
  struct Case {
    std::string name;
    std::function<Json(rendition_finish::Attempt*)> pass;
    std::string state;
    std::string message;
    Json candidate;
    Json raw_generation;
    Json model_called;
  };
  // A result without model_called is recorded as true and an explicit false is kept; a pass that
  // throws leaves the key out. The untouched attempt gives an empty raw_generation, not an absent
  // one.
  const Case cases[] = {
      {"accepted", [](auto*) { return Json{{"translation", "低成本的供应链。"}}; }, "completed", kCompleted,
       "低成本的供应链。", "", true},
      {"refused with its candidate",
       [](rendition_finish::Attempt* attempt) -> Json {
         attempt->candidate = "候选译文。";
         attempt->raw_generation = "原始输出";
         throw ValueError("公式内容、数量或编号发生变化");
       },
       "rejected", "公式内容、数量或编号发生变化", "候选译文。", "原始输出", nullptr},
      {"not a text", [](auto*) { return Json{{"translation", 5}, {"model_called", false}}; }, "failed",
       "试译入口未返回文本结果", nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.clock = &clock_;
    options.final_unit = [&](const std::string&, const Json& cfg, const progress::Status&, const Json& context,
                             engine::Models* model, rendition_finish::Attempt* attempt) {
      // The pass gets no model object from run, so nothing goes through the recorder:
      // generation_count stays 0 and no generations.json is written.
      EXPECT_EQ(model, nullptr);
      EXPECT_EQ(cfg["document_context"], context);
      EXPECT_EQ(cfg["trial_work_dir"], folder_.string());
      return c.pass(attempt);
    };
    run(job("The supply chain is cheap.", {{"text_model", "/models/Qwen3-0.6B"}}, "rendition_finish"), options);
    const Json r = record();
    EXPECT_EQ(r["state"], c.state);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(json::get(r, "candidate"), c.candidate);
    EXPECT_EQ(json::get(r, "raw_generation"), c.raw_generation);
    EXPECT_EQ(json::get(r, "model_called"), c.model_called);
    EXPECT_EQ(r["generation_count"], 0);
    EXPECT_FALSE(fs::exists(folder_ / "generations.json"));
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder_));
  }
}

TEST_F(TrialRun, ReleasesItsSnapshotAndStillWritesTheRecordWhenThatFails) {
  // The name without its extension is the id that the configuration carries as api_snapshot; run
  // has to delete this file when the trial ends.
  const fs::path snapshot = remote_models::snapshot_dir() / "00000000000000aa.json";
  rovuqx::testing::write_file(snapshot, "{}");
  Script script{{"低成本的供应链。"}};
  run(job("The supply chain is cheap.", {{"text_model", "/models/Qwen3-0.6B"}, {"api_snapshot", "00000000000000aa"}}),
      scripted(script));
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(record()["state"], "completed");
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder_));

  // This id names no snapshot, so the release fails. That must not cost the user a finished
  // translation, and the record still says "completed".
  run(job("The supply chain is cheap.", {{"text_model", "/models/Qwen3-0.6B"}, {"api_snapshot", "not-an-id"}}),
      scripted(script));
  EXPECT_EQ(record()["state"], "completed");
}

TEST_F(TrialRun, TheRepairStageTranslatesAsARetry) {
  std::vector<Json> contexts;
  Script script{{"低成本的供应链。"}};
  script.before = [&](engine::Models& models) {
    // Outside a stage there is no value to read; the empty string then fails the comparison below
    // instead of ending the test in undefined behaviour.
    contexts.push_back(models.active_stage() ? *models.active_stage() : "");
  };
  run(job("The supply chain is cheap.", {{"text_model", "/models/Qwen3-0.6B"}}, "translation_repair"),
      scripted(script));
  EXPECT_EQ(record()["state"], "completed");
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0], "translation_repair");
  EXPECT_EQ(generations()[0]["stage"], "translation_repair");
}

}  // namespace
}  // namespace rovuqx::rendition_probe
