// The trial's starter: request checks, the frozen configuration, the job folder, the live limit
// and cancel, with the built worker as the child (it waits for the inference lock this test holds).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/testing/model_tree.h"
#include "base/testing/testing.h"
#include "code/rendition_probe/rendition_probe.h"

namespace rovuqx::rendition_probe {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::expect_error;
using rovuqx::testing::keys;

// Calls start, status and cancel on a temporary data root with one small model tree, and compares
// the views with the files in the job folder. An accepted request starts a real process, so later
// states are polled by wall clock, and a test that needs trials to stay alive holds the inference
// lock itself. The checks of single strings and of the record layout call the detail functions
// directly and need neither the fixture nor a worker.
class TrialStart : public ::testing::Test {
 protected:
  void SetUp() override {
    rovuqx::testing::set_environment("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker");
    rovuqx::testing::set_environment("ROVUQX_PROJECT_ROOT", rovuqx::files::utf8(root_ / "install"));
    // This is the one model under the configured model_root, so a request without a choice, which
    // means mode "auto", ends up with it. The tests rely on that when they expect its name and
    // path.
    model_tree::text_model(root_ / "models" / "Qwen3-0.6B");
    files::atomic_json(root_ / "settings.json", {{"model_root", (root_ / "models").string()}});
  }

  // Polls the trial's view until `done` holds (its worker is a real process).
  static Json wait_view(const std::string& id, const std::function<bool(const Json&)>& done) {
    // After 30 s the last view is returned as it is, so a worker that hangs shows up as a failed
    // expectation in the caller and not as an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const Json view = status(id);
      if (done(view) || std::chrono::steady_clock::now() > deadline) return view;
      std::this_thread::sleep_for(10ms);
    }
  }

  rovuqx::testing::DataRoot root_;
};

TEST(TrialText, ChecksTypeEmptinessLengthInCharactersAndNul) {
  EXPECT_EQ(detail::text(std::string(6000, 'a'), "试译原文", MAX_TEXT, true).size(), 6000u);
  std::string chinese;
  // The character takes three bytes in UTF-8, so the 2000 characters are 6000 bytes and would fail
  // a limit counted in bytes; the 2001st is what is refused below.
  for (int i = 0; i < 2000; ++i) chinese += "字";
  EXPECT_EQ(detail::text(chinese, "前段原文", MAX_CONTEXT), chinese) << "characters are counted, not bytes";
  EXPECT_EQ(detail::text("  x ", "试译原文", MAX_TEXT, true), "  x ") << "never trimmed";
  EXPECT_EQ(detail::text("", "章节或题目", MAX_CONTEXT), "");
  expect_error<ValueError>([&] { detail::text(chinese + "字", "前段原文", MAX_CONTEXT); }, "前段原文请控制在 2000 个字符以内");
}

// Every refusal of a start, in the order the checks run; nothing is written for any of them.
TEST_F(TrialStart, RefusesEachBadRequestWithItsSentence) {
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end at "a" and pass the check.
  const std::string nul("a\0b", 3);
  struct Case {
    Json request;
    std::string message;
  };
  // An explicit null is refused for the stage and for a context field, while an absent key takes
  // its default. The last request passes the checks of start itself and is refused while freezing,
  // so its sentence comes through unchanged.
  const Case cases[] = {
      {Json::array({"text"}), "试译请求格式无效"},
      {"text", "试译请求格式无效"},
      {{{"text", "x"}, {"stage", "rendition_finish"}}, "此阶段不支持文字试译"},
      {{{"text", "x"}, {"stage", nullptr}}, "此阶段不支持文字试译"},
      {{{"text", "x"}, {"stage", "document_ocr"}}, "此阶段不支持文字试译"},
      {Json::object(), "试译原文格式无效"},
      {{{"text", 5}}, "试译原文格式无效"},
      {{{"text", "   \n"}}, "请输入一段试译原文"},
      {{{"text", ""}}, "请输入一段试译原文"},
      {{{"text", std::string(6001, 'a')}}, "试译原文请控制在 6000 个字符以内"},
      {{{"text", nul}}, "试译原文含无效字符"},
      {{{"text", nul}, {"section", 5}}, "试译原文含无效字符"},  // the text's error comes first
      {{{"text", "x"}, {"section", nullptr}}, "章节或题目格式无效"},
      {{{"text", "x"}, {"previous_source", std::string(2001, 'a')}}, "前段原文请控制在 2000 个字符以内"},
      {{{"text", "x"}, {"previous_translation", nul}}, "前段译文含无效字符"},
      {{{"text", "x"}, {"next_source", Json::array()}}, "后段原文格式无效"},
      {{{"text", "x"}, {"choice", {{"mode", "local"}, {"model_path", (root_ / "models/missing").string()}}}},
       "连续 Markdown 翻译：请选择已完整部署、具备对应适配器的本地模型"},  // the freezing's own sentence
  };
  for (const Case& c : cases) {
    expect_error<ValueError>([&] { start(c.request); }, c.message);
  }
  // The refusals come before the table is given a job, so not even the parent folder of the trials
  // has been made.
  EXPECT_FALSE(fs::exists(root_ / "work/translation-tests"));
}

