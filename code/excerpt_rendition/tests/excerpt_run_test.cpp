// The passage worker in this process, with the paper translation scripted, a fake clock and the
// local-inference lock held by a second handle where the test needs it.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/testing/testing.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::excerpt_rendition {
namespace {

// Repeated here because the worker's constant sits in an unnamed namespace of its own source file;
// a change of wording has to be made in both.
constexpr const char* kFailed = "选区翻译未完成，未返回混合译文：";
// The provider is what separates the two configurations in these tests: with "local" the worker
// takes the inference lock and forbids the network, with "online" it does neither.
const Json kLocal = {{"provider", "local"}, {"text_model", "/models/Qwen3-0.6B"}};
const Json kOnline = {{"provider", "online"}};

// Runs the worker in the test's own process. job() sets folder_, which the scripted translation
// reads when it is called and not when it is built, so the two may be evaluated in either order as
// arguments of run.
class PassageRun : public ::testing::Test {
 protected:
  // A job folder as the starter leaves it.
  fs::path job(const std::string& text, const Json& cfg) {
    // The name is fixed, so a second job() in the same test writes into the same folder. Files it
    // does not write, such as cancel.requested or an old status.json, stay there unless the test
    // removes them.
    folder_ = root_ / "work/selection-jobs/selection-0123456789abcdef01234567";
    fs::create_directories(folder_);
    files::atomic_text(folder_ / "input.md", text);
    files::atomic_json(folder_ / "job.json", {{"id", "selection-0123456789abcdef01234567"},
                                              {"document", "a.md"},
                                              {"page", nullptr},
                                              {"output", folder_.string()},
                                              {"config", cfg}});
    return folder_ / "job.json";
  }

  // Options whose translation reports once and then answers `outcome` (or raises it).
  RunOptions scripted(std::function<Json(const progress::Status&)> outcome) {
    RunOptions options;
    // Lock and handoff waits go through this clock, so no test really sleeps and each can act from
    // on_sleep.
    options.clock = &clock_;
    options.translate = [this, outcome](const fs::path& source, const fs::path& folder, engine::Models&,
                                        const Json&, const progress::Status& status, const fs::path& cache) {
      EXPECT_EQ(source, folder_ / "input.md");
      EXPECT_EQ(cache, folder / "cache") << "the job's own cache";
      // A count of 0 after a run shows that the job ended before its translation was reached.
      ++translations_;
      // Reported before the outcome is produced, so "block" and the total of 1 are in the record
      // even when the outcome throws or cancels.
      status("translate", "连续翻译 1 / 1：正文", {{"completed", 0}, {"total", 1}, {"block", 1}});
      return outcome(status);
    };
    return options;
  }

  Json record() const { return files::read_json(folder_ / "status.json", json::Bom::Forbidden); }

