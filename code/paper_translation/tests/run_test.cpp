// Translation runs over a fixture paper with a scripted model: the unit loop and its records, the
// cache and resume, drafts, the final review merge, the whole-document checks and the set-up
// refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/py.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fake_model.h"
#include "code/paper_translation/tests/fixture_paper.h"

namespace rovuqx::paper_translation {
namespace {

using rovuqx::testing::read_file;
using rovuqx::testing::TempDir;
using rovuqx::testing::write_file;
using testing::fake_chinese;
using testing::ScriptedModel;

// Default configuration of run(). Tests that need a local model, a route or a chunk limit pass
// their own object instead.
const Json kOnline = Json{{"provider", "online"}, {"online_model", "m"}};

// Returns the member names in iteration order. The expected lists below are not alphabetical, so
// comparing with them pins the order in which the members were written as well as the set of
// names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Each test writes the English source, calls run() and then inspects what landed in the output
// folder, the cache and the recorded statuses. Runs within one test share the folders, the options
// and the clock, which is what lets a second run resume from the first.
class RunTest : public ::testing::Test {
 protected:
  // Reads options and status at call time, so a test changes options, on_status or the clock
  // before calling it. Exceptions from the translation pass straight through to the test.
  Json run(ScriptedModel& model, const Json& cfg = kOnline) {
    return translate_document(source, out, model, cfg, status, options);
  }
  // Reads the file from disk anew on each call, so it shows the latest run, including one that
  // ended in an exception after the state was written.
  Json state() const { return files::read_json(out / "translation-state.json", json::Bom::Forbidden); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out_messages;
    for (const auto& [message, extra] : statuses) out_messages.push_back(message);
    return out_messages;
  }
  // Finds the first planned unit, in document order, whose source contains the text. The test must
  // have filled units with plan() first, and the reference lasts only until units is assigned
  // again.
  const Unit& unit_with(const std::string& needle) const {
    for (const Unit& unit : units)
      if (unit.source.find(needle) != std::string::npos) return unit;
    // A needle that matches nothing stops the test and names itself, so a changed fixture text
    // shows up as a lookup error rather than as a wrong comparison later.
    throw std::logic_error(needle);
  }