TEST_F(TrialStart, WritesTheFrozenJobAndKeepsThreeTrialsRunningAtMost) {
  // The trials wait for the local-inference lock that this test holds.
  fs::create_directories(root_ / "work");
  // The workers are other processes and stop at this lock. That keeps the three trials alive for
  // the limit check, without any of them going on to load the model.
  auto lock = locks::ByteLock::try_acquire(root_ / "work/inference.lock");
  ASSERT_TRUE(lock);

  const Json view = start({{"text", "  The supply chain is cheap. "}, {"section", "2 模型"}});
  // The view follows the order of PUBLIC_KEYS and skips what the record does not have yet, so
  // elapsed_ms stands before prompt_revision although first_record writes it last.
  EXPECT_EQ(keys(view), (std::vector<std::string>{"id", "stage", "state", "phase", "message", "model", "elapsed_ms",
                                                  "prompt_revision", "prompt_applicability", "can_cancel", "source",
                                                  "terminal"}));
  EXPECT_EQ(view["stage"], "translation");
  EXPECT_EQ(view["state"], "running");
  EXPECT_EQ(view["phase"], "queued");
  EXPECT_EQ(view["message"], "试译已冻结当前模型与提示词草稿，准备运行");
  EXPECT_EQ(view["can_cancel"], true);
  EXPECT_EQ(view["terminal"], false);
  EXPECT_EQ(view["source"], "  The supply chain is cheap. ");
  EXPECT_EQ(view["model"]["name"], "Qwen3-0.6B");
  EXPECT_EQ(view["prompt_applicability"], "instruction-system-template");
  EXPECT_EQ(view["prompt_revision"].get<std::string>().size(), 64u);

  const std::string first = view["id"];
  const fs::path folder = root_ / "work/translation-tests" / first;
  // The blanks around the paragraph are kept on disk and in the view, since the worker should get
  // the text as it was typed.
  EXPECT_EQ(rovuqx::testing::read_file(folder / "input.md"), "  The supply chain is cheap. ");
  const Json job = files::read_json(folder / "job.json", json::Bom::Forbidden);
  EXPECT_EQ(keys(job), (std::vector<std::string>{"id", "stage", "output", "runtime_root", "config", "context", "model"}));
  EXPECT_EQ(job["output"], folder.string());
  EXPECT_EQ(job["runtime_root"], root_.path().string());
  // The request gave just the section; the other three fields are stored as empty strings.
  EXPECT_EQ(job["context"], Json({{"section", "2 模型"}, {"previous_source", ""}, {"previous_translation", ""},
                                  {"next_source", ""}}));
  EXPECT_FALSE(job["config"].contains("pipeline")) << "the route sits at the top level only";
  EXPECT_EQ(job["config"]["trial_no_fallback"], true);
  EXPECT_EQ(job["config"]["trial_stage"], "translation");
  // No choice was sent, so this path is what the automatic choice found under model_root.
  EXPECT_EQ(job["config"]["text_model"], (root_ / "models" / "Qwen3-0.6B").string());

  const Json waiting = wait_view(first, [](const Json& v) { return v["phase"] == "waiting"; });
  EXPECT_EQ(waiting["message"], "等待本地模型空闲，正在运行的文献任务继续处理");
  EXPECT_EQ(waiting["can_cancel"], true);

  std::vector<std::string> ids = {first};
  // Together with the first trial these make three, so the next start meets the limit and is
  // refused with 409.
  for (int i = 0; i < 2; ++i) ids.push_back(start({{"text", "Another paragraph."}})["id"]);
  expect_error<ValueError>([&] { start({{"text", "One too many."}}); }, "已有多个试译，请等待或取消后再开始", 409);

  const Json cancelled = cancel(first);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["phase"], "cancelled");
  // This sentence comes from the table's kind; a worker that finds the cancel file by itself
  // writes the shorter "本次试译已取消".
  EXPECT_EQ(cancelled["message"], "本次试译已取消，原有任务不受影响");
  EXPECT_EQ(cancelled["can_cancel"], false);
  EXPECT_EQ(cancelled["terminal"], true);
  EXPECT_EQ(cancel(first), cancelled) << "a finished trial is returned unchanged";

  // The cancelled trial no longer counts towards the limit, which leaves room for one more.
  ids.push_back(start({{"text", "Room again."}})["id"]);
  // Ends the three waiting workers before the lock and the data root go away. The list still has
  // the first trial in it, which is harmless because cancelling a finished one changes nothing.
  for (const std::string& id : ids) cancel(id);
  // The identifier has the right form, "trial-" and 24 hex digits, so the 404 is for an unknown
  // trial and not for a malformed name.
  expect_error<ValueError>([&] { status("trial-000000000000000000000000"); }, "试译不存在或所属窗口已关闭", 404);
}

