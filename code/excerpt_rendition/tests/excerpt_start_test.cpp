// The passage job's starter: request checks, the job folder, the live limit, cancel and the
// public view's corrections, with the built worker as the child (it waits for the inference lock
// this test holds).
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/testing/model_tree.h"
#include "base/testing/testing.h"
#include "code/excerpt_rendition/excerpt_rendition.h"

namespace rovuqx::excerpt_rendition {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::expect_error;
using rovuqx::testing::keys;

// Starts real worker processes. The fixture holds the inference lock, so a started local job stays
// in phase "waiting": it remains live for the limit, cancel and kill tests, and no model is
// loaded.
class PassageStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment has to be set before the first start, which launches the worker as a child
    // process.
    rovuqx::testing::set_environment("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker");
    rovuqx::testing::set_environment("ROVUQX_PROJECT_ROOT", rovuqx::files::utf8(root_ / "install"));
    // The freezing needs a local model to route to. This model tree, found through model_root in
    // settings.json, provides one without a real model.
    model_tree::text_model(root_ / "models/Qwen3-0.6B");
    files::atomic_json(root_ / "settings.json", {{"model_root", (root_ / "models").string()}});
    fs::create_directories(root_ / "work");
    // Taken before any job exists; a worker that found the lock free would go on to the
    // translation.
    lock_ = locks::ByteLock::try_acquire(root_ / "work/inference.lock");
    ASSERT_TRUE(lock_);
  }
  // Cancels whatever a test left running, while lock_ is still held: members are destroyed only
  // after TearDown, so the workers end from their wait.
  void TearDown() override {
    for (const std::string& id : running()) cancel(id);
  }

  // Polls the job's view until `done` holds (its worker is a real process).
  static Json wait_view(const std::string& id, const std::function<bool(const Json&)>& done) {
    // On a timeout the last view is returned without a failure, so the caller's own expectations
    // have to catch it. The predicate is tried before the deadline, so at least one view is
    // examined.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const Json view = status(id);
      if (done(view) || std::chrono::steady_clock::now() > deadline) return view;
      std::this_thread::sleep_for(10ms);
    }
  }
  static bool waiting(const Json& view) { return view["phase"] == "waiting"; }
  fs::path folder(const std::string& id) const { return root_ / "work/selection-jobs" / id; }

  rovuqx::testing::DataRoot root_;
  // Declared after root_ and therefore destroyed before it, so the lock is released while the data
  // root object still exists.
  std::optional<locks::ByteLock> lock_;
};