  // Declared first because source, out and the cache root are built from it during member
  // initialisation.
  TempDir dir;
  fs::path source = dir / "paper.en.md";
  fs::path out = dir / "out";
  rovuqx::testing::FakeClock clock;  // drafts stay throttled unless a test moves it
  std::vector<std::pair<std::string, Json>> statuses;
  // Optional hook for a test: it may read files in the middle of a run or throw to imitate a
  // failing status consumer.
  std::function<void(const std::string&, const Json&)> on_status;
  // The message is recorded before the hook runs, so a hook that throws still leaves its message
  // in statuses.
  progress::Status status = [this](const std::string& phase, const std::string& message, const Json& extra) {
    EXPECT_EQ(phase, "translate");
    statuses.emplace_back(message, extra);
    if (on_status) on_status(message, extra);
  };
  // The cache lies beside the output folder, not in it, and review_units is empty, so no final
  // review takes place unless a test supplies one.
  RunOptions options{.cache_root = dir / "cache", .review_units = {}, .clock = &clock};
  // Stays empty unless the test fills it with plan() on the same text it writes to source; only
  // then do the indexes agree with the state file.
  std::vector<Unit> units;
};

// One run covers the report, the state file, the contexts given to the model, the cache files, the
// drafts and the statuses. The later blocks all read the results of that single run.
TEST_F(RunTest, FixturePaperRunsEveryScriptedBehaviour) {
  write_file(source, testing::fixture_paper());
  units = plan(testing::fixture_paper());
  ScriptedModel model;
  testing::script_fixture_behaviours(model);
  std::string draft_after_failure;
  // The final file replaces the draft at the same path, so the draft has to be copied while the
  // run is still going. Later statuses also mention the waiting unit; the emptiness test keeps the
  // first copy.
  on_status = [&](const std::string& message, const Json& extra) {
    if (message.find("待重试") != std::string::npos && extra.value("draft_written", false) &&
        draft_after_failure.empty())
      draft_after_failure = read_file(out / "paper.zh.md");
  };
  const Json report = run(model);

  // The run's outcome: one unit given up, everything else accepted.
  const Unit& failing = unit_with("always fails");
  // Counts the expected total from the plan instead of from the report: gaps, references and units
  // for which ordinary() finds nothing are not sent for translation and do not count.
  std::size_t translatable = 0;
  for (const Unit& u : units)
    translatable += u.kind != "gap" && u.kind != "reference" && !ordinary(u.source).empty();
  EXPECT_EQ(report["state"], "completed_with_issues");
  EXPECT_EQ(report["total_units"], translatable);
  EXPECT_EQ(report["translated_units"], translatable - 1);
  // Coverage is a share of the translatable units, not of all units: with 20 translatable units
  // and one failure it would be 19 / 20 = 0.95.
  EXPECT_DOUBLE_EQ(report["coverage"].get<double>(), double(translatable - 1) / double(translatable));
  EXPECT_EQ(report["cache_hits"], 0);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"final", "failed_count", "failed_units", "content_coverage",
                                                    "draft", "formatting_fallback", "state", "coverage",
                                                    "translated_units", "total_units", "cache_hits", "issues"}));
  ASSERT_EQ(report["issues"].size(), 1u);
  const Json& issue = report["issues"][0];
  EXPECT_EQ(keys(issue), (std::vector<std::string>{"page", "type", "detail", "block", "source_start", "source_end",
                                                   "source", "attempts"}));
  EXPECT_EQ(issue["type"], "translation-incomplete");
  EXPECT_EQ(issue["detail"], "模型拒绝了这一段");
  // The report numbers blocks from one while the plan numbers units from zero, so the unit with
  // index 7 is reported as block 8.
  EXPECT_EQ(issue["block"], failing.index + 1);
  // Attempts 0, 1 and 2 were all used up before the unit was given up.
  EXPECT_EQ(issue["attempts"].size(), 3u);

  // The state file: key order of the record, of each unit record and of each attempt record.
  const Json s = state();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"version",
                                               "run_key",
                                               "source_file",
                                               "source_sha256",
                                               "original_source_file",
                                               "original_source_sha256",
                                               "source_structure_issues",
                                               "model_identity",
                                               "state",
                                               "total_units",
                                               "accepted_units",
                                               "failed_units",
                                               "coverage",
                                               "units",
                                               "translatable_units",
                                               "formula_restoration",
                                               "failed_count",
                                               "content_coverage",
                                               "cache_hits",
                                               "last_publication",
                                               "timing_seconds",
                                               "final_file",
                                               "final_sha256"}));
  EXPECT_EQ(s["state"], "completed_with_issues");
  // In the state file total_units counts the preserved units too, unlike the member of the same
  // name in the report, which counts only translatable ones.
  EXPECT_EQ(s["total_units"], units.size());
  // The digest is taken over the published file, so hashing the file on disk must give the same
  // value.
  EXPECT_EQ(s["final_sha256"], hash::sha256_hex(read_file(out / "paper.zh.md")));
  EXPECT_EQ(keys(s["timing_seconds"]), (std::vector<std::string>{"total", "translation_attempts", "drafts"}));
  EXPECT_EQ(s["model_identity"]["prompted_rendition"], "instruction-latex-direct-v3-source-repair");
  ASSERT_EQ(s["units"].size(), units.size());
  // Records are matched to the plan through their own index. A preserved unit has a reason and no
  // attempts; a translatable one has a source digest and its attempts.
  for (const Json& record : s["units"]) {
    const Unit& u = units[record["index"].get<std::size_t>()];
    if (record["state"] == "preserved") {
      EXPECT_EQ(keys(record), (std::vector<std::string>{"index", "start", "end", "kind", "state", "reason"}));
      EXPECT_EQ(record["reason"], u.kind == "reference" ? "bibliography" : "structure/math/code/identity");
    } else {
      EXPECT_EQ(keys(record),
                (std::vector<std::string>{"index", "start", "end", "section", "source_sha256", "attempts", "state"}));
      for (const Json& attempt : record["attempts"]) {
        // The expected list is built from the record itself: an error must be there exactly when
        // the attempt was not accepted, while a rejected translation is optional. This fixes the
        // order of the members and rules out extra ones.
        std::vector<std::string> expected{"attempt", "accepted"};
        if (!attempt["accepted"].get<bool>()) expected.push_back("error");
        if (attempt.contains("rejected_translation")) expected.push_back("rejected_translation");
        EXPECT_EQ(keys(attempt), expected);
      }
    }
  }
  const auto attempts_of = [&](const std::string& needle) { return s["units"][unit_with(needle).index]["attempts"]; };
  // Turns the attempts of a unit into one list, with "accepted" standing for an attempt that has
  // no error, so a single comparison shows both the reasons for retrying and the outcome.
  const auto errors_of = [&](const std::string& needle) {
    std::vector<std::string> errors;
    for (const Json& a : attempts_of(needle)) errors.push_back(a.value("error", std::string("accepted")));
    return errors;
  };
  // The first two replies leave the word "orders" in English and are refused for the same reason;
  // the third attempt, which goes line by line, passes.
  EXPECT_EQ(errors_of("Orders arrive"), (std::vector<std::string>{"译文仍有未翻译的普通英文词：orders",
                                                                  "译文仍有未翻译的普通英文词：orders", "accepted"}));
  EXPECT_EQ(errors_of("share one solver"),
            (std::vector<std::string>{"公式编号次序发生变化", "公式编号次序发生变化", "accepted"}));
  // The message lists the numbers by count. Changing one cell from 12.5 to 12.6 gives one missing
  // 12.5 and one added 12.6, and the next attempt is accepted.
  EXPECT_EQ(errors_of("| Baseline"),
            (std::vector<std::string>{"正文数字、引用号或表格数值发生变化（遗漏 {'12.5': 1}；新增 {'12.6': 1}）",
                                      "accepted"}));
  EXPECT_EQ(errors_of("holds for every period"),
            (std::vector<std::string>{"公式内容、数量或编号发生变化", "accepted"}));
  EXPECT_EQ(errors_of("always fails"),
            (std::vector<std::string>{"模型拒绝了这一段", "模型拒绝了这一段", "模型拒绝了这一段"}));
  // A model that throws has produced no text to keep, so only the error is recorded. A reply that
  // arrives and then fails a check is kept beside its error, as the next line shows.
  EXPECT_FALSE(attempts_of("always fails")[0].contains("rejected_translation"));
  EXPECT_TRUE(attempts_of("share one solver")[0].contains("rejected_translation"));
  // Identity units are accepted without a model call.
  for (const std::string needle : {"**Contact:**", "Corresponding author.", "E-mail address:"})
    EXPECT_EQ(errors_of(needle), (std::vector<std::string>{"accepted"})) << needle;
  // The e-mail address must not occur in any piece sent to the model, on any attempt or inside any
  // larger unit.
  for (const std::string& piece : model.calls) EXPECT_EQ(piece.find("jane.doe"), std::string::npos) << piece;
  // The 4,501-character table went cell by cell on its first attempt.
  EXPECT_EQ(text::length(unit_with("<table>").source), 4501u);
  EXPECT_EQ(errors_of("<table>"), (std::vector<std::string>{"accepted"}));
  // The search compares whole pieces, so it succeeds only if the cell text was sent on its own; a
  // call holding the entire table would not match.
  EXPECT_NE(std::find(model.calls.begin(), model.calls.end(), "Scenario 7"), model.calls.end());

  // The document context of each attempt, and the model's configuration afterwards.
  std::vector<Json> list_contexts;
  // calls and contexts run in parallel: entry i of one belongs to entry i of the other. On the
  // line-by-line attempt only the list line with this text matches, so the other lines add nothing
  // here.
  for (std::size_t i = 0; i < model.calls.size(); ++i)
    if (model.calls[i].find("Orders arrive") != std::string::npos) list_contexts.push_back(model.contexts[i]);
  ASSERT_EQ(list_contexts.size(), 3u);  // attempts 0 and 1 whole, attempt 2 by line
  EXPECT_EQ(keys(list_contexts[0]),
            (std::vector<std::string>{"section", "previous_source", "next_source", "kind", "attempt", "repair"}));
  EXPECT_EQ(list_contexts[0]["section"], "1 Introduction");
  EXPECT_EQ(list_contexts[0]["kind"], "prose");
  EXPECT_EQ(list_contexts[0]["previous_source"], text::strip(unit_with("Retailers face").source));
  // The neighbouring source is stripped first and then cut to its first 400 characters, so a long
  // next unit does not fill the context.
  EXPECT_EQ(list_contexts[0]["next_source"], text::head(text::strip(unit_with("share one solver").source), 400));
  EXPECT_EQ(list_contexts[0]["repair"], "");
  EXPECT_EQ(list_contexts[1]["attempt"], 1);
  // The reason for refusing attempt 0 is handed to attempt 1 as repair text, which is why the
  // first context has an empty one.
  EXPECT_EQ(list_contexts[1]["repair"], "译文仍有未翻译的普通英文词：orders");
  // The context belongs to a single attempt and must be gone from the shared configuration once
  // the run has ended.
  EXPECT_FALSE(model.config.contains("document_context"));

  // Cache files: one per accepted unit, named by index and digest.
  const fs::path cache_folder = dir / "cache" / s["run_key"].get<std::string>();
  for (const Unit& u : units) {
    const std::string digest = hash::sha256_hex(u.source);
    const fs::path file = cache_folder / (std::to_string(u.index) + "-" + digest.substr(0, 16) + ".json");
    const Json& record = s["units"][u.index];
    // Units accepted without a model call have cache files too. Preserved units and the failed one
    // have none, so a failed unit is not taken from the cache on a later run.
    if (record["state"] == "accepted") {
      const Json cached = files::read_json(file, json::Bom::Forbidden);
      EXPECT_EQ(keys(cached), (std::vector<std::string>{"version", "source_sha256", "translation"}));
      EXPECT_EQ(cached["source_sha256"], digest);
    } else {
      EXPECT_FALSE(fs::exists(file)) << u.index;
    }
  }

  // Drafts: the failed unit at once, with the English still pending marked as a draft.
  ASSERT_FALSE(draft_after_failure.empty());
  // A unit that was given up stands in the draft as its English source behind its own marker,
  // while text the run has not reached yet stands behind the draft marker.
  EXPECT_NE(draft_after_failure.find("<!-- ROVU_UNTRANSLATED_SOURCE -->\n\n" + failing.source), std::string::npos);
  EXPECT_NE(draft_after_failure.find("<!-- ROVU_UNTRANSLATED_DRAFT -->\n\nWe conclude"), std::string::npos);
  const std::string final_text = read_file(out / "paper.zh.md");
  // Publishing keeps the marked source of the failed unit but no draft marker, because by then no
  // unit is still waiting for its turn.
  EXPECT_NE(final_text.find("<!-- ROVU_UNTRANSLATED_SOURCE -->\n\n" + failing.source), std::string::npos);
  EXPECT_EQ(final_text.find("ROVU_UNTRANSLATED_DRAFT"), std::string::npos);
  // Only the label is translated; the address after it is copied unchanged.
  EXPECT_NE(final_text.find("**联系方式:** jane.doe@tsinghua.edu.cn"), std::string::npos);
  EXPECT_NE(final_text.find("[1] Smith, J. (2020)."), std::string::npos);  // references stay English

  // Status: the start, the first unit with its section cut to 55 characters, the throttled drafts.
  const std::vector<std::string> said = messages();
  EXPECT_EQ(said[0], "完整英文 Markdown 已保存，开始按章节连续翻译");
  EXPECT_EQ(statuses[0].second, (Json{{"completed", 0}, {"total", translatable}, {"english_ready", true}}));
  EXPECT_EQ(said[1], "连续翻译 1 / " + std::to_string(translatable) +
                         "：Robust Inventory Planning under Demand Shifts and Suppl");
  EXPECT_EQ(statuses[1].second, (Json{{"completed", 0}, {"total", translatable}, {"block", 1}}));
  // The list, the seventh translatable unit, took three attempts.
  const std::string list_message = "连续翻译 7 / " + std::to_string(translatable) + "：1 Introduction";
  // The three messages must follow each other directly: a unit uses up its retries before the next
  // unit starts. The first attempt has no suffix, the retries are numbered 1 and 2.
  const auto list_first = std::find(said.begin(), said.end(), list_message);
  ASSERT_NE(list_first, said.end());
  EXPECT_EQ(std::vector<std::string>(list_first, list_first + 3),
            (std::vector<std::string>{list_message, list_message + "，自动重试 1", list_message + "，自动重试 2"}));
  // Collects one entry per progress message, and there is one such message for each translatable
  // unit, failed or accepted.
  std::vector<bool> drafts;
  for (const auto& [message, extra] : statuses)
    if (message.starts_with("已校验")) drafts.push_back(extra["draft_written"].get<bool>());
  ASSERT_EQ(drafts.size(), translatable);
  EXPECT_TRUE(drafts[0]);  // the first always writes; later ones wait 12 s unless a unit failed
  // The clock never moves in this test, so the 12 seconds never pass. The two drafts are the one
  // after the first unit and the one forced by the failure.
  EXPECT_EQ(std::count(drafts.begin(), drafts.end(), true), 2);
  EXPECT_EQ(said.back(), "已校验 " + std::to_string(translatable - 1) + " / " + std::to_string(translatable) +
                             " 个连续译段，1 个译段待重试");
  const Json failures = files::read_json(out / "translation-failures.json", json::Bom::Forbidden);
  EXPECT_EQ(keys(failures), (std::vector<std::string>{"source_file", "issues"}));
  // The separate failure file and the returned report must carry identical issues.
  EXPECT_EQ(failures["issues"], report["issues"]);
  EXPECT_EQ(files::read_json(out / "translation-plan.json", json::Bom::Forbidden)["units"][3], units[3].to_json());
}

