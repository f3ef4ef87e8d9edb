// The conversion job end to end on papers of one and two columns with math, a table, a figure and
// footnotes: the output folder of each recognition route (native, region OCR with a scripted
// model, MinerU with the bridge's scripted child), the translation through a scripted model, and
// every row of the terminal-state table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/hash.h"
#include "base/text.h"
#include "code/engine/tests/job_fixtures.h"
#include "code/paper_translation/tests/fake_model.h"

namespace rovuqx::engine {
namespace {

using testing::FakeMineru;
using testing::kNoScriptedMineru;
using testing::kScriptedMineru;
using testing::JobFolder;
using testing::Layout;
using testing::footnote_words;
using testing::keys;
using testing::marked_words;
using testing::markers;
using testing::names;

constexpr int kPages = 2;

const char* layout_name(Layout layout) { return layout == Layout::OneColumn ? "one column" : "two columns"; }

// Pads the number to three digits, so page 2 gives page-002.png. The result is compared with the
// names the job writes, so the pattern here has to follow the job's own.
std::string page_image(int page) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "page-%03d.png", page);
  return buf;
}

// What every route leaves in the folder of a job that ends normally without translating: the
// start-up files, the page images, the crops blocks.json names, the English outputs.
std::set<std::string> english_folder(const JobFolder& f, int pages) {
  // These twelve names are the same on each route and do not depend on the number of pages. The
  // tests compare the full set with the folder, so a file that the job gains or loses has to be
  // entered here, or in the set of the one route that writes it.
  std::set<std::string> expected = {"Art.css",      "blocks.json", "english-ready.json", "footnotes.json",
                                    "job.json",     "native.txt",  "paper.en.md",        "paper.pdf",
                                    "review.json",  "source-cleanup.json", "stage-timings.json", "status.json"};
  for (int p = 1; p <= pages; ++p) expected.insert(page_image(p));
  // The crop names come from the job's own blocks.json, which ties that record to the folder: a
  // crop named there but not on disk, or one on disk without a record, makes the two sets differ.
  // Records without an image add nothing. Whether the right blocks were found is checked by the
  // count of kinds in expect_english_outputs.
  for (const Json& record : f.read("blocks.json")) {
    if (record.contains("image")) expected.insert(record["image"].get<std::string>());
  }
  return expected;
}

