/*
 * Runs whole conversion jobs on small PDFs and checks what they leave in the output folder: the
 * files, the status, the issues and the English text. JobTest prepares a paper of three pages; a
 * test writes a job file with write_job, takes options that carry the fixture's fake clock, passes
 * both to run_job and reads the results back from out_. Behaviour is replaced at three places in
 * the options: a JobSteps subclass, a generate function set through prepare_models, and a factory
 * for the translation model. Tests that run several cases in out_ remove it before each one, as
 * the folder is shared. A few tests call JobSteps or the functions of detail directly.
 */
#include "code/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/testing/testing.h"
#include "code/engine/job_internal.h"
#include "code/engine/tests/job_fixtures.h"
#include "code/engine_native/tests/native_fixtures.h"
#include "code/paper_translation/tests/fake_model.h"
#include "code/parser_bridge/parser_bridge.h"
#include "platform/settings/settings.h"

namespace rovuqx::engine {
namespace {

using rovuqx::testing::DataRoot;
using rovuqx::testing::FakeClock;

// Other tests search the English for pieces of these sentences, such as "keeps every sentence in
// order", so the wording is part of their checks. The text has no "# " in it, which lets a test
// take any such match for a heading.
std::string prose_page(int n) {
  return testing::paragraph(72, 300,
                            {"Section " + std::to_string(n) + " opens the argument of this short paper.",
                             "The method reads each page and keeps every sentence in order,",
                             "so that the reader finds the same words in the converted text."});
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_stylesheet(root_.path());
    fs::create_directories(root_ / "in");
    pdf::Builder builder;
    builder.font("F1", "Times-Roman");
    // Three pages is what the tests of ranges, drafts and timings count on. A test that needs
    // another paper writes over in/paper.pdf before it runs the job.
    for (int n = 1; n <= 3; ++n) builder.page(testing::PAGE_W, testing::PAGE_H, prose_page(n));
    builder.save(root_ / "in" / "paper.pdf");
  }

  fs::path write_job(const Json& extra) { return testing::write_job_file(root_.path(), out_, extra); }

  // Reads the file anew on each call and returns a value. Copy it into a variable before looping
  // over its issues: in a range-for over status()["issues"] the temporary object can be gone
  // before the loop body runs.
  Json status() { return files::read_json(out_ / "status.json", json::Bom::Forbidden); }

  JobOptions options() {
    JobOptions o;
    // The options keep a pointer to the fixture's clock, which outlives the job. A test can thus
    // move time forward without waiting.
    o.clock = &clock_;
    return o;
  }

  DataRoot root_;
  // Built from root_, so root_ has to stay declared before it: members are initialised in the
  // order of their declaration.
  const fs::path out_ = root_ / "jobs" / "out";
  FakeClock clock_;
};

using testing::names;

TEST_F(JobTest, NativeRouteWritesTheWholeOutputFolder) {
  run_job(write_job({}), options());
  const std::set<std::string> expected = {
      "Art.css",    "blocks.json",  "english-ready.json",  "footnotes.json",     "job.json",
      "native.txt", "page-001.png", "page-002.png",        "page-003.png",       "paper.en.md",
      "paper.pdf",  "review.json",  "source-cleanup.json", "stage-timings.json", "status.json"};
  EXPECT_EQ(names(out_), expected);
  const Json state = status();
  EXPECT_EQ(state["state"], "completed");
  EXPECT_EQ(state["phase"], "finished");
  EXPECT_EQ(state["message"], "处理完成，请核对原页和复核清单");
  EXPECT_EQ(state["completed"], 3);
  EXPECT_EQ(state["total"], 3);
  // The first key must be "id", so the order in which the status is written counts here, not only
  // its content.
  EXPECT_EQ(state.begin().key(), "id");
  // Every step of the native route is bound: none is skipped.
  for (const Json& issue : state["issues"]) EXPECT_NE(issue["type"], detail::kStepSkipped) << issue.dump();

  const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
  EXPECT_EQ(english.rfind("<!-- source-page:1 -->\n\n", 0), 0u) << english;
  EXPECT_NE(english.find("<!-- source-page:3 -->"), std::string::npos);
  EXPECT_NE(english.find("keeps every sentence in order"), std::string::npos) << english;
  const std::string native = files::read_text(out_ / "native.txt", json::Bom::Forbidden);
  EXPECT_EQ(native.rfind("\n\n--- PAGE 1 ---\n\n", 0), 0u);

  const Json ready = files::read_json(out_ / "english-ready.json", json::Bom::Forbidden);
  // This job has no public location, and the two hashes then have to agree.
  EXPECT_EQ(ready["sha256"], ready["public_sha256"]);
  EXPECT_EQ(ready["document_pages"], 3);
  EXPECT_EQ(ready["printed_title_checked"], true);
  const Json timings = files::read_json(out_ / "stage-timings.json", json::Bom::Forbidden);
  EXPECT_EQ(timings["processed_pages"], 3);
  for (const char* stage : {"prepare_pdf", "document_recognition", "extract_pages", "publish_english"}) {
    EXPECT_TRUE(timings["seconds"].contains(stage)) << stage;
  }
}

// Replaces the three title steps by ones that note each call, and compares the calls with the
// expected list. That shows the order of the steps and which of them are left out: with a title in
// the front matter the printed page is not asked at all.
TEST_F(JobTest, FirstPageTitleComesFromFrontMatterElseFromThePrintedPage) {
  struct Case {
    // Pages are counted from 1 in the job but from 0 in the hooks, so start 1 shows up as
    // "front:0".
    int start;
    Json front;
    std::optional<std::string> printed;
    std::vector<std::string> calls;  // hook calls in order, with their page or title
  };
  const Json with_title = {{"page", 0}, {"title", "Front Matter Title"}, {"abstract", "x"}};
  for (const Case& c : {
           Case{1, with_title, "Printed Title", {"front:0", "format:Front Matter Title"}},
           Case{1, Json::object(), "Printed Title", {"front:0", "printed:0", "format:Printed Title"}},
           Case{1, Json::object(), std::nullopt, {"front:0", "printed:0", "format:"}},
           Case{1, {{"title", ""}}, "Printed Title", {"front:0", "printed:0", "format:Printed Title"}},
           // The printed title is PDF text and made inert; the front matter's comes so already.
           Case{1, Json::object(), "A <img src=x> \\cost $5", {"front:0", "printed:0", "format:A &lt;img src=x> &#92;cost \\$5"}},
           Case{2, with_title, "Printed Title", {}},  // a later range has no front matter and no title step
       }) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    std::vector<std::string> calls;
    // A local class cannot use the variables of the function around it, so the case and the list
    // of calls are handed in as references. Both live until run_job has returned.
    struct TitleSteps final : JobSteps {
      TitleSteps(const Case& c, std::vector<std::string>& calls) : c(c), calls(calls) {}
      Json read_front_matter(const pdf::Page& page) override {
        calls.push_back("front:" + std::to_string(page.index()));
        return c.front;
      }
      std::optional<std::string> title_from_page(const pdf::Page& page) override {
        calls.push_back("printed:" + std::to_string(page.index()));
        return c.printed;
      }
      std::string format_pdf_title(const std::string& md, const std::string& title) override {
        calls.push_back("format:" + title);
        return "# " + title + "\n\n" + md;
      }
      const Case& c;
      std::vector<std::string>& calls;
    };
    JobOptions o = options();
    o.steps = std::make_shared<TitleSteps>(c, calls);
    run_job(write_job({{"start", c.start}}), o);
    EXPECT_EQ(calls, c.calls) << c.start << " " << c.front.dump();
    const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
    // Leaves out the later range, whose list of calls is empty and has no last element, and the
    // row in which no title was found. In the others the last call is the heading step, and
    // substr(7) cuts off "format:" to leave the title.
    if (c.start == 1 && (c.printed || c.front.contains("abstract"))) {
      EXPECT_EQ(english.rfind("# " + c.calls.back().substr(7) + "\n\n", 0), 0u) << english;
    }
  }
}