// Both runs share source, configuration and cache root and therefore the run key. The second model
// records its own calls, so an empty list proves that no unit was translated again.
TEST_F(RunTest, ASecondRunTakesEveryUnitFromTheCache) {
  write_file(source, testing::fixture_paper());
  ScriptedModel first;
  const Json report = run(first);
  const std::string published = read_file(out / "paper.zh.md");
  write_file(out / "paper.translation.partial.md", std::string(PARTIAL_HEADER) + "old draft");
  ScriptedModel second;
  const Json again = run(second);
  EXPECT_TRUE(second.calls.empty());
  // Hits are counted per translated unit, so here they equal the number of units the first run
  // translated.
  EXPECT_EQ(again["cache_hits"], report["translated_units"]);
  EXPECT_EQ(read_file(out / "paper.zh.md"), published);
  EXPECT_FALSE(fs::exists(out / "paper.translation.partial.md"));  // same run key: deleted on completion
  // The earlier translation is archived before being replaced, even when the new one is identical.
  // The first 12 hex digits of its digest form the archive name.
  EXPECT_TRUE(
      fs::exists(out / "translation-previous" / ("paper.zh-" + hash::sha256_hex(published).substr(0, 12) + ".md")));
  for (const Json& record : state()["units"])
    if (record["state"] == "accepted") {
      EXPECT_TRUE(record["cache"].get<bool>());
    }
}