// The key contents every route must give for these papers.
void expect_english_outputs(const JobFolder& f, Layout layout, int pages, const std::string& route) {
  SCOPED_TRACE(route + ", " + layout_name(layout));
  const std::string english = f.text("paper.en.md");
  // Searching backwards from position 0 can match only at the very start, so this demands that
  // nothing comes before the marker of page 1.
  EXPECT_EQ(english.rfind("<!-- source-page:1 -->\n\n", 0), 0u) << english;
  Json expected_notes = Json::array();
  // Labels run on through the document, while a marker is the number printed on its page. With two
  // notes on page 1, the first note of page 2 has label 3, whatever its printed marker is.
  int label = 0;
  for (int p = 1; p <= pages; ++p) {
    EXPECT_NE(english.find("<!-- source-page:" + std::to_string(p) + " -->"), std::string::npos);
    EXPECT_NE(english.find("Figure " + std::to_string(p) + ". A checker pattern."), std::string::npos) << english;
    for (int m : markers(layout, p)) {
      // The mark in the body and the note at its page's end, as Markdown footnotes.
      ++label;
      const std::string tag = "[^" + std::to_string(label) + "]";
      // The tag must stand between the marked words and the rest of the sentence, so a mark that
      // was dropped or moved to the end of its sentence fails here.
      EXPECT_NE(english.find(marked_words(m) + tag + " each page."), std::string::npos) << tag << "\n" << english;
      EXPECT_NE(english.find("\n" + tag + ": " + footnote_words(m)), std::string::npos) << tag << "\n" << english;
      // The note may not also stay behind as the printed line, number first and then its words.
      // Without this check a note that was copied to its definition but left in the text would
      // pass.
      EXPECT_EQ(english.find(std::to_string(m) + " " + footnote_words(m)), std::string::npos) << english;
      expected_notes.push_back(
          {{"page", p}, {"marker", std::to_string(m)}, {"text", footnote_words(m)}, {"label", label}, {"needs_review", false}});
    }
  }
  // The whole array is compared, so an extra note, a different order or a note flagged for review
  // fails as well as a wrong text.
  EXPECT_EQ(f.read("footnotes.json"), expected_notes);

  const Json ready = f.read("english-ready.json");
  // The expected names are not in alphabetical order: the check covers the order of the keys in
  // the file as well as their presence.
  EXPECT_EQ(keys(ready), (std::vector<std::string>{"source", "markdown", "sha256", "public_sha256", "start", "end",
                                                   "document_pages", "pages", "snapshot", "source_review_pages",
                                                   "printed_title_checked", "ready"}));
  // The hash is taken again from the file on disk, so a change to paper.en.md after
  // english-ready.json was written would show here.
  EXPECT_EQ(ready["sha256"], hash::sha256_file_hex(f.out() / "paper.en.md"));
  EXPECT_EQ(ready["pages"], pages);
  EXPECT_EQ(ready["end"], pages);

  const std::string native = f.text("native.txt");
  for (int p = 1; p <= pages; ++p) {
    EXPECT_NE(native.find("\n\n--- PAGE " + std::to_string(p) + " ---\n\n"), std::string::npos);
    for (int m : markers(layout, p)) EXPECT_NE(native.find(footnote_words(m)), std::string::npos) << native;
  }
  // Native extraction ran on every route: each page's formula, figure, drawing and table crops.
  std::multiset<std::string> kinds;
  for (const Json& record : f.read("blocks.json")) kinds.insert(record["kind"].get<std::string>());
  // Each of these kinds must occur exactly once a page, so a paper of two pages needs two of each.
  // Other kinds in blocks.json are not counted.
  for (const char* kind : {"math-review", "figure", "vector-review", "table-review"}) {
    EXPECT_EQ(kinds.count(kind), static_cast<std::size_t>(pages)) << kind;
  }

  const Json review = f.read("review.json");
  EXPECT_EQ(keys(review), (std::vector<std::string>{"source", "pages", "config", "issues", "notice"}));
  EXPECT_EQ(review["issues"], f.status()["issues"]);
  const Json timings = f.read("stage-timings.json");
  EXPECT_EQ(timings["processed_pages"], pages);
}

class JobRoutes : public ::testing::TestWithParam<Layout> {
 protected:
  // GoogleTest builds a new fixture object for each test and each layout, so no run sees the
  // folder of another.
  JobFolder f_;
};

TEST_P(JobRoutes, NativeRouteGivesTheWholeFolder) {
  f_.paper(GetParam(), kPages);
  run_job(f_.write_job({}), f_.options());
  EXPECT_EQ(names(f_.out()), english_folder(f_, kPages));
  expect_english_outputs(f_, GetParam(), kPages, "native");
  const std::string english = f_.text("paper.en.md");
  // The table and the crop it was read from must form one quotation block: the bare ">" line
  // between them keeps the quotation from ending before the picture.
  EXPECT_NE(english.find("> |Model|Score|\n> |---|---|\n> |Base|0.81|\n> |Large|0.93|\n>\n> ![原表，第 1 页](table-p001-000.png)"),
            std::string::npos)
      << english;
  // This route does not read the formula but shows its crop, captioned as still to be recognised.
  // Only the start of the crop's name is compared, so the test does not depend on the numbering
  // within the page.
  EXPECT_NE(english.find("> ![待识别数学区块，第 1 页](formula-p001-"), std::string::npos);
  EXPECT_NE(english.find("> ![原文图片](figure-p001-"), std::string::npos);
  EXPECT_EQ(f_.status()["state"], "completed");
  EXPECT_EQ(f_.status()["phase"], "finished");
  EXPECT_EQ(f_.status()["issues"], Json::array());
}