TEST_F(JobTest, BoundFrontMatterTitleHeadsPageOne) {
  // A verified journal first page: its front matter's title becomes page 1's one level-1 heading.
  fs::copy_file(fs::path(ROVUQX_SOURCE_DIR) / "code/title_page_reader/tests/tex/journal.pdf", root_ / "in" / "paper.pdf",
                fs::copy_options::overwrite_existing);
  run_job(write_job({}), options());
  const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
  // The heading must be the very first text of the file. The next check then looks for "# " at the
  // start of any later line, so a second heading of level 1 fails.
  EXPECT_EQ(english.rfind("# Reading the Front Matter of Papers from Their Character Layer\n", 0), 0u) << english;
  EXPECT_EQ(english.find("\n# "), std::string::npos) << english;
  EXPECT_EQ(status()["state"], "completed");

  // Plain prose fails closed: no record, no title, and the page keeps its words unheaded.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
  pdf::Builder plain;
  plain.font("F1", "Times-Roman");
  plain.page(testing::PAGE_W, testing::PAGE_H, prose_page(1));
  plain.save(root_ / "in" / "paper.pdf");
  run_job(write_job({}), options());
  const std::string untitled = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
  // Searching for "# " finds headings of every level, since "## " contains it too.
  EXPECT_EQ(untitled.find("# "), std::string::npos) << untitled;
  EXPECT_NE(untitled.find("keeps every sentence in order"), std::string::npos) << untitled;
}

TEST_F(JobTest, BoundMathValidationBlocksOnlyTheUnrenderableDisplayFormula) {
  // The bound step runs the MathJax checker on the finished page.
  JobSteps steps;
  // No job runs in this test, so the folder passed to the step has to be made by hand.
  fs::create_directories(out_);
  // One sound formula and one with an unknown command stand on the same page. The first must stay
  // and the second must go, with one issue, which shows that the check works by formula and not by
  // page.
  const std::string page = "<!-- source-page:1 -->\n\nText.\n\n$$\n\\frac{a}{b}\n$$\n\n$$\n\\notacommand{x}\n$$";
  const auto [markdown, issues] = steps.validate_math(page, out_, 1, Json::array());
  ASSERT_EQ(issues.size(), 1u) << issues.dump();
  EXPECT_EQ(issues[0]["type"], "math-syntax-blocked");
  EXPECT_NE(markdown.find("\\frac{a}{b}"), std::string::npos) << markdown;
  EXPECT_EQ(markdown.find("\\notacommand"), std::string::npos) << markdown;
}