// The run key decides which cache folder is used. It must stay the same when only the encoding
// details of the source change and must differ when the local weights change.
TEST_F(RunTest, RunKeyFollowsTheTextAndTheLocalWeights) {
  const fs::path weights = dir / "model";
  write_file(weights / "model.safetensors", "weights");
  write_file(weights / "config.json", "{}");
  const Json local{{"provider", "local"}, {"text_model", weights.string()}};
  write_file(source, "# Title\n\nWe study cost.\n");
  ScriptedModel model;
  run(model, local);
  const Json lf = state();
  // Each model file is described by a list that starts with its name; the configuration file is
  // represented by the digest of its content, here "{}".
  EXPECT_EQ(lf["model_identity"]["model_files"][0][0], "model.safetensors");
  EXPECT_EQ(lf["model_identity"]["model_config"], hash::sha256_hex("{}"));

  // The same text with a byte order mark and CRLF line ends gives the same key, so the key is
  // derived from normalised text and not from the raw bytes.
  write_file(source, "\xEF\xBB\xBF# Title\r\n\r\nWe study cost.\r\n");
  run(model, local);
  EXPECT_EQ(state()["run_key"], lf["run_key"]);
  // Taken after the second run, so that a later increase can come only from the run with the
  // changed weights.
  const std::size_t calls = model.calls.size();

  // Only the modification time moves, by one second, while the bytes stay the same. That is enough
  // for a new key, so touching the weights costs a full new translation.
  fs::last_write_time(weights / "model.safetensors",
                      fs::last_write_time(weights / "model.safetensors") + std::chrono::seconds(1));
  run(model, local);
  EXPECT_NE(state()["run_key"], lf["run_key"]);
  EXPECT_GT(model.calls.size(), calls);  // a new cache folder: the units are translated again
  // With an online provider no local files are listed in the identity.
  run(model, kOnline);
  EXPECT_FALSE(state()["model_identity"].contains("model_files"));
}