  rovuqx::testing::DataRoot root_;
  rovuqx::testing::HookClock clock_;
  fs::path folder_;
  int translations_ = 0;
};

// First: forbidding the network lasts for the process.
TEST_F(PassageRun, AnOnlineJobTakesNoLockAndKeepsTheNetworkWhileALocalOneForbidsIt) {
  // The online run has to come first here too: once the local run has forbidden the network, the
  // host check in this script would throw for an online job as well.
  run(job("The supply chain is cheap.", kOnline), scripted([](auto&) {
        settings::check_host_allowed("api.example.com");
        return Json{{"coverage", 1}};
      }));
  EXPECT_EQ(record()["state"], "completed");
  // An online job does not even create the lock file.
  EXPECT_FALSE(fs::exists(root_ / "work/inference.lock"));

  // The script is the same as above, but the host check now throws; the worker turns that into a
  // "failed" record instead of letting it out of run.
  run(job("The supply chain is cheap.", kLocal), scripted([](auto&) {
        settings::check_host_allowed("api.example.com");
        return Json{{"coverage", 1}};
      }));
  EXPECT_EQ(record()["state"], "failed");
  EXPECT_TRUE(settings::external_network_prohibited());
}

TEST_F(PassageRun, CompletesOnlyWithFullCoverageAndNoIssue) {
  const Json issue = {{"page", 0}, {"type", "translation-incomplete"}, {"detail", "第 1 段未翻译"}};
  struct Case {
    std::string name;
    std::function<Json(const progress::Status&)> outcome;
    std::string state;
    std::string message;
  };
  // Failures arrive by two routes. A report that is returned but falls short gives the worker's
  // fixed sentence, even when its issue has a detail. A raised error gives the first issue's
  // detail or, without issues, its own text.
  const Case cases[] = {
      {"every unit passed", [](auto&) { return Json{{"coverage", 1}, {"issues", Json::array()}}; }, "completed",
       "选区翻译完成，全部译段通过完整性检查"},
      {"coverage as a float", [](auto&) { return Json{{"coverage", 1.0}}; }, "completed",
       "选区翻译完成，全部译段通过完整性检查"},
      {"half covered", [](auto&) { return Json{{"coverage", 0.5}, {"issues", Json::array()}}; }, "failed",
       std::string(kFailed) + "选区未全部通过翻译检查"},
      {"an issue", [&](auto&) { return Json{{"coverage", 1}, {"issues", {issue}}}; }, "failed",
       std::string(kFailed) + "选区未全部通过翻译检查"},
      {"no coverage", [](auto&) { return Json{{"issues", Json::array()}}; }, "failed",
       std::string(kFailed) + "选区未全部通过翻译检查"},
      {"raised with issues",
       [&](auto&) -> Json { throw paper_translation::IncompleteTranslation(Json::array({issue}), "部分"); }, "failed",
       std::string(kFailed) + "第 1 段未翻译"},
      {"raised with an issue without detail",
       [](auto&) -> Json { throw paper_translation::IncompleteTranslation(Json::array({{{"page", 0}}}), ""); }, "failed",
       kFailed},
      {"raised plainly", [](auto&) -> Json { throw RuntimeError("模型加载失败"); }, "failed",
       std::string(kFailed) + "模型加载失败"},
      {"cancelled during the translation",
       [this](auto&) {
         // Written after the scripted status call, so only the check that follows the translation
         // can see it; the full coverage returned next must not win over the cancel.
         files::atomic_text(folder_ / "cancel.requested", "cancel\n");
         return Json{{"coverage", 1}, {"issues", Json::array()}};
       },
       "cancelled", "选区翻译已取消"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(job("The supply chain is cheap.", kOnline), scripted(c.outcome));
    const Json final = record();
    EXPECT_EQ(final["state"], c.state);
    EXPECT_EQ(final["phase"], c.state);
    EXPECT_EQ(final["message"], c.message);
    // The worker's initial record has no "block", so the value can only come from the extra values
    // merged by the status step.
    EXPECT_EQ(final["block"], 1) << "the translation's values stay";
    EXPECT_EQ(final["total"], 1);
    // The next case uses the same folder name; removing the tree keeps this case's record and
    // files out of it.
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder_));
  }
}

TEST_F(PassageRun, TheFirstRecordAndTheInvalidPassageAfterTheLock) {
  RunOptions options = scripted([](auto&) { return Json{{"coverage", 1}}; });
  // One text is blank, with an ideographic space among its characters; the other is a single
  // character over the limit of 20000.
  for (const std::string& text : {std::string("  \n\u3000"), std::string(20001, 'a')}) {
    run(job(text, kOnline), options);
    const Json final = record();
    EXPECT_EQ(final["state"], "failed");
    EXPECT_EQ(final["message"], std::string(kFailed) + "选区内容无效");
    EXPECT_EQ(final["worker_pid"].is_number_integer(), true);
    // Exactly the initial keys, in order: a "block" key would mean that the translation had
    // reported.
    EXPECT_EQ(rovuqx::testing::keys(final), (std::vector<std::string>{"id", "worker_pid", "state", "phase", "message", "completed", "total"}));
  }
  EXPECT_EQ(translations_, 0);
}