// A page transcript as an OCR model or MinerU writes it: LaTeX math, a pipe table, superscripts
// in LaTeX, the footnotes at the end.
std::string transcript(Layout layout, int page, const std::string& image) {
  std::string md = "The " + testing::word(page + 3) + " text opens the argument here.\n\n";
  // Each page needs at least one marker, because ms[0] is read without a check. A second one is
  // optional and adds a second marked sentence after the figure.
  const std::vector<int> ms = markers(layout, page);
  // The mark is written as a LaTeX superscript between the words and " each page.". The job has to
  // turn it into a Markdown tag at the same place: "$^{1}$" becomes "[^1]" for the first note,
  // which expect_english_outputs then looks for.
  md += marked_words(ms[0]) + "$^{" + std::to_string(ms[0]) + "}$ each page.\n\n";
  md += "$$\nf(x) = a x + b\n$$\n\n| Model | Score |\n|---|---|\n| Base | 0.81 |\n| Large | 0.93 |\n\n";
  // The region OCR test passes an empty name, and the page then has a caption but no image link.
  // The MinerU tests pass the name of a file that the scripted child writes.
  if (!image.empty()) md += "![](" + image + ")\n\n";
  md += "Figure " + std::to_string(page) + ". A checker pattern.\n\n";
  if (ms.size() > 1) md += marked_words(ms[1]) + "$^{" + std::to_string(ms[1]) + "}$ each page.\n\n";
  for (int m : ms) md += "$^{" + std::to_string(m) + "}$ " + footnote_words(m) + "\n\n";
  return md;
}

TEST_P(JobRoutes, RegionOcrRouteWithAScriptedModel) {
  f_.paper(GetParam(), 1);
  fs::create_directories(f_.root() / "vl");
  // The model folder holds nothing but this config.json with its architecture. There are no
  // weights to load, so the answers have to come from the replaced generate function below.
  files::atomic_text(f_.root() / "vl" / "config.json", R"({"architectures": ["Qwen3VLForConditionalGeneration"]})");
  // Counted outside the callback because the number of calls is needed after the run, to work out
  // which region files the folder must contain.
  int calls = 0;
  JobOptions o = f_.options();
  o.prepare_models = [&](Models& models) {
    models.replace_generate([&, layout = GetParam()](const Json&, const GenerateOptions& generate) {
      EXPECT_EQ(generate.kind, "vision");
      // The first region reads the whole page; the others find nothing more.
      return Generation{calls++ == 0 ? transcript(layout, 1, "") : "", "stop"};
    });
  };
  run_job(f_.write_job({{"vision", true},
                        {"end", 1},
                        {"config", {{"recognizer", "regions"}, {"vision_model", (f_.root() / "vl").string()}}}}),
          o);
  // With no calls the loop below would add no names and the route would go unproved, so the test
  // stops here.
  ASSERT_GT(calls, 0);
  std::set<std::string> expected = english_folder(f_, 1);
  // Each call stands for one region, and each region leaves its picture and its transcript, even
  // when the model answered with nothing. Three calls give the numbers 01 to 03, each as .png and
  // .md.
  for (int n = 1; n <= calls; ++n) {
    char region[32];
    std::snprintf(region, sizeof region, "page-001-region-%02d", n);
    expected.insert(std::string(region) + ".png");
    expected.insert(std::string(region) + ".md");
  }
  EXPECT_EQ(names(f_.out()), expected);
  expect_english_outputs(f_, GetParam(), 1, "region OCR");
  const std::string english = f_.text("paper.en.md");
  EXPECT_NE(english.find("$$\nf(x) = a x + b\n$$"), std::string::npos) << english;
  // The table keeps the model's own spacing here, while the native route writes "|Base|0.81|". The
  // match thus shows that the transcript was used and not the native table.
  EXPECT_NE(english.find("| Base | 0.81 |"), std::string::npos) << english;
  // The native crops are shown beside the transcript for checking.
  EXPECT_NE(english.find("> ![原文figure区块，供核对](figure-p001-"), std::string::npos) << english;
  EXPECT_EQ(f_.status()["state"], "completed");
  // The review entry is the only issue, and the state above is still "completed": an entry of this
  // type does not block a job.
  EXPECT_EQ(f_.issue_types(), std::vector<std::string>{"visual-review"});
}