// Calls the identity function directly, because only its result matters here: which members
// appear, in what order, and when the Marian runner version is among them.
TEST_F(RunTest, ModelIdentityNamesTheRoutesAndTheMarianTranslator) {
  const fs::path marian = dir / "opus-mt-en-zh";
  write_file(marian / "config.json", R"({"model_type": "marian", "architectures": ["MarianMTModel"]})");
  const Json direct = detail::identity(Json{{"provider", "local"}, {"text_model", marian.string()}});
  EXPECT_EQ(keys(direct), (std::vector<std::string>{"provider", "text_model", "online_model", "api_base_url",
                                                    "profile_id", "glossary", "max_new_tokens", "prompted_rendition",
                                                    "opus_adapter", "model_files", "model_config"}));
  EXPECT_EQ(direct["opus_adapter"], marian_runner::VERSION);
  // An unset option is stored as null rather than left out, so the members stay the same for
  // configurations that do not name it.
  EXPECT_EQ(direct["online_model"], nullptr);

  // A Marian model named only by the frozen translation route counts as well.
  const auto routed = [&](const std::string& folder) {
    return detail::identity(
        Json{{"provider", "online"},
             {"pipeline",
              {{"version", 1},
               {"stages", {{"translation", {{"provider", "local"}, {"config", {{"text_model", folder}}}}}}}}}});
  };
  const Json through_route = routed(marian.string());
  EXPECT_EQ(through_route["opus_adapter"], marian_runner::VERSION);
  // The repair stage is listed although the configuration gives only the translation stage.
  EXPECT_EQ(keys(through_route["pipeline_text_stages"]),
            (std::vector<std::string>{"translation", "translation_repair"}));
  // Each stage is reduced to 64 characters, the length of a SHA-256 digest in hex. The next check
  // shows that another model folder changes it.
  EXPECT_EQ(through_route["pipeline_text_stages"]["translation"].get<std::string>().size(), 64u);
  EXPECT_NE(routed((dir / "other").string())["pipeline_text_stages"]["translation"],
            through_route["pipeline_text_stages"]["translation"]);
  EXPECT_FALSE(routed((dir / "other").string()).contains("opus_adapter"));

  // An empty cache root means the data root's cache.
  write_file(source, "We study cost.\n");
  options.cache_root.clear();
  ScriptedModel model;
  run(model);
  EXPECT_TRUE(fs::is_directory(dir / "work" / "cache" / "paper-rendition" / state()["run_key"].get<std::string>()));
}

TEST_F(RunTest, ChunkLimitComesFromTheConfiguration) {
  // The sentence with its trailing space has 29 characters, so the loop stops after 52 copies at
  // 1,508, and stripping the end leaves 1,507.
  const std::string paragraph = [] {
    std::string p;
    while (text::length(p) < 1500) p += "We study the cost of demand. ";
    return text::rstrip(p);
  }();
  write_file(source, paragraph);
  // The runs share one output folder, so the count is read right after each run, before the next
  // one replaces the plan.
  const auto unit_count = [&](const Json& cfg) {
    ScriptedModel model;
    run(model, cfg);
    return files::read_json(out / "translation-plan.json", json::Bom::Forbidden)["units"].size();
  };
  // The 1,507 characters fit into one unit under the default limit. Naming the text model in the
  // next line lowers the limit, and a limit of 900, accepted here as a string, also gives two
  // units.
  EXPECT_EQ(unit_count(kOnline), 1u);
  EXPECT_EQ(unit_count(Json{{"provider", "online"}, {"text_model", "/m/Qwen3-0.6B"}}), 2u);
  EXPECT_EQ(unit_count(Json{{"provider", "online"}, {"translation_chunk_chars", "900"}}), 2u);
  // Zero, a negative number and a word that is not a number are all refused. The expected message
  // quotes the value through py::repr, so the string appears with its quotes.
  for (const Json& bad : {Json(0), Json(-3), Json("many")}) {
    // A fresh folder is needed because the shared one already holds a plan from the runs above,
    // which would make the check for a missing plan meaningless.
    TempDir other(false);
    ScriptedModel model;
    rovuqx::testing::expect_error<ValueError>(
        [&] {
          translate_document(source, other / "out", model, Json{{"translation_chunk_chars", bad}}, status, options);
        },
        "translation_chunk_chars 必须是正整数，当前为 " + py::repr(bad));
    EXPECT_FALSE(fs::exists(other / "out" / "translation-plan.json"));
  }
}