// The trial names the chosen model as the model choices name it (its release's name, not its
// folder's), in the job file and in every view, and its view says when the trial has ended.
TEST_F(TrialStart, NamesTheChosenModelAndEndsWithATerminalView) {
  // The folder name differs from the release name on purpose: if the name were taken from the
  // path, the view would say "custom-qwen".
  const fs::path folder = root_ / "models" / "custom-qwen";
  model_tree::text_model(folder);
  model_tree::release_identity(folder, "Qwen3 0.6B 试译版", "Qwen/Qwen3-0.6B");
  const Json view = start({{"text", "The supply chain is cheap."},
                           {"choice", {{"mode", "local"}, {"model_path", folder.string()}}}});
  EXPECT_EQ(view["model"]["name"], "Qwen3 0.6B 试译版");
  EXPECT_EQ(view["model"]["model"], folder.string());
  const Json job = files::read_json(root_ / "work/translation-tests" / view["id"].get<std::string>() / "job.json",
                                    json::Bom::Forbidden);
  // The name is stored twice, in the configuration from the frozen route and in the model
  // description made from it, so both places have to agree.
  EXPECT_EQ(job["config"]["trial_model_name"], "Qwen3 0.6B 试译版");
  EXPECT_EQ(job["model"]["name"], "Qwen3 0.6B 试译版");

  // The folder holds no loadable weights: the trial fails before any output, and says it is over.
  const Json ended = wait_view(view["id"], [](const Json& v) { return v["can_cancel"] == false; });
  EXPECT_EQ(ended["state"], "failed") << ended;
  EXPECT_EQ(ended["terminal"], true) << ended;
  // The worker rewrites the record as it goes; the chosen name must still be there in the last
  // view.
  EXPECT_EQ(ended["model"]["name"], "Qwen3 0.6B 试译版");
}

// Compares whole files as text, so a changed key order, number format or indentation fails as much
// as a changed value. Each entry of inputs.json gives one configuration and names the two golden
// files it is compared with.
TEST(TrialRecords, JobFileAndFirstRecordAreWrittenAsPythonWritesThem) {
  const Json inputs = rovuqx::testing::golden("code/rendition_probe/tests/golden/inputs.json");
  for (const auto& [name, c] : inputs.items()) {
    // The description is computed here and not read from the inputs, so the golden files cover
    // model_description as well.
    const Json model = detail::model_description(c["cfg"]);
    const Json job = detail::job_record(c["id"], c["stage"], c["folder"].get<std::string>(),
                                        c["root"].get<std::string>(), c["cfg"], c["context"], model);
    const Json first = detail::first_record(c["id"], c["stage"], c["cfg"], model);
    const fs::path golden = fs::path(ROVUQX_SOURCE_DIR) / "code/rendition_probe/tests/golden";
    EXPECT_EQ(files::json_text(job), rovuqx::testing::read_file(golden / ("job-" + name + ".json"))) << name;
    EXPECT_EQ(files::json_text(first), rovuqx::testing::read_file(golden / ("status-" + name + ".json"))) << name;
  }
}

}  // namespace
}  // namespace rovuqx::rendition_probe