// MinerU's whole-range result for the paper, with one figure image per page.
Json mineru_steps(Layout layout, int pages, const std::function<std::string(int page, std::string md)>& edit = {}) {
  // Builds the list of steps for the scripted child: the figure file of each page, then one result
  // with all pages, then a line of output. The optional edit changes a page's Markdown only; the
  // figure files and the formula records stay as they are.
  Json steps = Json::array(), records = Json::array();
  for (int p = 1; p <= pages; ++p) {
    const std::string image = "mineru-fig" + std::to_string(p) + "-0123456789ab.png";
    steps.push_back({{"file", image}, {"text", "png bytes"}});
    std::string md = transcript(layout, p, image);
    // Calling an empty std::function throws, so the default has to be tested for first.
    if (edit) md = edit(p, md);
    records.push_back({{"number", p},
                       {"markdown", md},
                       {"formulas", {{{"latex", "f(x) = a x + b"}, {"bbox", nullptr}, {"number", nullptr}}}}});
  }
  steps.push_back({{"pages", records}});
  steps.push_back({{"out", "MinerU pages saved " + std::to_string(pages) + "\n"}});
  return steps;
}

TEST_P(JobRoutes, MineruRouteWithTheBridgesScriptedChild) {
  if (!kScriptedMineru) GTEST_SKIP() << kNoScriptedMineru;
  f_.paper(GetParam(), kPages);
  // Set up after the paper exists and kept in a named variable, so that it lives until run_job has
  // returned.
  const FakeMineru mineru(f_, mineru_steps(GetParam(), kPages));
  run_job(f_.write_job({{"vision", true}, {"config", {{"recognizer", "mineru"}}}}), f_.options());
  std::set<std::string> expected = english_folder(f_, kPages);
  // The parser's figures come on top of the native crops that english_folder already lists.
  for (int p = 1; p <= kPages; ++p) expected.insert("mineru-fig" + std::to_string(p) + "-0123456789ab.png");
  EXPECT_EQ(names(f_.out()), expected);
  expect_english_outputs(f_, GetParam(), kPages, "MinerU");
  const std::string english = f_.text("paper.en.md");
  EXPECT_NE(english.find("![](mineru-fig2-0123456789ab.png)"), std::string::npos) << english;
  EXPECT_NE(english.find("$$\nf(x) = a x + b\n$$"), std::string::npos) << english;
  EXPECT_EQ(f_.status()["state"], "completed");
  EXPECT_EQ(f_.status()["issues"], Json::array());
}

// Every page of a job goes through one math checker process; a formula that MathJax cannot
// typeset on the last page is still caught there.
TEST(JobRoutesMath, OneCheckerProcessChecksEveryPage) {
  if (!kScriptedMineru) GTEST_SKIP() << kNoScriptedMineru;
  constexpr int kMathPages = 3;
  JobFolder f;
  f.paper(Layout::OneColumn, kMathPages);
  const FakeMineru mineru(f, mineru_steps(Layout::OneColumn, kMathPages, [](int page, std::string md) {
    // Every page gets its own upper limit, which tells the formulas apart: page 2's sum must
    // survive, while page 3's, with the unknown macro, must be removed and reported.
    return md + "$$\\sum_{k=1}^{" + std::to_string(page) + "} k" + (page == kMathPages ? " \\nomacro" : "") + "$$\n\n";
  }));
  int starts = 0;
  equation_lint::CheckerOptions checker;
  // Counts the start and then launches the real process, so the formulas are truly checked. One
  // process for each page would give 3 here.
  checker.spawn = [&](const process::SpawnOptions& spawn) {
    ++starts;
    return process::spawn(spawn);
  };
  JobOptions o = f.options();
  o.steps = std::make_shared<JobSteps>(checker);
  run_job(f.write_job({{"vision", true}, {"config", {{"recognizer", "mineru"}}}}), o);
  EXPECT_EQ(starts, 1);
  const std::string english = f.text("paper.en.md");
  EXPECT_NE(english.find("\\sum_{k=1}^{2} k"), std::string::npos) << english;
  EXPECT_EQ(english.find("\\nomacro"), std::string::npos) << english;
  const Json issues = f.status()["issues"];
  ASSERT_EQ(issues.size(), 1u) << issues.dump();
  EXPECT_EQ(issues[0]["type"], "math-syntax-blocked");
  EXPECT_EQ(issues[0]["page"], kMathPages);
}