// Three set-ups on one folder: a refused source, a failure just before translation and a damaged
// state file. The earlier translation must survive the first two, and the last run must succeed.
TEST_F(RunTest, SetUpRefusalsLeaveTheLastTranslationInPlace) {
  write_file(out / "paper.zh.md", "earlier translation\n");
  // An unconfirmed formula delimiter stops the run before anything else is written.
  write_file(source, "We study $$x cost.\n");
  ScriptedModel model;
  rovuqx::testing::expect_error<ValueError>(
      [&] { run(model); },
      "英文稿存在尚未确认的公式定界符边界，已停止翻译以避免将正文误作公式跳过；请查看 source-structure-repairs.json");
  // The repairs file is the exception to writing nothing: the error message sends the reader to
  // it, so it has to exist after the refusal.
  EXPECT_EQ(files::read_json(out / "source-structure-repairs.json", json::Bom::Forbidden)["original_file"],
            source.string());
  EXPECT_FALSE(fs::exists(out / "translation-plan.json"));

  // A failure late in set-up (here the status callback) archives nothing either.
  write_file(source, "We study cost.\n");
  // The status with english_ready is the first one of a run, sent before any unit is translated,
  // so throwing here ends the run with no translation begun.
  on_status = [](const std::string&, const Json& extra) {
    if (extra.contains("english_ready")) throw RuntimeError("状态文件无法写入");
  };
  EXPECT_THROW(run(model), RuntimeError);
  EXPECT_EQ(read_file(out / "paper.zh.md"), "earlier translation\n");
  EXPECT_FALSE(fs::exists(out / "translation-previous"));
  EXPECT_FALSE(fs::exists(out / "translation-state.json"));

  // A damaged earlier state file does not block the folder.
  on_status = nullptr;
  write_file(out / "translation-state.json", "{not json");
  // Completing here also shows that the two failed runs gave up their hold on the output folder.
  EXPECT_EQ(run(model)["state"], "completed");
}

TEST_F(RunTest, ASecondRunOnTheSameFolderFailsAtOnce) {
  write_file(source, "We study cost.\n");
  // No run has created the folder yet, and the lock file needs it.
  fs::create_directories(out);
  // Takes the lock the run itself uses, which imitates a second translation at work in the same
  // folder.
  auto held = locks::ByteLock::try_acquire(out / ".translation-run.lock");
  ASSERT_TRUE(held);
  ScriptedModel model;
  rovuqx::testing::expect_error<RuntimeError>([&] { run(model); },
                                              "输出文件夹正被另一个翻译任务使用，请等待其结束后再试：" + out.string());
  // The refusal comes before any model work, so a clash costs no inference.
  EXPECT_TRUE(model.calls.empty());
  held->release();
  // The folder is usable again once the lock has been released.
  EXPECT_EQ(run(model)["state"], "completed");
}

TEST_F(RunTest, ACacheThatCannotBeWrittenCostsOnlyTheResume) {
  write_file(source, "We study cost.\n");
  const fs::path cache_root = dir / "cache";
  // Fails only the rename that puts a file in place under the cache root. The path test lets the
  // plan, state and translation files in the output folder through.
  files::testing::set_fault_hook([&](std::string_view step, const fs::path& target) {
    if (step == "rename" && target.string().starts_with(cache_root.string()))
      throw OSError("磁盘已满：" + target.string());
  });
  ScriptedModel model;
  const Json report = run(model);
  // The hook is not tied to this test's scope and refers to a local variable, so it has to be
  // removed before the test returns.
  files::testing::set_fault_hook(nullptr);
  EXPECT_EQ(report["state"], "completed");
  const Json attempt = state()["units"][0]["attempts"][0];
  // The attempt stays accepted and gains a cache_error member, so the lost cache file can be seen
  // in the state without counting as a failed translation.
  EXPECT_EQ(keys(attempt), (std::vector<std::string>{"attempt", "accepted", "cache_error"}));
  EXPECT_TRUE(attempt["accepted"].get<bool>());
  EXPECT_EQ(state()["units"][0]["state"], "accepted");
}