// Every refusal, in the order the checks run; nothing is written for any of them.
TEST_F(PassageStart, RefusesEachBadRequestWithItsSentence) {
  std::string longest;
  // One character over the limit, at three bytes each.
  for (int i = 0; i < 20001; ++i) longest += "字";
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // end after "a".
  const std::string nul("a\0b", 3);
  struct Case {
    Json text;
    Json data;
    std::string message;
  };
  // The page cases cover both bounds and each wrong type: 0 and 1000001 are just outside the
  // range, and 2.0 is refused although its value is whole. The last case has valid text, because
  // the text is checked before the shape of the data.
  const Case cases[] = {
      {5, nullptr, "请先选择要翻译的文字"},
      {"", nullptr, "请先选择要翻译的文字"},
      {std::string(30000, ' '), nullptr, "请先选择要翻译的文字"},  // emptiness comes before length
      {"\u3000\n", nullptr, "请先选择要翻译的文字"},
      {longest, nullptr, "选区过长，请控制在 20000 个字符以内"},  // characters, not bytes
      {std::string(20000, 'a') + nul, nullptr, "选区过长，请控制在 20000 个字符以内"},
      {nul, nullptr, "选区含无效字符，请重新选择"},
      {"text", {{"page", 0}}, "选区页码无效"},
      {"text", {{"page", 1000001}}, "选区页码无效"},
      {"text", {{"page", -3}}, "选区页码无效"},
      {"text", {{"page", true}}, "选区页码无效"},
      {"text", {{"page", "2"}}, "选区页码无效"},
      {"text", {{"page", 2.5}}, "选区页码无效"},
      {"text", {{"page", 2.0}}, "选区页码无效"},
      {"text", Json::array(), "选区翻译请求格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The sentence and the code 400 are both compared, so a refusal by the wrong check does not
    // pass.
    expect_error<ValueError>([&] { start("a.md", c.text, c.data); }, c.message, 400);
  }
  // The route choice reaches the freezing: an online choice without a stored profile is its refusal.
  EXPECT_THROW(start("a.md", "text", {{"provider", "online"}, {"profile_id", "0000000000000000"}}), ValueError);
  // Checked after the freezing's refusal too, so this also covers the last step that can fail
  // before a folder is made.
  EXPECT_FALSE(fs::exists(root_ / "work/selection-jobs"));
}

TEST_F(PassageStart, WritesTheJobAndKeepsFourWorkersRunningAtMost) {
  // 19999 plus 1 is exactly 20000 characters, though 20002 bytes; a byte count would refuse it.
  const std::string passage = std::string(19999, 'a') + "字";  // exactly the longest passage
  // The document is a number and the page is the highest allowed. The unknown key has to leave no
  // trace in the view or in job.json.
  const Json view = start(7, passage, {{"page", 1000000}, {"other", "ignored"}});
  // Compares the order as well as the names. "terminal" comes last because it is added after the
  // passage kind has rebuilt the view.
  EXPECT_EQ(keys(view), (std::vector<std::string>{"id", "state", "phase", "message", "completed", "total", "source",
                                                  "document", "can_cancel", "page", "model", "terminal"}));
  EXPECT_EQ(view["state"], "running");
  EXPECT_EQ(view["phase"], "queued");
  EXPECT_EQ(view["message"], "准备翻译选区");
  EXPECT_EQ(view["source"], passage);
  EXPECT_EQ(view["document"], "7") << "the document's text form";
  EXPECT_EQ(view["page"], 1000000);
  EXPECT_EQ(view["can_cancel"], true);

  const std::string first = view["id"];
  // An assertion, not an expectation, because the id names the folder that the following reads
  // open.
  ASSERT_EQ(first.size(), std::string("selection-").size() + 24);
  const Json job = files::read_json(folder(first) / "job.json", json::Bom::Forbidden);
  EXPECT_EQ(keys(job), (std::vector<std::string>{"id", "document", "page", "output", "config"}));
  EXPECT_EQ(job["output"], folder(first).string());
  const Json& stages = job["config"]["pipeline"]["stages"];
  EXPECT_EQ(keys(stages), (std::vector<std::string>{"translation", "translation_repair"})) << "text stages only";
  EXPECT_EQ(rovuqx::testing::read_file(folder(first) / "input.md"), passage);
  // The view names the model the frozen route translates with, whatever the request asked.
  EXPECT_EQ(view["model"], (Json{{"provider", "local"}, {"name", stages["translation"]["model_name"]}}));
  EXPECT_FALSE(view["model"]["name"].get<std::string>().empty());

  // start returns the "queued" record written for the job; only the worker's own writes move it to
  // "waiting", so the test has to poll.
  const Json waiting_view = wait_view(first, waiting);
  EXPECT_EQ(waiting_view["message"], "等待本地推理任务空闲，原有任务继续运行");
  const Json record = files::read_json(folder(first) / "status.json", json::Bom::Forbidden);
  EXPECT_TRUE(record["worker_pid"].is_number_integer());
  EXPECT_FALSE(waiting_view.contains("worker_pid")) << "the worker's own keys stay out of the view";

  std::vector<std::string> ids = {first};
  // With the first job these make four live workers, so the next start reaches the limit.
  for (int i = 0; i < 3; ++i) ids.push_back(start("doc", "Another passage.", nullptr)["id"]);
  expect_error<ValueError>([&] { start("doc", "One too many.", {}); }, "已有多个选区在翻译，请等待完成或取消后再试",
                           409);
  EXPECT_EQ(running().size(), 4u);

  // Needs no further polling: the view returned by cancel is already final. The waiting worker
  // finds the cancel file at one of its quarter-second checks and ends by itself.
  const Json cancelled = cancel(Json(first));
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["phase"], "cancelled");
  EXPECT_EQ(cancelled["message"], "选区翻译已取消");
  EXPECT_EQ(cancelled["can_cancel"], false);
  // The whole view is compared, so a second cancel may not alter a single key.
  EXPECT_EQ(cancel(first), cancelled) << "a finished job is returned unchanged";
  EXPECT_EQ(rovuqx::testing::read_file(folder(first) / "cancel.requested"), "cancel\n");
  EXPECT_EQ(status(first)["state"], "cancelled") << "the table keeps finished jobs";

  // Succeeds only because the cancelled job no longer counts towards the limit, although the table
  // still knows it.
  const std::string fifth = start("doc", "Room again.", {})["id"];
  EXPECT_FALSE(status(fifth).contains("page")) << "no page given";
  expect_error<ValueError>([&] { status("selection-000000000000000000000000"); },
                           "选区翻译任务不存在或所属窗口已关闭", 404);
}

TEST_F(PassageStart, ADeadWorkerIsInterruptedAndACompletedJobWithoutItsResultFailed) {
  const std::string id = start("doc", "The supply chain is cheap.", {})["id"];
  // Has to come before the pid is read: the starter's first record has no "worker_pid", but a
  // record in phase "waiting" was written by the worker.
  const Json waiting_view = wait_view(id, waiting);
  const int pid = files::read_json(folder(id) / "status.json", json::Bom::Forbidden)["worker_pid"];
  process::kill_pid(pid);
  const Json stopped = wait_view(id, [](const Json& v) { return v["state"] != "running"; });
  EXPECT_EQ(stopped["state"], "interrupted");
  // Differs from the state, unlike the worker's own endings, where phase and state are the same
  // word.
  EXPECT_EQ(stopped["phase"], "stopped");
  EXPECT_EQ(stopped["message"], "选区翻译进程已停止，请重新翻译");
  EXPECT_EQ(stopped["can_cancel"], false);
  // The interruption is also stored in the job folder, not just shown in the view.
  EXPECT_EQ(files::read_json(folder(id) / "status.json", json::Bom::Forbidden)["state"], "interrupted");

  // A record that says "completed" is believed only with its paper.zh.md.
  Json record = files::read_json(folder(id) / "status.json", json::Bom::Forbidden);
  // Edits the record of a job that has already ended, which works because status reads the file
  // again for finished jobs too.
  record["state"] = "completed";
  files::atomic_json(folder(id) / "status.json", record);
  files::atomic_text(folder(id) / "paper.zh.md", "供应链成本低。");
  // Shows first that the edited record is accepted while the paper exists, so the failure below
  // can only come from its removal.
  EXPECT_EQ(status(id)["translation"], "供应链成本低。");
  fs::remove(folder(id) / "paper.zh.md");
  const Json missing = status(id);
  EXPECT_EQ(missing["state"], "failed");
  EXPECT_EQ(missing["message"], "翻译结果缺失，请重新翻译");
  EXPECT_FALSE(missing.contains("translation"));
  // The correction was written back, so later calls report "failed" from the record itself.
  EXPECT_EQ(files::read_json(folder(id) / "status.json", json::Bom::Forbidden)["state"], "failed");
}

}  // namespace
}  // namespace rovuqx::excerpt_rendition