TEST_F(JobTest, ReviewFileKeepsOnlyWhatAReaderNeeds) {
  // The names to be left out stand at the top of the configuration and also deep inside a stage,
  // so a filter that looked at the top level alone would fail.
  run_job(write_job({{"config",
                      {{"recognizer", "auto"},
                       {"python", "/opt/mineru/bin/python"},
                       {"api_snapshot", "0123456789abcdef"},
                       {"pipeline",
                        {{"stages",
                          {{"translation",
                            {{"provider", "online"},
                             {"config",
                              {{"online_model", "m1"},
                               {"api_snapshot", "fedcba9876543210"},
                               {"base_url", "https://example.invalid/v1"}}}}}}}}}}}}),
          options());
  const Json review = files::read_json(out_ / "review.json", json::Bom::Forbidden);
  // The search runs over the whole configuration as text, so it finds a forbidden name as a key or
  // inside a value, at any depth.
  const std::string text = review["config"].dump();
  for (const char* secret : {"python", "api_snapshot", "base_url", "example.invalid"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(review["config"]["recognizer"], "auto");
  // The review file has a flatter form than the job:
  // pipeline.stages.translation.config.online_model is found under
  // stages.translation.online_model.
  EXPECT_EQ(review["config"]["stages"]["translation"]["online_model"], "m1");
  EXPECT_EQ(review["notice"], "所有模型输出均需复核。原页图像为来源证据；未证明语义或数学等价。");
}

TEST_F(JobTest, PageRangeIsClampedAndCheckedInOrder) {
  struct Case {
    // Held as Json because a job may give its bounds as numbers, as strings or as null.
    Json start, end;
    int first, last;
  };
  // A start of 0 or -4 becomes 1, an end of null or 9 becomes the last page, 3, and the strings
  // "2" and "3" count as numbers. With start 3 and end 0 the range is page 3 alone.
  for (const Case& c : {Case{0, nullptr, 1, 3}, Case{"2", "3", 2, 3}, Case{-4, 9, 1, 3}, Case{3, 0, 3, 3}}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    run_job(write_job({{"start", c.start}, {"end", c.end}}), options());
    const Json ready = files::read_json(out_ / "english-ready.json", json::Bom::Forbidden);
    EXPECT_EQ(ready["start"], c.first) << c.start.dump();
    EXPECT_EQ(ready["end"], c.last) << c.end.dump();
    EXPECT_EQ(ready["printed_title_checked"], c.first == 1);
  }
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
  // A start after the last page is not clamped but refused. The status then has a total of 0 and
  // the timings have no pages, because the job fails before it has a range to work on.
  rovuqx::testing::expect_error<ValueError>(
      [&] {
        run_job(write_job({{"start", 4}}), options());
      },
      "页范围超出 PDF 页数。");
  EXPECT_EQ(status()["state"], "failed");
  EXPECT_EQ(status()["phase"], "error");
  EXPECT_TRUE(status().contains("traceback"));
  EXPECT_EQ(status()["total"], 0);
  const Json timings = files::read_json(out_ / "stage-timings.json", json::Bom::Forbidden);
  EXPECT_EQ(timings["processed_pages"], 0);
}

TEST_F(JobTest, RefusedLockFailsAtOnceAndWritesNothingIntoTheFolder) {
  fs::create_directories(root_ / "work");
  // The test itself plays the other job by holding the lock. It has to keep the object in a
  // variable, as the lock is held until reset is called below.
  auto held = locks::ByteLock::try_acquire(root_ / "work" / "inference.lock");
  ASSERT_TRUE(held);
  rovuqx::testing::expect_error<ValueError>([&] { run_job(write_job({}), options()); },
                                            "已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。");
  // The job file is written before run_job is called, yet the folder must be empty: a refused job
  // may not leave even a status there, where it could replace that of the running job.
  EXPECT_TRUE(names(out_).empty());
  EXPECT_EQ(files::read_bytes(root_ / "work" / "inference.lock"), "0") << "an empty lock file gets its one byte";
  held.reset();
  run_job(write_job({}), options());
  EXPECT_EQ(status()["state"], "completed");
  EXPECT_EQ(files::read_bytes(root_ / "work" / "inference.lock"), "0") << "and does not grow with every job";
  // The job gave the lock up at its end.
  EXPECT_TRUE(locks::ByteLock::try_acquire(root_ / "work" / "inference.lock"));
}

// Counts the writes of paper.en.md: the drafts and the final write.
class EnglishWrites {
 public:
  EnglishWrites() {
    files::testing::set_fault_hook([this](std::string_view step, const fs::path& target) {
      // Counts the rename and no other step, so that a write made of several steps is counted
      // once.
      if (step == "rename" && target.filename() == "paper.en.md") ++count;
    });
  }
  ~EnglishWrites() { files::testing::set_fault_hook({}); }
  int count = 0;
};

TEST_F(JobTest, DraftsComeAfterTheFirstPageThenAtMostEveryFifteenSeconds) {
  struct Case {
    std::chrono::seconds per_page;
    int writes;  // drafts + the final write
  };
  // Three pages are converted. At 8 seconds a page, page 1 ends at 8 and gives a draft, page 2 at
  // 16 comes too soon, and page 3 at 24 is 16 seconds after the draft and gives another: with the
  // final write that is 3. At 0 seconds only the first draft is made, and at 16 each page gives
  // one.
  for (const Case& c :
       {Case{std::chrono::seconds(0), 2}, Case{std::chrono::seconds(8), 3}, Case{std::chrono::seconds(16), 4}}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    // Each page's math check takes the case's time.
    struct SlowPages final : JobSteps {
      SlowPages(FakeClock& clock, std::chrono::seconds per_page) : clock(clock), per_page(per_page) {}
      Checked validate_math(const std::string& md, const fs::path&, int, const Json&) override {
        clock.advance(per_page);
        return Checked{md, Json::array()};
      }
      FakeClock& clock;
      std::chrono::seconds per_page;
    };
    JobOptions o = options();
    o.steps = std::make_shared<SlowPages>(clock_, c.per_page);
    EnglishWrites writes;
    run_job(write_job({}), o);
    EXPECT_EQ(writes.count, c.writes) << c.per_page.count();
  }
}

TEST_F(JobTest, StatusIsWrittenBeforeAFailingPublication) {
  // The public location is a file: every publication fails.
  fs::create_directories(root_ / "jobs");
  // A plain file stands where the folder would have to be, so the English cannot be published
  // there.
  files::atomic_text(root_ / "jobs" / "public", "not a folder");
  EXPECT_THROW(run_job(write_job({{"public_output", (root_ / "jobs" / "public").string()}}), options()), std::exception);
  EXPECT_EQ(status()["state"], "failed");
  // The status names the public location although nothing could be written to it, which shows that
  // it was recorded before the publication failed.
  EXPECT_EQ(status()["output"], (root_ / "jobs" / "public").string());
}

TEST_F(JobTest, EmptyOrNullPublicOutputMeansNoPublicLocation) {
  // Both values must work like a missing key: the job succeeds and the status gives the job's own
  // folder as its output.
  for (const Json& value : {Json(nullptr), Json("")}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    run_job(write_job({{"public_output", value}}), options());
    EXPECT_EQ(status()["state"], "completed");
    EXPECT_EQ(status()["output"], (out_).string());
  }
}

// Answers through a function supplied by the test, which may also throw. It is not the class of
// the same name in paper_translation::testing, whose replies are fixed by that fixture. The
// pointer from cfg leads into the model itself and is good for as long as the model lives.
class ScriptedModel final : public paper_translation::Model {
 public:
  explicit ScriptedModel(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {}
  std::string translate(const std::string& text) override { return reply_(text); }
  Json* cfg() override { return &cfg_; }
  const Json* math_restore_events() const override { return nullptr; }

 private:
  std::function<std::string(const std::string&)> reply_;
  Json cfg_ = Json::object();
};

TEST_F(JobTest, TranslationEndsInTheTerminalTable) {
  struct Case {
    const char* name;
    bool stale_chinese;  // an earlier run left paper.zh.md
    bool model_fails;    // the model cannot even be made
    const char* state;
    const char* phase;
  };
  // In the first row every unit is refused, yet the translation runs to its end, so the job is
  // finished with issues. In the second there is no model, so the translation never begins and the
  // job has failed, although its English is ready in both rows.
  for (const Case& c : {Case{"rejected units", false, false, "completed_with_issues", "finished"},
                        Case{"failed hand-off after an earlier run", true, true, "failed", "translation-incomplete"}}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    if (c.stale_chinese) {
      fs::create_directories(out_);
      // Makes the folder look like that of an earlier run on the same paper, with a job file and a
      // translation of its own.
      files::atomic_json(out_ / "job.json", {{"id", "earlier"}, {"source", (root_ / "in" / "paper.pdf").string()}});
      files::atomic_text(out_ / "paper.zh.md", "# 旧译稿\n");
    }
    JobOptions o = options();
    o.translation_model = [&](Models&) -> std::unique_ptr<paper_translation::Model> {
      if (c.model_fails) throw RuntimeError("翻译模型不可用");
      return std::make_unique<ScriptedModel>(
          [](const std::string&) -> std::string { throw ValueError("模型返回空译文"); });
    };
    o.translation.cache_root = root_ / "unit-cache";
    run_job(write_job({{"translate", true}}), o);
    const Json state = status();
    EXPECT_EQ(state["state"], c.state) << c.name;
    EXPECT_EQ(state["phase"], c.phase) << c.name;
    EXPECT_EQ(state["english_ready"], true) << c.name;
    EXPECT_TRUE(fs::exists(out_ / "review.json")) << c.name;
    if (c.stale_chinese) {
      // The earlier translation went aside before this run began, as the translation keeps them.
      EXPECT_FALSE(fs::exists(out_ / "paper.zh.md"));
      // Stops the test unless there is exactly one file, because the next line reads the first
      // entry of the folder without looking whether there is one.
      ASSERT_EQ(names(out_ / "translation-previous").size(), 1u);
      // The content is compared too: the old translation has to be moved aside whole, not replaced
      // by something from this run.
      EXPECT_EQ(files::read_text(fs::directory_iterator(out_ / "translation-previous")->path(), json::Bom::Forbidden),
                "# 旧译稿\n");
    }
  }
}

TEST_F(JobTest, FinalReviewEnabledInTheJobsConfigurationRetranslatesWhatTheUnitLoopLeft) {
  // Records the stage of each model call, so that the calls of the final review can be counted
  // apart from those of the unit loop.
  std::vector<std::string> stages;
  JobOptions o = options();
  o.translation.cache_root = root_ / "unit-cache";
  o.prepare_models = [&](Models& models) {
    models.replace_generate([&](const Json& messages, const GenerateOptions& generate) {
      const std::string stage = generate.stage.value_or("");
      stages.push_back(stage);
      const std::string text = messages.back()["content"].get<std::string>();
      // The unit loop's answers stay English and are refused; the final review's are Chinese.
      return Generation{stage == "rendition_finish" ? paper_translation::testing::fake_chinese(text) : text, "stop"};
    });
  };
  // An instruction model on the local route, with the final review frozen into the configuration.
  const Json config = {{"text_model", (root_ / "models" / "Qwen3-8B").string()}, {"final_review_enabled", true}};
  run_job(write_job({{"translate", true}, {"config", config}}), o);

  const Json translation = files::read_json(out_ / "translation-state.json", json::Bom::Forbidden);
  const Json& summary = translation["final_review"];
  // Without a candidate the comparisons below would hold as 0 equals 0 and prove nothing.
  ASSERT_GT(summary["candidates"].get<int>(), 0) << translation.dump();
  EXPECT_EQ(summary["accepted"], summary["candidates"]);
  // One call for each candidate: the review accepts the first answer and does not ask again.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "rendition_finish"), summary["candidates"].get<int>());
  EXPECT_EQ(translation["failed_units"], Json::array());
  const Json state = status();
  EXPECT_EQ(state["phase"], "finished");
  EXPECT_EQ(state["failed_count"], 0);
  const std::string chinese = files::read_text(out_ / "paper.zh.md", json::Bom::Forbidden);
  // This mark in the file would mean that a unit was left in English after all.
  EXPECT_EQ(chinese.find("ROVU_UNTRANSLATED"), std::string::npos) << chinese;
}

TEST_F(JobTest, RegionOcrRouteReadsThroughTheModelOnceThenTheCache) {
  fs::create_directories(root_ / "vl");
  files::atomic_text(root_ / "vl" / "config.json", R"({"architectures": ["Qwen3VLForConditionalGeneration"]})");
  int calls = 0;
  JobOptions o = options();
  o.prepare_models = [&](Models& models) {
    models.replace_generate([&](const Json&, const GenerateOptions& generate) {
      EXPECT_EQ(generate.kind, "vision");
      ++calls;
      return Generation{"The method reads each page and keeps every sentence.", "stop"};
    });
  };
  // Both runs use this same configuration, since the model is part of what decides whether a
  // cached page may be used.
  const Json config = {{"recognizer", "regions"}, {"vision_model", (root_ / "vl").string()}};
  run_job(write_job({{"vision", true}, {"config", config}, {"end", 1}}), o);
  EXPECT_GT(calls, 0);
  const Json state = status();
  EXPECT_EQ(state["state"], "completed");
  // The checks inside the loop are skipped if no such issue exists, so the flag makes sure that
  // one was seen.
  bool reviewed = false;
  for (const Json& issue : state["issues"]) {
    if (issue["type"] == "visual-review") {
      reviewed = true;
      EXPECT_EQ(issue["page"], 1);
      EXPECT_GT(issue["native_word_coverage"].get<double>(), 0.3);
    }
  }
  EXPECT_TRUE(reviewed);
  EXPECT_NE(files::read_text(out_ / "paper.en.md", json::Bom::Forbidden).find("keeps every sentence."),
            std::string::npos);

  // The same file, page and model again: the page comes from the page cache.
  const int first = calls;
  // Removing the folder shows that the cached page lies elsewhere. The callback is still in place
  // and would raise the count if the model were asked again.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
  run_job(write_job({{"vision", true}, {"config", config}, {"end", 1}}), o);
  EXPECT_EQ(calls, first);
  EXPECT_EQ(status()["state"], "completed");
}

// Page 1 of a paper whose abstract the side column's line cuts in two.
const std::string kAbstractOne = "We read the first page of a paper from its character layer and keep the title";
// The first part has no space at its end and this one none at its start. The test joins them with
// one space to get the whole abstract.
const std::string kAbstractTwo = "and the history fields only when the whole layout is verified so that nothing is guessed.";

TEST_F(JobTest, ColumnAbstractIsPutBackWholeOnTheBaselineAndAgainOnTheRecognisedPage) {
  pdf::Builder builder;
  builder.font("F1", "Times-Roman");
  // The line with the date stands between the two halves of the abstract, so reading from top to
  // bottom cuts the abstract in two.
  builder.page(testing::PAGE_W, testing::PAGE_H,
               testing::line(72, 100, "Abstract") +
                   testing::paragraph(72, 140, {"We read the first page of a paper from its", "character layer and keep the title"}) +
                   testing::line(72, 200, "Received: 3 May 2020") +
                   testing::paragraph(72, 240, {"and the history fields only when the whole layout", "is verified so that nothing is guessed."}));
  builder.page(testing::PAGE_W, testing::PAGE_H, prose_page(2));
  builder.save(root_ / "in" / "paper.pdf");
  fs::create_directories(root_ / "vl");
  files::atomic_text(root_ / "vl" / "config.json", R"({"architectures": ["Qwen3VLForConditionalGeneration"]})");
  const std::string whole = kAbstractOne + " " + kAbstractTwo;
  struct Case {
    const char* name;
    bool vision;
    std::string recognised;  // the model's page 1 (region OCR); none: the native route
  };
  for (const Case& c : {Case{"native baseline", false, ""},
                        Case{"recognised page", true,
                             "Abstract\n\n" + kAbstractTwo + "\n\nReceived: 3 May 2020\n\n" + kAbstractOne}}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    // Supplies the whole abstract as front matter and adds no heading, so the test depends neither
    // on how the abstract was found nor on a title.
    struct SplitAbstract final : JobSteps {
      explicit SplitAbstract(std::string abstract) : abstract(std::move(abstract)) {}
      Json read_front_matter(const pdf::Page&) override {
        return Json{{"page", 1}, {"title", ""}, {"abstract", abstract}};
      }
      std::string format_pdf_title(const std::string& md, const std::string&) override { return md; }
      std::string abstract;
    };
    JobOptions o = options();
    o.steps = std::make_shared<SplitAbstract>(whole);
    int regions = 0;
    o.prepare_models = [&](Models& models) {
      models.replace_generate([&](const Json&, const GenerateOptions&) {
        // The first region gets the page's text and the others nothing, so the text does not
        // appear twice.
        return Generation{regions++ == 0 ? c.recognised : "", "stop"};
      });
    };
    const Json config = {{"recognizer", "regions"}, {"vision_model", (root_ / "vl").string()}};
    run_job(write_job({{"vision", c.vision}, {"config", config}, {"end", 1}}), o);
    const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
    EXPECT_NE(english.find("Abstract\n\n" + whole + "\n\nReceived: 3 May 2020"), std::string::npos)
        << c.name << "\n" << english;
    // Shows that the intended route ran: the model is called on the recognised page and not at all
    // for the baseline, though both have the same configuration.
    EXPECT_EQ(c.vision, regions > 0) << c.name;
  }
}

// A MinerU parse of page 1 that the bridge finds in its cache, so that no parser runs.
void cached_mineru_page(const fs::path& root, const fs::path& pdf, const std::string& markdown) {
  files::atomic_json(root / "settings.json", Json{{"mineru_python", "/bin/sh"}});
  // The bridge's key: the PDF's bytes, "|start|end|" and its cache generation.
  const std::string key =
      hash::sha256_hex(files::read_bytes(pdf) + "|1|1|" + std::string(parser_bridge::CACHE_TAG));
  const fs::path cache = root / "work" / "cache" / ("mineru-" + key);
  fs::create_directories(cache);
  files::atomic_json(cache / "mineru-pages.json",
                     Json{{"pages", Json::array({{{"number", 1}, {"markdown", markdown}, {"formulas", Json::array()}}})}});
}

TEST_F(JobTest, MineruPageWithAMathDefectGoesToTheHybridRenderer) {
  struct Case {
    const char* markdown;
    const char* defect;  // the retry's defect; none: the page stays as parsed
  };
  // The rows have a brace that is not closed, a \left without \right, and an unmapped glyph, which
  // is reported as two defects joined in one message. The last row is sound and must stay as
  // parsed, so the renderer may not be called for it.
  for (const Case& c : {Case{"Parsed text.\n\n$$\n\\frac{a}{b\n$$", "花括号不配对"},
                        Case{"Parsed text.\n\n$$\n\\left( x + y\n$$", "\\left/\\right 不配对"},
                        // Garbage in math is a text defect of the page as well.
                        Case{"Parsed text.\n\n\\[ (cid:7) = 1 \\]", "unmapped-glyphs、公式中有未映射字形（cid）"},
                        Case{"Parsed text.\n\n$$\n\\frac{a}{b} + \\left( x \\right)\n$$", nullptr}}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    // The key depends on the paper and not on this text, so each row writes over the parse of the
    // row before.
    cached_mineru_page(root_.path(), root_ / "in" / "paper.pdf", c.markdown);
    int rendered = 0;
    // Counts its calls and returns a fixed sentence, which shows in the English whether the new
    // page took the place of the parsed one. The page number counts from 1 and the page index from
    // 0, so both name the same page.
    struct Renderer final : JobSteps {
      explicit Renderer(int& rendered) : rendered(rendered) {}
      Checked render_hybrid(const pdf::Page& page, const fs::path&, int number, Models&, Json&, const progress::Status&,
                            const std::string&, const pdf::Page& image_page) override {
        ++rendered;
        EXPECT_EQ(number, 1);
        EXPECT_EQ(page.index(), 0);
        EXPECT_EQ(image_page.index(), 0);
        return Checked{"Rendered again by the hybrid renderer.", Json::array()};
      }
      int& rendered;
    };
    JobOptions o = options();
    o.steps = std::make_shared<Renderer>(rendered);
    run_job(write_job({{"vision", true}, {"config", {{"recognizer", "mineru"}}}, {"end", 1}}), o);
    const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
    std::vector<std::string> retries;
    const Json state = status();
    for (const Json& issue : state["issues"]) {
      if (issue["type"] == "mineru-quality-retry") retries.push_back(issue["detail"]);
    }
    if (c.defect) {
      EXPECT_EQ(rendered, 1) << c.markdown;
      EXPECT_EQ(retries, std::vector<std::string>{std::string("MinerU 输出未通过结构检查，已按当前模型设置重新识别相关区域：") +
                                                  c.defect})
          << c.markdown;
      EXPECT_NE(english.find("Rendered again by the hybrid renderer."), std::string::npos) << english;
    } else {
      EXPECT_EQ(rendered, 0) << c.markdown;
      EXPECT_TRUE(retries.empty()) << c.markdown;
      EXPECT_NE(english.find("Parsed text."), std::string::npos) << english;
    }
  }
}

TEST_F(JobTest, HybridRouteReadsEachMathRegionWithTheDocumentModel) {
  pdf::Builder builder = testing::builder();
  // The line in the second font lies between two paragraphs of prose and is the only region that
  // should go to the model.
  builder.page(testing::PAGE_W, testing::PAGE_H,
               testing::paragraph(72, 100, {"The method reads each page and keeps every sentence in order."}) +
                   testing::line(200, 160, "xyzw", 12, "F2") +
                   testing::paragraph(72, 220, {"So the reader finds the same words in the converted text."}));
  builder.save(root_ / "in" / "paper.pdf");
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the model fails
    bool placed;
  };
  // In the first row the code fence and the dollar signs around the answer must not stop it from
  // being placed. The second answer has an open brace and the third call throws; in both the page
  // keeps the picture of the formula, and the job goes on.
  for (const Case& c : {Case{"sound reading", "```latex\n$$x^{2} + y_{w}$$\n```", true},
                        Case{"broken reading", "\\frac{x}{y", false},
                        Case{"failing model", std::nullopt, false}}) {
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(out_));
    JobOptions o = options();
    std::vector<std::string> calls;
    o.prepare_models = [&](Models& models) {
      models.replace_generate([&](const Json& messages, const GenerateOptions& generate) {
        calls.push_back(generate.kind + ":" + messages[0]["content"][1]["text"].get<std::string>());
        // The message must carry the picture as binary data in its first part and the prompt in
        // its second.
        EXPECT_TRUE(messages[0]["content"][0]["image"].is_binary());
        if (!c.answer) throw RuntimeError("文档模型不可用");
        return Generation{*c.answer, "stop"};
      });
    };
    run_job(write_job({{"vision", true}, {"config", {{"recognizer", "hybrid"}}}, {"end", 1}}), o);
    // Exactly one call is allowed, with the document model and the formula prompt. The prose must
    // not be sent, and a bad answer must not be asked for again.
    EXPECT_EQ(calls, std::vector<std::string>{"document:Formula Recognition:"}) << c.name;
    const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
    EXPECT_NE(english.find("keeps every sentence in order."), std::string::npos) << c.name << "\n" << english;
    EXPECT_EQ(english.find("x^{2} + y_{w}") != std::string::npos, c.placed) << c.name << "\n" << english;
    // The caption of an unread formula has to be there exactly when the reading was not placed, so
    // a formula is neither lost nor shown both ways.
    EXPECT_EQ(english.find("待识别数学区块") == std::string::npos, c.placed) << c.name << "\n" << english;
    std::vector<std::string> types;
    const Json state = status();
    for (const Json& issue : state["issues"]) types.push_back(issue["type"]);
    EXPECT_NE(std::find(types.begin(), types.end(), "hybrid-review"), types.end()) << c.name;
    EXPECT_EQ(std::find(types.begin(), types.end(), "recognition-region-fallback") == types.end(), c.placed) << c.name;
    EXPECT_EQ(std::find(types.begin(), types.end(), detail::kStepSkipped), types.end()) << c.name;
  }
}

TEST_F(JobTest, FormulaStepsAreBoundByDefault) {
  JobSteps steps;
  using Step = JobSteps::Step;
  for (Step step : {Step::FrontMatter, Step::PrintedTitle, Step::TitleHeading, Step::MathValidation,
                    Step::FormulaVerification, Step::MissingFormulaImages, Step::HybridRendering}) {
    EXPECT_TRUE(steps.runs(step)) << static_cast<int>(step);
  }
  // The bound step re-adds the crop of a formula the second reading could not place.
  fs::create_directories(out_);
  files::atomic_text(out_ / "verified-math-p001-001.png", "png");
  const Json issues = Json::array({{{"page", 1},
                                    {"type", "formula-verification-unmapped"},
                                    {"image", "verified-math-p001-001.png"},
                                    {"mineru_latex", "E = mc^2"}}});
  // The issue names page 1, so that page gets the picture at its end, while the same call for page
  // 2 returns the text unchanged.
  EXPECT_EQ(steps.missing_formula_images("Text.", 1, issues, out_), "Text.\n\n> ![公式](verified-math-p001-001.png)");
  EXPECT_EQ(steps.missing_formula_images("Text.", 2, issues, out_), "Text.");
}

TEST_F(JobTest, AStepTheBuildDoesNotRunIsSkippedOnceWithAReviewIssue) {
  struct WithoutChecks final : JobSteps {
    // Turns off one step that runs once a job and one that runs on every page.
    bool runs(Step step) const override { return step != Step::FrontMatter && step != Step::MathValidation; }
  };
  JobOptions o = options();
  o.steps = std::make_shared<WithoutChecks>();
  run_job(write_job({}), o);
  const Json state = status();
  EXPECT_EQ(state["state"], "completed");
  std::vector<std::string> skipped;
  for (const Json& issue : state["issues"]) {
    if (issue["type"] == detail::kStepSkipped) skipped.push_back(issue["step"]);
  }
  // Three pages are converted, yet math validation is listed once: a skipped step is reported for
  // the job and not for each page. The list also fixes the order of the entries.
  EXPECT_EQ(skipped, (std::vector<std::string>{"front_matter", "math_validation"}));
}

// A scan has no text layer: read without visual recognition it is no success. Each page is
// blocked for recognition and shows its own image.
TEST_F(JobTest, AScanReadWithoutVisualRecognitionLinksEachPageAndIsBlocked) {
  // A picture that covers the page is all that each page contains, so there are no words for the
  // native route to read.
  testing::write_pdf(root_ / "in" / "paper.pdf", {testing::place_image("Im1", 0, 0, testing::PAGE_W, testing::PAGE_H),
                                                  testing::place_image("Im1", 0, 0, testing::PAGE_W, testing::PAGE_H)});
  run_job(write_job({}), options());
  const Json state = status();
  EXPECT_EQ(state["state"], "completed_with_issues");
  std::vector<int> blocked;
  for (const Json& issue : state["issues"])
    if (issue["type"] == "recognition-fallback") blocked.push_back(issue["page"].get<int>());
  EXPECT_EQ(blocked, (std::vector<int>{1, 2}));
  const std::string english = files::read_text(out_ / "paper.en.md", json::Bom::Forbidden);
  EXPECT_NE(english.find("![第 1 页原图](page-001.png)"), std::string::npos) << english;
  EXPECT_NE(english.find("![第 2 页原图](page-002.png)"), std::string::npos) << english;
  EXPECT_TRUE(fs::is_regular_file(out_ / "page-002.png"));
}

// Every file of the output folder but the status and the timings, by name.
std::map<std::string, std::string> output_bytes(const fs::path& out) {
  std::map<std::string, std::string> bytes;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name != "status.json" && name != "stage-timings.json") bytes[name] = files::read_bytes(entry.path());
  }
  return bytes;
}

