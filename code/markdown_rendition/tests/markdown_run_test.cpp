// The Markdown-file worker in this process, with the paper translation scripted and a fake clock.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/interrupts.h"
#include "base/locks.h"
#include "base/testing/testing.h"
#include "code/markdown_rendition/markdown_rendition.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::markdown_rendition {
namespace {

// The notice expected in review.json when the translation raised, whether or not a readable file
// came of it.
constexpr const char* kNotice = "可读译稿保留已译段落与待译原文，请查看标记后重试。";
const Json kOnline = {{"provider", "online"}};

// GoogleTest builds a new fixture for each test, so the data root, the clock and cfg_ start fresh
// there. Within one test, out_ is shared by the runs and keeps earlier files until the test
// removes the folder.
class MarkdownRun : public ::testing::Test {
 protected:
  // A job as the server writes it: input.md in the output folder, the job file beside it.
  fs::path job(Json extra = Json::object()) {
    // An existing folder is no error here, so job() can be called again over an earlier run. Only
    // input.md and the job file are then rewritten; other outputs of that run stay.
    fs::create_directories(out_);
    files::atomic_text(out_ / "input.md", "# Notes\n\nThe supply chain is cheap.\n");
    Json record = {{"id", "20260101-000000-0123abcd"},
                   {"output", out_.string()},
                   {"source", (work_ / "notes.md").string()},
                   {"config", kOnline}};
    // The extra keys win over the defaults above. A null "config" stands for leaving the key out:
    // it is set first and then erased, which gives a job file without it.
    for (const auto& [key, value] : extra.items()) record[key] = value;
    if (record["config"].is_null()) record.erase("config");
    // The job file lies in jobs/, outside out_, so removing out_ between runs does not remove it;
    // the next call of job() overwrites it.
    files::atomic_json(root_ / "jobs/job.json", record);
    return root_ / "jobs/job.json";
  }

  // Options whose translation makes `reports` and then answers `outcome` (or raises it).
  RunOptions scripted(std::vector<std::pair<std::string, Json>> reports, std::function<Json()> outcome) {
    RunOptions options;
    options.clock = &clock_;
    // The reports and the outcome are captured by value because the parameters are gone when run()
    // calls this. The fixture is captured by pointer, so the options must not outlive the test.
    options.translate = [this, reports, outcome](const fs::path& source, const fs::path& out, engine::Models& model,
                                                 const Json& cfg, const progress::Status& status) {
      EXPECT_EQ(source, out / "paper.en.md");
      EXPECT_EQ(files::read_text(source, json::Bom::Forbidden), "# Notes\n\nThe supply chain is cheap.\n");
      EXPECT_EQ(model.cfg(), cfg) << "one configuration for the model and the translation";
      // Nothing else writes cfg_, so a null value after a run proves that the translation was
      // never called.
      cfg_ = cfg;
      for (const auto& [phase, extra] : reports) {
        // The hook comes after status() has returned, so it sees the files as that report left
        // them.
        status(phase, "连续翻译", extra);
        // An empty std::function throws when called, and most tests set no hook.
        if (after_report) after_report(phase, extra);
      }
      return outcome();
    };
    return options;
  }

  Json read(const fs::path& file) const { return files::read_json(file, json::Bom::Forbidden); }
  Json record() const { return read(out_ / "status.json"); }