TEST_P(JobRoutes, TranslationThroughAScriptedModel) {
  f_.paper(GetParam(), kPages);
  JobOptions o = f_.options();
  o.translation_model = [](Models&) { return std::make_unique<paper_translation::testing::ScriptedModel>(); };
  // A cache inside this test's own folder keeps units translated by another run from answering in
  // place of the model.
  o.translation.cache_root = f_.root() / "unit-cache";
  run_job(f_.write_job({{"translate", true}}), o);
  const Json state = f_.status();
  EXPECT_EQ(state["state"], "completed") << state.dump();
  EXPECT_EQ(state["phase"], "finished");
  EXPECT_EQ(state["translation_incomplete"], false);
  EXPECT_EQ(state["failed_count"], 0);
  // The English folder, then the translation's own files.
  std::set<std::string> expected = english_folder(f_, kPages);
  expected.insert({".translation-run.lock", "paper.zh.md", "translation-failures.json", "translation-plan.json",
                   "translation-state.json"});
  EXPECT_EQ(names(f_.out()), expected);
  const std::string chinese = f_.text("paper.zh.md");
  // The footnotes stay footnotes in the translation: every mark and definition, translated.
  for (int label = 1; label <= 2 * static_cast<int>(markers(GetParam(), 1).size()); ++label) {
    const std::string tag = "[^" + std::to_string(label) + "]";
    EXPECT_NE(chinese.find(tag), std::string::npos) << tag << "\n" << chinese;
    EXPECT_NE(chinese.find("\n" + tag + ": "), std::string::npos) << tag << "\n" << chinese;
  }
  EXPECT_EQ(chinese.find("lantern"), std::string::npos) << chinese;
  EXPECT_NE(chinese.find("中文"), std::string::npos);
}