// The stray delimiter passes the check of its own unit and is noticed only when the document is
// assembled, first in the drafts and then in the final check, which refuses to publish.
TEST_F(RunTest, ARefusedDraftKeepsThePreviousOneAndIsNotReportedAsWritten) {
  // "First cost." comes back with a stray "$$" that pairs with the display formula further on.
  write_file(source, "# Title\n\nFirst cost.\n\nSecond cost.\n\n$$\nx\n$$\n");
  ScriptedModel model;
  model.rules.push_back({"First cost", [](const std::string& piece, int) { return fake_chinese(piece) + " $$"; }});
  model.on_call = [this](const std::string&) { clock.advance(std::chrono::seconds(13)); };  // every draft is due
  rovuqx::testing::expect_error<ValueError>([&] { run(model); }, "整篇译稿公式数量／内容不一致，未发布中文成稿");
  const Json s = state();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"], "整篇译稿公式数量／内容不一致，未发布中文成稿");
  // Two drafts were refused, after the second and the third translated unit. The first entry says
  // 2 accepted units: the title and "First cost."
  ASSERT_EQ(s["publication_errors"].size(), 2u);
  EXPECT_EQ(s["publication_errors"][0],
            (Json{{"accepted_units", 2}, {"error", "可读译稿原始组装公式不完整，原文及已有结果已保留"}}));
  // Each model call moves the clock by 13 seconds, past the 12-second wait, so false here means a
  // refused draft and not one that was merely postponed.
  std::vector<bool> drafts;
  for (const auto& [message, extra] : statuses)
    if (message.starts_with("已校验")) drafts.push_back(extra["draft_written"].get<bool>());
  EXPECT_EQ(drafts, (std::vector<bool>{true, false, false}));
  EXPECT_NE(std::find(messages().begin(), messages().end(), "译稿组装需复核，已保留上次可读结果；继续处理其余原文段"),
            messages().end());
  // The draft on disk is the last one that passed: after the title.
  EXPECT_NE(read_file(out / "paper.zh.md").find("<!-- ROVU_UNTRANSLATED_DRAFT -->\n\nFirst cost."), std::string::npos);
}

// The display formula and the sentence below it have no blank line between them and are translated
// together. The reply changes the delimiters and the line breaks but not the formula, and the
// whole-document check must compare the formula alone.
TEST_F(RunTest, ADisplayFormulaAcceptedWithOtherDelimitersIsPublished) {
  write_file(source, "We see energy.\n\n$$\nE = mc^2\n$$\nIt is conserved.\n\nWe conclude.\n");
  ScriptedModel model;
  model.rules.push_back(
      {"conserved", [](const std::string&, int) { return std::string("\\[E = mc^2\\]\n中文 中文。"); }});
  model.on_call = [this](const std::string&) { clock.advance(std::chrono::seconds(13)); };  // every draft is due
  EXPECT_EQ(run(model)["state"], "completed");
  // The member is absent when no draft was refused, so this covers the drafts as well as the final
  // file.
  EXPECT_FALSE(state().contains("publication_errors"));
  EXPECT_NE(read_file(out / "paper.zh.md").find("\\[E = mc^2\\]"), std::string::npos);
}

TEST_F(RunTest, EditingTheSourceDuringTheRunBlocksPublication) {
  write_file(source, "# Title\n\nWe study cost.\n\nWe conclude.\n");
  ScriptedModel model;
  // The rule edits the source while the last unit is being translated. All units are finished by
  // then, so only a comparison made before publishing can notice the change.
  model.rules.push_back({"We conclude", [this](const std::string& piece, int) {
                           write_file(source, "# Title\n\nWe study cost.\n\nWe conclude differently.\n");
                           return fake_chinese(piece);
                         }});
  rovuqx::testing::expect_error<ValueError>([&] { run(model); },
                                            "英文 Markdown 在翻译期间发生变化，未发布可能过期的译稿；请重新开始翻译");
  EXPECT_EQ(state()["state"], "failed");
  EXPECT_NE(read_file(out / "paper.zh.md").find("ROVU_UNTRANSLATED_DRAFT"), std::string::npos);  // still the draft
}

// The scripted failure leaves one unit untranslated after the normal loop. The review callback
// supplies it, and the result must reach the report, the state, the statuses and the cache.
TEST_F(RunTest, FinalReviewResultsMergeIntoTheStateAndTheCache) {
  write_file(source, testing::fixture_paper());
  units = plan(testing::fixture_paper());
  const Unit& failing = unit_with("always fails");
  ScriptedModel model;
  model.rules.push_back(
      {"always fails", [](const std::string&, int) -> std::string { throw ValueError("模型拒绝了这一段"); }});
  // Stands in for the review: it receives the whole plan, preserved units included, the
  // translations so far and the remaining failures, and hands back the merged outcome.
  options.review_units = [&](const std::vector<Unit>& all, const Translations& translations, const Json& failures,
                             Model&, const Json&, const progress::Status&) {
    EXPECT_EQ(all.size(), units.size());
    EXPECT_EQ(failures.size(), 1u);
    // Starts from a copy of the translations already accepted, so the review adds one entry
    // without losing the others.
    ReviewOutcome outcome{translations, Json::array(), Json::object()};
    outcome.translations[failing.index] = fake_chinese(failing.source);
    outcome.summary =
        Json{{"candidates", 1},
             {"accepted", 1},
             {"regressed", 0},
             {"accepted_indices", {failing.index}},
             {"records", {Json{{"index", failing.index}, {"state", "accepted-final"}, {"route", "fake"}}}}};
    return outcome;
  };
  const Json cfg{{"provider", "online"}, {"final_review_enabled", true}};
  const Json report = run(model, cfg);
  EXPECT_EQ(report["state"], "completed");
  // The counts are taken after the merge, so the rescued unit is included.
  EXPECT_EQ(report["translated_units"], report["total_units"]);
  const Json s = state();
  EXPECT_EQ(s["final_review"]["accepted_indices"], Json::array({failing.index}));
  EXPECT_EQ(s["units"][failing.index]["state"], "accepted-final");
  // The review record is copied into the unit without its index, which the unit record already
  // has.
  EXPECT_EQ(s["units"][failing.index]["final_review"], (Json{{"state", "accepted-final"}, {"route", "fake"}}));
  EXPECT_EQ(messages().back(), "末轮复核完成：新补译 1 段，仍有 0 段待复核");
  const std::string digest = hash::sha256_hex(failing.source);
  const fs::path cached = dir / "cache" / s["run_key"].get<std::string>() /
                          (std::to_string(failing.index) + "-" + digest.substr(0, 16) + ".json");
  // The reviewed text is stored under the same file name as an ordinary accepted unit, so a later
  // run with this key can take it from the cache.
  EXPECT_EQ(files::read_json(cached, json::Bom::Forbidden)["translation"], fake_chinese(failing.source));
}