  rovuqx::testing::DataRoot root_;
  rovuqx::testing::TempDir work_{false};  // documents and public locations, outside the data root
  // Members are initialised in the order of declaration, so this one has to stay below root_, from
  // which it is built.
  fs::path out_ = root_ / "jobs/20260101-000000-0123abcd";
  rovuqx::testing::HookClock clock_;
  Json cfg_;
  std::function<void(const std::string& phase, const Json& extra)> after_report;
};

// The four cases cover a clean report, a report with failed units, an IncompleteTranslation raised
// after the Chinese file was written, and a plain error. The last two both start with an old
// Chinese file; they differ in whether this run writes its own and in the exception raised, and
// only the last ends as failed.
TEST_F(MarkdownRun, EndsInEachFinalStateWithItsReviewAndValues) {
  const Json issue = {{"page", 0}, {"type", "translation-incomplete"}, {"detail", "第 2 段未翻译"}};
  const auto write_chinese = [this] { files::atomic_text(out_ / "paper.zh.md", "# 笔记\n"); };
  struct Case {
    std::string name;
    bool earlier_chinese;  // a paper.zh.md of an earlier run is there before this one
    std::function<Json()> outcome;
    std::string state;
    std::string message;
    Json review;
  };
  const Case cases[] = {
      {"all translated", false,
       [] { return Json{{"failed_count", 0}, {"coverage", 1}, {"content_coverage", 1}, {"issues", Json::array()}}; },
       "completed", "可读 Markdown 译稿已生成", {{"issues", Json::array()}}},
      {"units left in English", false,
       [&] {
         return Json{{"failed_count", 3}, {"failed_units", {2}}, {"coverage", 0.5}, {"issues", {issue}}};
       },
       "completed_with_issues", "可读 Markdown 译稿已生成，未翻译段落已保留完整原文", {{"issues", {issue}}}},
      {"raised after its readable translation", true,
       [&]() -> Json {
         // Replaces the older text during the run, before the exception, so the readable
         // translation belongs to this run.
         write_chinese();
         throw paper_translation::IncompleteTranslation(Json::array({issue}), "部分");
       },
       "completed_with_issues", "1 个段落暂未翻译；译稿保留已译内容和完整原文。",
       {{"issues", {issue}}, {"notice", kNotice}}},
      {"raised with only an earlier run's translation there", true,
       []() -> Json { throw RuntimeError("模型加载失败"); }, "failed", "模型加载失败",
       {{"issues", {{{"page", 0}, {"type", "translation-incomplete"}, {"detail", "模型加载失败"}}}},
        {"notice", kNotice}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a review.json or paper.zh.md of the previous case could decide the next one. It
    // has to come before job(), which puts input.md into the folder.
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    const fs::path jobfile = job();
    if (c.earlier_chinese) files::atomic_text(out_ / "paper.zh.md", "# 旧译\n");
    run(jobfile, scripted({}, c.outcome));
    const Json final = record();
    EXPECT_EQ(final["state"], c.state);
    EXPECT_EQ(final["phase"], "finished");
    EXPECT_EQ(final["message"], c.message);
    // Holds in the failed case too: the English text is ready whatever becomes of the translation.
    EXPECT_EQ(final["english_ready"], true);
    EXPECT_EQ(read(out_ / "review.json"), c.review);
  }
  // The defaults of a report that leaves values out.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
  run(job(), scripted({}, [] { return Json{{"issues", Json::array()}}; }));
  const Json final = record();
  EXPECT_EQ(final["failed_count"], 0);
  EXPECT_EQ(final["failed_units"], Json::array());
  EXPECT_EQ(final["content_coverage"], 1);
  EXPECT_EQ(final["translation_coverage"], 1);
  EXPECT_EQ(final["translation_incomplete"], false);
  EXPECT_EQ(final["output"], out_.string()) << "no public location: the output folder";
}

// Three reports are followed by a look at the public record. The first is published for its ready
// English, the second is not, and the third is published for its draft, so the public "completed"
// goes 0, 0, 2 while the job itself goes 0, 1, 2.
TEST_F(MarkdownRun, PublishesAfterEachReportThatAsksForItSoThePublicCopyHoldsTheFinalState) {
  const fs::path public_dir = work_ / "public";
  std::vector<Json> public_records;  // the public status.json after each report (null: none yet)
  // Only reads the public folder; a null entry would show that nothing had been published by the
  // time that report returned.
  after_report = [&](const std::string&, const Json&) {
    public_records.push_back(fs::exists(public_dir / "status.json") ? read(public_dir / "status.json") : Json());
  };
  run(job({{"public_output", public_dir.string()}}),
      scripted({{"translate", {{"completed", 0}, {"total", 2}, {"english_ready", true}}},
                {"translate", {{"completed", 1}, {"total", 2}, {"draft_written", false}}},
                {"translate", {{"completed", 2}, {"total", 2}, {"draft_written", true}}}},
               [] { return Json{{"failed_count", 0}, {"coverage", 1}, {"issues", Json::array()}}; }));
  ASSERT_EQ(public_records.size(), 3u);
  EXPECT_EQ(public_records[0]["completed"], 0) << "the English is ready";
  EXPECT_EQ(public_records[1]["completed"], 0) << "no draft, no publication";
  EXPECT_EQ(public_records[2]["completed"], 2) << "a draft";
  // The mark asks for publication and is no part of the public record. The run without a public
  // location below keeps it.
  EXPECT_FALSE(public_records[2].contains("draft_written"));
  EXPECT_EQ(read(public_dir / "status.json"), record()) << "the final state";
  EXPECT_EQ(record()["state"], "completed");
  // With a public location the record names that folder as the output, not the job's own.
  EXPECT_EQ(record()["output"], public_dir.string());
  EXPECT_EQ(rovuqx::testing::read_file(public_dir / "paper.en.md"), "# Notes\n\nThe supply chain is cheap.\n");
  EXPECT_TRUE(fs::exists(public_dir / "review.json"));
  EXPECT_FALSE(fs::exists(public_dir / "job.json"));

  // Without a public location the draft mark stays in the record.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
  run(job(), scripted({{"translate", {{"completed", 1}, {"total", 1}, {"draft_written", true}}}},
                      [] { return Json{{"issues", Json::array()}}; }));
  EXPECT_EQ(record()["draft_written"], true);
}

// Two failures that come before the translate function is called: a missing input file and a job
// without "config". Both must still leave a failed status.json, and the first must also reach the
// public folder.
TEST_F(MarkdownRun, AFailureBeforeTheTranslationIsRecordedAndPublished) {
  const fs::path public_dir = work_ / "public";
  const fs::path jobfile = job({{"public_output", public_dir.string()}});
  // Removed after job() has written it, so the job file is valid and only the input is missing.
  fs::remove(out_ / "input.md");
  run(jobfile, scripted({}, [] { return Json{{"issues", Json::array()}}; }));
  const Json final = record();
  EXPECT_EQ(final["state"], "failed");
  EXPECT_FALSE(final.contains("phase")) << "no report came before";
  EXPECT_NE(final["message"].get<std::string>().find("input.md"), std::string::npos) << final["message"];
  EXPECT_FALSE(fs::exists(out_ / "review.json"));
  EXPECT_EQ(read(public_dir / "status.json"), final);

  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
  // job() turns the null into an absent key, which is the case the expected message names.
  run(job({{"config", nullptr}}), scripted({}, [] { return Json{{"issues", Json::array()}}; }));
  EXPECT_EQ(record()["state"], "failed");
  EXPECT_EQ(record()["message"], "Markdown 翻译任务文件缺少 config");
  EXPECT_TRUE(cfg_.is_null()) << "nothing translated";
}

// The live settings hold 900 and the job 1200 for the same key, so 1200 shows that the job wins;
// "glossary_note" is only in the settings and must come through the merge.
TEST_F(MarkdownRun, CopiesTheCompanionPdfAndMergesTheJobsKeysOverTheLiveSettings) {
  files::atomic_json(root_ / "settings.json", {{"translation_chunk_chars", 900}, {"glossary_note", "live"}});
  rovuqx::testing::write_file(work_ / "notes.pdf", "%PDF-1.4 beside");
  rovuqx::testing::write_file(work_ / "other.pdf", "%PDF-1.4 named");
  const fs::path public_dir = work_ / "public";
  const auto answer = [] { return Json{{"issues", Json::array()}}; };
  Json config = kOnline;
  config["translation_chunk_chars"] = 1200;
  // The job names no PDF. notes.pdf is found because it lies beside the source notes.md and shares
  // its stem.
  run(job({{"config", config}, {"public_output", public_dir.string()}}), scripted({}, answer));
  EXPECT_EQ(rovuqx::testing::read_file(out_ / "notes.pdf"), "%PDF-1.4 beside");
  EXPECT_EQ(rovuqx::testing::read_file(public_dir / "notes.pdf"), "%PDF-1.4 beside") << "published with the job";
  EXPECT_EQ(cfg_["translation_chunk_chars"], 1200);
  EXPECT_EQ(cfg_["glossary_note"], "live");

  // out_ is not cleared here, so the stale copy is in place when the second run starts. That job
  // names a PDF whose stem differs from the source's.
  rovuqx::testing::write_file(out_ / "other.pdf", "stale");
  run(job({{"pdf", (work_ / "other.pdf").string()}}), scripted({}, answer));
  EXPECT_EQ(rovuqx::testing::read_file(out_ / "other.pdf"), "%PDF-1.4 named") << "replaced";
}

TEST_F(MarkdownRun, WaitsForTheLockEverySecondOnAFreshDataRootAndAStopEndsTheWait) {
  // The handlers must be in place before the test sends a termination request to its own process,
  // and the reset makes received() start from zero.
  interrupts::install();
  interrupts::testing::reset();
  const fs::path lockfile = root_ / "work/inference.lock";
  // Proves that the first run has to create the folder of the lock itself.
  ASSERT_FALSE(fs::exists(lockfile.parent_path()));
  // The local provider is what makes the job take the inference lock.
  const fs::path jobfile = job({{"config", {{"provider", "local"}}}});
  // The first job on a fresh data root makes the lock's folder; the second waits for it.
  run(jobfile, scripted({}, [] { return Json{{"issues", Json::array()}}; }));
  EXPECT_EQ(record()["state"], "completed");
  EXPECT_EQ(rovuqx::testing::read_file(lockfile), "0");

  // Held to the end of the test, so the second run can never get the lock and only the stop can
  // end its wait.
  auto held = locks::ByteLock::try_acquire(lockfile);
  ASSERT_TRUE(held);
  clock_.on_sleep = [&] {
    EXPECT_EQ(record()["phase"], "waiting");
    EXPECT_EQ(record()["message"], "等待本地推理任务空闲");
    // The first sleep only checks the waiting record; the stop is sent in the second, which shows
    // that the wait repeats.
    if (clock_.sleeps != 2) return;
    // The loop after this gives the request up to about five seconds of real time to arrive, since
    // the fake clock does not let any pass.
    process::terminate_pid(process::current_pid());
    // On Windows the request comes in through a thread of this process: the next check must see it.
    for (int i = 0; i < 5000 && interrupts::received() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  run(jobfile, scripted({}, [] { return Json{{"issues", Json::array()}}; }));
  // Clears the stop before the checks, so it cannot reach a later test in this process.
  interrupts::testing::reset();
  EXPECT_EQ(record()["state"], "failed");
  EXPECT_EQ(record()["message"], "Markdown 翻译已停止");
  // Two sleeps of one second each. The total covers both runs, so the first one, with the lock
  // free, did not sleep.
  EXPECT_EQ(clock_.slept, std::chrono::seconds(2));
  EXPECT_EQ(rovuqx::testing::read_file(lockfile), "0") << "no byte added by later runs";
}

}  // namespace
}  // namespace rovuqx::markdown_rendition