// Pages converted on several workers give the files one worker gives, byte for byte: the English,
// the blocks, the footnotes, every crop and the review entries in their order.
TEST_F(JobTest, PageWorkersWriteTheOutputsOfOneWorker) {
  const fs::path tex = fs::path(ROVUQX_SOURCE_DIR) / "code/engine_native/tests/tex";
  for (const char* fixture : {"math_paper.pdf", "running_title.pdf", "line_numbered.pdf"}) {
    SCOPED_TRACE(fixture);
    fs::copy_file(tex / fixture, root_ / "in" / "paper.pdf", fs::copy_options::overwrite_existing);
    // One folder a paper, run again: the second run's files replace the first's.
    const fs::path out = root_ / "jobs" / fs::path(fixture).stem();
    std::vector<std::map<std::string, std::string>> runs;
    std::vector<Json> issues;
    for (int workers : {1, 4}) {
      JobOptions o = options();
      o.page_workers = workers;
      run_job(testing::write_job_file(root_.path(), out, {}), o);
      runs.push_back(output_bytes(out));
      issues.push_back(files::read_json(out / "status.json", json::Bom::Forbidden)["issues"]);
    }
    // With equal counts, finding each name of the first run in the second is enough to show that
    // both have the same files.
    ASSERT_EQ(runs[0].size(), runs[1].size());
    std::size_t crops = 0;
    for (const auto& [name, bytes] : runs[0]) {
      // The name is looked up with count first, because at throws on a missing name and would end
      // the test without saying which file it was.
      EXPECT_TRUE(runs[1].count(name) && runs[1].at(name) == bytes) << name;
      // The comparison gives true or false and adds 1 or 0. A name can start with only one of the
      // three prefixes, so no crop is counted twice.
      crops += name.rfind("formula-p", 0) == 0 || name.rfind("figure-p", 0) == 0 || name.rfind("vector-p", 0) == 0;
    }
    if (std::string(fixture) == "math_paper.pdf") {
      // Makes sure that the math paper gave a fair number of crops, as the comparison above would
      // also pass with none.
      EXPECT_GT(crops, 6u);
    }
    EXPECT_EQ(issues[0], issues[1]);
  }
}