TEST(JobRoutesEnd, EveryRowOfTheTerminalTableOnThePaper) {
  struct Case {
    const char* name;
    Json job;
    bool mineru;            // the MinerU route, with page 2's figure link pointing at no file
    const char* translate;  // "" none, "scripted", "edited" (the English changes during the run), "no-model"
    const char* state;
    const char* phase;
    const char* message;    // empty: not checked
    std::string page = {};  // non-empty: the paper is this one page instead
  };
  // A footnote whose mark the body lacks is only for review: it blocks nothing.
  const std::string unmarked = testing::column_prose(72, 90, 1, "text") + testing::footnote_line(72, 730, 1);
  // The region route is asked for with an empty model folder, so the job must stop with an error
  // before there is any English.
  const Json regions_without_model = {{"vision", true}, {"config", {{"recognizer", "regions"}, {"vision_model", ""}}}};
  const std::vector<Case> cases = {
      {"completed", Json::object(), false, "", "completed", "finished", "处理完成，请核对原页和复核清单"},
      {"completed with a footnote for review", Json::object(), false, "", "completed", "finished",
       "处理完成，请核对原页和复核清单", unmarked},
      {"blocking issue", {{"vision", true}, {"config", {{"recognizer", "mineru"}}}}, true, "", "completed_with_issues",
       "finished", "处理完成，请核对原页和复核清单"},
      {"failed", regions_without_model, false, "", "failed", "error",
       "分区识别需要本地视觉识别模型（Qwen3-VL），但任务配置未指定视觉识别模型目录（vision_model）；请在模型文件夹中部署 "
       "Qwen3-VL，或在分步模型设置中为“文字与表格补识别”选择在线识别模型。"},
      {"translation raised after its draft", Json::object(), false, "edited", "completed_with_issues",
       "translation-incomplete", "英文 Markdown 在翻译期间发生变化，未发布可能过期的译稿；请重新开始翻译"},
      {"translation raised before any Chinese", Json::object(), false, "no-model", "failed", "translation-incomplete",
       "翻译模型不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out just this row. GTEST_SKIP would end the whole test and drop the rows after it.
    if (c.mineru && !kScriptedMineru) continue;
    JobFolder f;
    if (c.page.empty()) {
      f.paper(Layout::OneColumn, kPages);
    } else {
      f.paper(std::vector<std::string>{c.page});
    }
    // Optional because one row alone needs the child, and it can be set up only after the paper
    // has been written. It lives to the end of the row and so through run_job.
    std::optional<FakeMineru> mineru;
    if (c.mineru) {
      mineru.emplace(f, mineru_steps(Layout::OneColumn, kPages, [](int page, std::string md) {
        // Only the link in the Markdown is renamed. The child still writes the file mineru-fig2,
        // so the link on page 2 finds nothing and becomes an unmatched-image issue.
        return page == 2 ? text::replace_all(md, "mineru-fig2-", "mineru-gone-") : md;
      }));
    }
    JobOptions o = f.options();
    const std::string translate = c.translate;
    o.translation_model = [&](Models&) -> std::unique_ptr<paper_translation::Model> {
      if (translate == "no-model") throw RuntimeError("翻译模型不可用");
      auto model = std::make_unique<paper_translation::testing::ScriptedModel>();
      if (translate == "edited") {
        // Changes the English from inside a model call, when the translation has already begun
        // from the earlier text. The job must notice the difference and keep its draft without
        // passing it off as finished.
        model->on_call = [&f](const std::string&) {
          const fs::path english = f.out() / "paper.en.md";
          files::atomic_text(english, files::read_text(english, json::Bom::Forbidden) + "\nMore.\n");
        };
      }
      return model;
    };
    o.translation.cache_root = f.root() / "unit-cache";
    Json job = c.job;
    job["translate"] = !translate.empty();
    // Only a failure before the English is ready leaves run_job as an exception. When the
    // translation fails, the call returns normally and the failure is told by the status alone,
    // even in the row whose state is "failed".
    if (std::string(c.phase) == "error") {
      EXPECT_THROW(run_job(f.write_job(job), o), ValueError);
    } else {
      run_job(f.write_job(job), o);
    }
    const Json state = f.status();
    EXPECT_EQ(state["state"], c.state);
    EXPECT_EQ(state["phase"], c.phase);
    if (*c.message) {
      EXPECT_EQ(state["message"], c.message);
    }
    // A job whose English was made says so on every end; a failed one has its traceback.
    EXPECT_EQ(state.value("english_ready", false), std::string(c.phase) != "error");
    EXPECT_EQ(state.contains("traceback"), std::string(c.phase) == "error");
    EXPECT_EQ(fs::exists(f.out() / "review.json"), std::string(c.phase) != "error");
    EXPECT_TRUE(fs::exists(f.out() / "stage-timings.json"));
    if (std::string(c.phase) == "translation-incomplete") {
      EXPECT_EQ(state["translation_incomplete"], true);
      // Both rows end in the same phase. What parts them is whether a draft exists: the edited run
      // keeps paper.zh.md, and the run without a model has none.
      EXPECT_EQ(fs::exists(f.out() / "paper.zh.md"), std::string(c.state) == "completed_with_issues");
      EXPECT_EQ(f.read("review.json")["notice"], "可读译稿保留已译段落与明确标记的待译原文；请按复核记录重译。");
    }
    if (c.mineru) {
      const std::vector<std::string> types = f.issue_types();
      EXPECT_NE(std::find(types.begin(), types.end(), "unmatched-image"), types.end());
    }
    // The note without a mark gives one review entry and stays in the English as the printed line,
    // number first, so its words are not lost.
    if (!c.page.empty()) {
      EXPECT_EQ(f.issue_types(), std::vector<std::string>{"footnote-review"});
      EXPECT_EQ(f.status()["issues"][0]["text"], footnote_words(1));
      EXPECT_NE(f.text("paper.en.md").find("1 " + footnote_words(1)), std::string::npos);
    }
  }
}

// Runs each TEST_P once for each layout. GoogleTest accepts only letters, digits and underscores
// in these names, so layout_name with its spaces cannot supply them.
INSTANTIATE_TEST_SUITE_P(Layouts, JobRoutes, ::testing::Values(Layout::OneColumn, Layout::TwoColumn),
                         [](const auto& info) { return info.param == Layout::OneColumn ? "OneColumn" : "TwoColumns"; });

}  // namespace
}  // namespace rovuqx::engine