// One event exists before the run and one is added during the second paragraph. The total covers
// both, while an attempt lists only the events that arose during it.
TEST_F(RunTest, FormulaRestorationEventsAreSummedAndKeptPerAttempt) {
  write_file(source, "We study cost.\n\nWe study demand.\n");
  ScriptedModel model;
  model.events = Json::array({Json{{"mode", "formula-visible-post-restore"}, {"formulas_checked", 2}}});
  model.rules.push_back({"demand", [&](const std::string& piece, int) {
                           model.events.push_back(Json{{"formulas_checked", 3}, {"changed_formulas_restored", 1}});
                           return fake_chinese(piece);
                         }});
  run(model);
  const Json s = state();
  // The counters are added over both events: 2 + 3 = 5 formulas checked and 0 + 1 = 1 restored. A
  // counter missing from an event counts as zero.
  EXPECT_EQ(s["formula_restoration"], (Json{{"scope", "all-inference-attempts"},
                                            {"mode", "formula-visible-post-restore"},
                                            {"events", 2},
                                            {"visible_formula_attempts", 0},
                                            {"formulas_checked", 5},
                                            {"changed_formulas_restored", 1},
                                            {"formula_alignment_fallbacks", 0}}));
  EXPECT_FALSE(s["units"][0]["attempts"][0].contains("formula_restoration"));
  // The second paragraph is unit 2 because the blank line between the paragraphs is a unit of its
  // own.
  EXPECT_EQ(s["units"][2]["attempts"][0]["formula_restoration"],
            Json::array({Json{{"formulas_checked", 3}, {"changed_formulas_restored", 1}}}));
}

TEST_F(RunTest, ADocumentWithoutTranslatableUnitsCompletes) {
  write_file(source, "$$\nx = 1\n$$\n\n```\ncode\n```\n");
  ScriptedModel model;
  const Json report = run(model);
  EXPECT_EQ(report["state"], "completed");
  EXPECT_EQ(report["total_units"], 0);
  // With no translatable units the coverage is defined as zero instead of being a division by
  // zero, and the run still counts as completed.
  EXPECT_EQ(report["coverage"], 0.0);
  EXPECT_EQ(read_file(out / "paper.zh.md"), "$$\nx = 1\n$$\n\n```\ncode\n```\n");
}

// A second thread keeps reading the output while a draft is written after each unit. Whatever it
// reads must be one complete version, which requires replacing files in one step instead of
// writing over them.
TEST_F(RunTest, AReaderNeverSeesAPartialFile) {
  std::string paper;
  for (int i = 0; i < 20; ++i)
    paper += "## Part " + std::to_string(i) + "\n\nWe study the cost of demand in case " + std::to_string(i) + ".\n\n";
  paper += "We conclude.\n";
  write_file(source, paper);
  // The last sentence stays English in each draft and is Chinese in the final file, so the end of
  // the text shows whether a read was complete.
  const std::string last = fake_chinese("We conclude.");
  ScriptedModel model;
  model.on_call = [this](const std::string&) { clock.advance(std::chrono::seconds(13)); };  // a draft after every unit
  // Both values are shared between the two threads and are therefore atomic.
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      // Read as the page's server reads, sharing the file with the writer's rename over it (a
      // Windows reader that does not share it stalls the rename).
      if (fs::exists(out / "paper.zh.md", ec)) {
        const std::string text = files::read_bytes(out / "paper.zh.md");
        // A complete draft ends with the English sentence and the final file with its translation;
        // a cut-off file would end with neither.
        EXPECT_TRUE(text.ends_with("\n\nWe conclude.\n") || text.ends_with(last + "\n")) << text.size();
        ++reads;
      }
      if (fs::exists(out / "translation-state.json", ec)) {
        // Parsing fails on a truncated file, and at() throws when run_key is missing, so an
        // incomplete state is caught either way.
        EXPECT_NO_THROW(json::parse(files::read_bytes(out / "translation-state.json")).at("run_key"));
      }
    }
  });
  run(model);
  // Has to be set before join(), because the reader loops until it sees the flag.
  done = true;
  reader.join();
  // Without at least one read the checks inside the thread would have passed without testing
  // anything.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace rovuqx::paper_translation