TEST_F(PassageRun, WaitsForTheLockEveryQuarterSecondAndACancelEndsTheWait) {
  fs::create_directories(root_ / "work");
  // Held through a handle of the test's own, so the worker's attempts are refused although both
  // are in one process.
  auto held = locks::ByteLock::try_acquire(root_ / "work/inference.lock");
  ASSERT_TRUE(held);
  const fs::path jobfile = job("The supply chain is cheap.", kLocal);
  // Runs in place of each sleep, with the sleep already counted. The attempts are refused until
  // the third sleep writes the cancel file, and the next check ends the wait: 3 times 250 ms is
  // the 750 ms expected below.
  clock_.on_sleep = [&] {
    EXPECT_EQ(record()["phase"], "waiting");
    EXPECT_EQ(record()["message"], "等待本地推理任务空闲，原有任务继续运行");
    if (clock_.sleeps == 3) files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  };
  run(jobfile, scripted([](auto&) { return Json{{"coverage", 1}}; }));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(750));
  EXPECT_EQ(translations_, 0);
  EXPECT_EQ(rovuqx::testing::read_file(root_ / "work/inference.lock"), "0") << "one byte to lock";

  // Once the other holder lets go, the next attempt takes the lock and the job runs.
  fs::remove(folder_ / "cancel.requested");
  // The clock is shared with the first run, so its counter starts again. One sleep then means:
  // first attempt refused, lock released during the sleep, second attempt successful.
  clock_.sleeps = 0;
  clock_.on_sleep = [&] { held->release(); };
  run(jobfile, scripted([](auto&) { return Json{{"coverage", 1}}; }));
  EXPECT_EQ(record()["state"], "completed");
  EXPECT_EQ(clock_.sleeps, 1);
  EXPECT_EQ(rovuqx::testing::read_file(root_ / "work/inference.lock"), "0") << "an existing byte is not added to";
  // Acquiring it again proves the release, since the file itself stays on disk after the run.
  EXPECT_TRUE(locks::ByteLock::try_acquire(root_ / "work/inference.lock")) << "the worker let the lock go";
}

TEST_F(PassageRun, ACancelEndsTheWaitForAnotherWindowsIdleModel) {
  // A parked chat model holds its lease beside the lock: the handoff asks it to go and waits.
  fs::create_directories(root_ / "work");
  // Only the lease is held; inference.lock is free, so the worker takes it at once and the sleeps
  // counted here belong to the handoff, not to the lock wait.
  auto lease = locks::ByteLock::try_acquire(root_ / "work/inference.lock.idle-gpu");
  ASSERT_TRUE(lease);
  const fs::path jobfile = job("The supply chain is cheap.", kLocal);
  clock_.on_sleep = [&] {
    // The request to the idle model has to be on disk for as long as the worker waits for it.
    EXPECT_TRUE(fs::exists(root_ / "work/inference.lock.release"));
    if (clock_.sleeps == 2) files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  };
  run(jobfile, scripted([](auto&) { return Json{{"coverage", 1}}; }));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(clock_.sleeps, 2) << "seen at the next probe, not after the handoff's time limit";
  // The request is withdrawn on the cancelled path as well, so it does not outlive the job that
  // made it.
  EXPECT_FALSE(fs::exists(root_ / "work/inference.lock.release"));
  EXPECT_TRUE(locks::ByteLock::try_acquire(root_ / "work/inference.lock")) << "the lock is given up";
}

TEST_F(PassageRun, ACancelBeforeTheStartTranslatesNothing) {
  const fs::path jobfile = job("The supply chain is cheap.", kLocal);
  // Placed before run, so the first status step throws. The final record is still written, which
  // is why status.json can be read below although no step succeeded.
  files::atomic_text(folder_ / "cancel.requested", "cancel\n");
  run(jobfile, scripted([](auto&) { return Json{{"coverage", 1}}; }));
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(record()["message"], "选区翻译已取消");
  EXPECT_EQ(translations_, 0);
  // The job is local and would otherwise take the lock, so the missing file shows that the cancel
  // was seen before any attempt.
  EXPECT_FALSE(fs::exists(root_ / "work/inference.lock")) << "no lock taken";
}

}  // namespace
}  // namespace rovuqx::excerpt_rendition