TEST(JobText, LockIsKeptWhileALocalStepFollowsTheEnglish) {
  const Json online = {{"provider", "online"}, {"available", true}, {"config", Json::object()}};
  const Json local = {{"provider", "local"}, {"available", true}, {"config", Json::object()}};
  struct Case {
    Json cfg;
    bool keeps;
  };
  // One local stage is enough, even when the other is online. In the last row both text stages are
  // online, but the final review is enabled and its provider, given at the top of the
  // configuration, is local.
  for (const Case& c : {
           Case{{{"pipeline", {{"stages", {{"translation", online}, {"translation_repair", online}}}}}}, false},
           Case{{{"pipeline", {{"stages", {{"translation", online}, {"translation_repair", local}}}}}}, true},
           // The final review runs after the text stages, on the local route.
           Case{{{"final_review_enabled", true},
                 {"provider", "local"},
                 {"pipeline", {{"stages", {{"translation", online}, {"translation_repair", online}}}}}},
                true},
       }) {
    EXPECT_EQ(detail::keeps_local_inference(c.cfg), c.keeps) << c.cfg.dump();
  }
}

TEST(JobText, PageCacheKeyKeepsItsFieldsApart) {
  // Joined without separators, both sets of fields would read "/a/b123m" and share one key, so one
  // paper could get the cached page of another.
  EXPECT_NE(detail::page_cache_key("/a/b", "1", 23, "m"), detail::page_cache_key("/a/b1", "", 23, "m"));
  EXPECT_NE(detail::page_cache_key("/a", "d", 1, "m1"), detail::page_cache_key("/a", "d", 11, "m"));
  // A SHA-256 written in hexadecimal has 64 characters, whatever the length of the fields.
  EXPECT_EQ(detail::page_cache_key("/a", "d", 1, "m").size(), 64u);
}

}  // namespace
}  // namespace rovuqx::engine
