/*
 * Checks the final review pass and its single-unit call against a model object that answers from a
 * script, so no real model runs. The script wrapper keeps the messages, stages and progress
 * reports it receives, and the tests compare these with the returned translations, failure records
 * and summary. Fixtures build up in layers: a route configuration, then a task with a template
 * snapshot, then a small paper with one good translation, one English one and one missing. Answers
 * are used up in call order, so each script must list them in the order in which the pass visits
 * its findings.
 */
#include "code/rendition_finish/rendition_finish.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "code/prompted_rendition/tests/fake_services.h"
#include "code/template_preferences/template_preferences.h"

namespace rovuqx::rendition_finish {
namespace {

using paper_translation::Unit;
using rovuqx::testing::expect_error;

// A Models whose generate answers from a script and records its messages and stage.
class Scripted {
 public:
  // Both callbacks capture this, so the object must stay where it was built for as long as its
  // models are used.
  explicit Scripted(Json cfg, std::vector<std::string> answers = {})
      : services(std::make_shared<prompted_rendition::testing::FakeServices>()),
        models(std::move(cfg),
               [this](const std::string& phase, const std::string& message, const Json&) {
                 reports.push_back(phase + " " + message);
               },
               {.services = services}),
        answers_(std::move(answers)) {
    models.replace_generate([this](const Json& messages, const engine::GenerateOptions& options) {
      asked.push_back(messages);
      stages.push_back(options.stage.value_or(""));
      // The current call has already been added, so the first call sees size 1 and reads answer 0.
      // A call beyond the script throws but still shows up in asked.
      if (asked.size() > answers_.size()) throw std::runtime_error("no scripted answer");
      return engine::Generation{answers_[asked.size() - 1], std::nullopt};
    });
  }
  // Declared before models, which is constructed from it; members are initialised in declaration
  // order.
  std::shared_ptr<prompted_rendition::testing::FakeServices> services;
  std::vector<std::string> reports;
  engine::Models models;
  std::vector<Json> asked;
  std::vector<std::string> stages;

 private:
  std::vector<std::string> answers_;
};

// The extra keys replace whole top-level entries of the route, so {"available", false} closes it
// and {"config", null} drops the configuration given first.
Json final_route(Json config, Json extra = Json::object()) {
  Json route = {{"available", true}, {"provider", "local"}, {"config", std::move(config)}};
  route.update(extra);
  return {{"pipeline", {{"stages", {{"rendition_finish", route}}}}}};
}

// Covers the default and the given reason, a block set in the task itself, the unsuitable backend
// named by the task or by the route, and two configurations that can run, one of them empty.
TEST(RouteError, SaysWhyTheFinalStageCannotRun) {
  struct Case {
    Json cfg;
    std::string expected;
  };
  const Case cases[] = {
      {final_route(Json::object(), {{"available", false}}), "末轮复核模型不可用"},
      {final_route(Json::object(), {{"available", false}, {"reason", "未配置在线模型"}}), "未配置在线模型"},
      {{{"final_review_unavailable", "缺少指令模型"}}, "缺少指令模型"},
      {{{"text_backend", "opus-mt"}}, "末轮复核与补译需要指令模型，不能使用 OPUS-MT 专用翻译模型"},
      {final_route({{"text_backend", "opus-mt"}}), "末轮复核与补译需要指令模型，不能使用 OPUS-MT 专用翻译模型"},
      {final_route({{"text_backend", "local"}}), ""},
      {Json::object(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(route_error(c.cfg), c.expected) << c.cfg;
}

class FinalUnitTest : public ::testing::Test {
 protected:
  // The argument selects how formulas reach the model: "context-source-slots" sends markers in
  // their place, "latex-direct" sends the source unchanged. The stored snapshot lets a test render
  // the expected prompt from the same templates.
  Json cfg(const std::string& math_input) {
    Json out = final_route({{"math_input", math_input}, {"text_model", "/models/Qwen3-0.6B"}});
    out["prompt_snapshot"] = template_preferences::snapshot();
    return out;
  }
  rovuqx::testing::TempDir root_;
};

// Follows one formula all the way: "$c$" goes out as a marker, comes back inside dollar signs and
// a code fence, and ends as a single "$c$".
TEST_F(FinalUnitTest, MarkerInputRestoresTheAtomsAndValidates) {
  const std::string source = "The cost $c$ is low.";
  Scripted s(cfg("context-source-slots"), {"```markdown\n成本 $ROVUKEEP000000END$ 很低。\n```"});
  const Json context = {{"section", "引言"}, {"failure_reason", "no_chinese 英文"}};
  // Compared after the call to show that the added template variables do not leak into the
  // caller's context.
  const Json before = context;
  const Json out = translate_final_unit(source, s.models.cfg(), nullptr, context, &s.models);
  EXPECT_EQ(out, (Json{{"translation", "成本 $c$ 很低。"},
                       {"raw_generation", "```markdown\n成本 $ROVUKEEP000000END$ 很低。\n```"},
                       {"model_called", true}}));
  EXPECT_EQ(context, before);
  EXPECT_EQ(s.stages, std::vector<std::string>{"rendition_finish"});
  EXPECT_EQ(s.asked[0][1], (Json{{"role", "user"}, {"content", "The cost ROVUKEEP000000END is low."}}));
  // Rebuilds the expected variables: the caller's context plus the three keys that the call adds
  // itself.
  Json rendered = context;
  rendered["current_source"] = source;
  rendered["current_piece"] = "The cost ROVUKEEP000000END is low.";
  rendered["glossary"] = Json::array();
  EXPECT_EQ(s.asked[0][0]["content"],
            template_preferences::render("translation_repair", rendered,
                                         json::get(s.models.cfg(), "prompt_snapshot"))["system"])
      << "the final stage renders the repair template of the task's snapshot";
  // Validation must see the restored formula, not the marker.
  EXPECT_EQ(s.services->validated, std::vector<std::string>{"成本 $c$ 很低。"});
}

// Stops the call at three points: while restoring, while validating, and before the model is
// asked. What the Attempt holds shows how far each call got.
TEST_F(FinalUnitTest, AFailureKeepsWhatTheCallMade) {
  // The reply lacks the marker for "$c$", so restore throws before it can overwrite the candidate.
  Scripted lost(cfg("context-source-slots"), {"成本很低。"});
  Attempt attempt;
  expect_error<ValueError>(
      [&] {
        translate_final_unit("The cost $c$ is low.", lost.models.cfg(), nullptr, nullptr, &lost.models, &attempt);
      },
      "翻译中的公式／图片占位符丢失或重复，已拒绝覆盖原文。");
  EXPECT_EQ(attempt.raw_generation, "成本很低。");
  EXPECT_EQ(attempt.candidate, "成本很低。") << "the candidate as it stood when restore refused it";

  // Nothing is saved for direct input, so restoring is skipped and the reply is first refused by
  // validation.
  Scripted direct(cfg("latex-direct"), {"the cost is low"});
  Attempt refused;
  expect_error<ValueError>(
      [&] {
        translate_final_unit("The cost $c$ is low.", direct.models.cfg(), nullptr, nullptr, &direct.models, &refused);
      },
      "模型返回空译文");
  EXPECT_EQ(direct.asked[0][1]["content"], "The cost $c$ is low.") << "the direct input sends the source as it is";
  EXPECT_EQ(refused.candidate, "the cost is low");

  Scripted closed(final_route(Json::object(), {{"available", false}}));
  expect_error<ValueError>([&] { translate_final_unit("x", closed.models.cfg(), nullptr, nullptr, &closed.models); },
                           "末轮复核模型不可用");
  // The route is checked before anything is sent, so the script receives no call.
  EXPECT_TRUE(closed.asked.empty());
}

// Derives the source span from the index: unit 3 covers 300 to 350, the same span as in the
// failure record of the fixture below.
Unit unit(std::int64_t index, std::string source, std::string kind = "prose", std::string section = "方法") {
  return {index, index * 100, index * 100 + 50, std::move(source), std::move(section), std::move(kind)};
}

class ReviewTest : public FinalUnitTest {
 protected:
  // Declared before the failure record, whose initialiser reads the source of unit 3. Unit 1 holds
  // only line breaks and is not picked for translation.
  const std::vector<Unit> units_ = {
      unit(0, "We study the supply chain of the retailer under demand."),
      unit(1, "\n\n", "gap"),
      unit(2, "The retailer orders stock before the demand is known to anyone."),
      unit(3, "Our method reduces the cost of the retailer in every case."),
  };
  const std::string english_ = "The retailer orders stock before the demand is known to anyone.";
  // Belongs to unit 3, since block 4 is index 3.
  Json failed_ = Json::array({{{"page", 0},
                               {"type", "translation-incomplete"},
                               {"detail", "模型返回空译文"},
                               {"block", 4},
                               {"source_start", 300},
                               {"source_end", 350},
                               {"source", units_[3].source},
                               {"attempts", Json::array()}}});
  // Unit 0 is done, unit 2 has its own English source as its translation, and unit 3 has none. The
  // audit therefore reports units 2 and 3, in that order.
  paper_translation::Translations translations_ = {{0, "我们研究零售商的供应链。"}, {2, english_}};
};

TEST_F(ReviewTest, NoFindingsLeaveEverythingAsItWas) {
  Scripted s(final_route(Json::object(), {{"config", nullptr}}));  // a route that fails when examined
  const auto outcome =
      review_units({units_[0]}, {{0, "我们研究零售商的供应链。"}}, Json::array(), &s.models, s.models.cfg(), nullptr);
  // The summary keeps its full set of keys when there is nothing to do, and has no "reason".
  EXPECT_EQ(outcome.summary, (Json{{"candidates", 0},
                                   {"accepted", 0},
                                   {"regressed", 0},
                                   {"accepted_indices", Json::array()},
                                   {"unavailable", false},
                                   {"records", Json::array()}}));
  EXPECT_EQ(outcome.failures, Json::array());
}

TEST_F(ReviewTest, AnUnavailableStageNotesTheReasonOnceAndTakesNothingAway) {
  Scripted s(final_route(Json::object(), {{"available", false}, {"reason", "未配置末轮模型"}}));
  auto outcome = review_units(units_, translations_, failed_, &s.models, s.models.cfg(), nullptr);
  // Feeds the first result back in; without the trimming of the old note, the detail would end
  // with the same note twice.
  outcome = review_units(units_, outcome.translations, outcome.failures, &s.models, s.models.cfg(), nullptr);
  EXPECT_TRUE(s.asked.empty());
  EXPECT_EQ(outcome.summary["unavailable"], true);
  EXPECT_EQ(outcome.summary["reason"], "未配置末轮模型");
  EXPECT_EQ(outcome.summary["regressed"], 0);
  ASSERT_EQ(outcome.summary["records"].size(), 2u);
  for (const Json& record : outcome.summary["records"]) {
    EXPECT_EQ(record["state"], "final-unavailable");
    EXPECT_EQ(record["message"], "未配置末轮模型");
  }
  EXPECT_EQ(outcome.translations.at(2), english_) << "the accepted translation is kept";
  ASSERT_EQ(outcome.failures.size(), 1u) << "only the failed unit has a record";
  EXPECT_EQ(outcome.failures[0]["detail"], "模型返回空译文；末轮复核不可用：未配置末轮模型");
  EXPECT_EQ(outcome.failures[0]["final_review"], (Json{{"state", "unavailable"}, {"detail", "未配置末轮模型"}}));
}

// Runs both outcomes in one pass, then a second pass in which nothing is accepted.
TEST_F(ReviewTest, AcceptedTextsReplaceAndRefusedOnesChangeNothing) {
  Json cfg_ = cfg("latex-direct");
  // Unit 2 (English accepted text) is re-translated well; unit 3 (failed) gets a text that still
  // holds a copied English sentence, which the audit refuses.
  Scripted s(cfg_, {"零售商在任何人知道需求之前订货。",
                    "我们的方法 reduces the cost of the retailer in every case 降低成本。"});
  // Passes the script's own status callback, so the progress messages land in reports.
  const auto outcome = review_units(units_, translations_, failed_, &s.models, cfg_, s.models.status());
  EXPECT_EQ(outcome.translations.at(2), "零售商在任何人知道需求之前订货。");
  EXPECT_EQ(outcome.summary["accepted"], 0) << "unit 2 had no failure record";
  EXPECT_EQ(outcome.summary["accepted_indices"], Json::array({2}));
  EXPECT_EQ(outcome.summary["records"][1]["state"], "final-failed");
  EXPECT_EQ(outcome.summary["records"][1]["message"], "末轮复核后仍检测到未翻译英文");
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0]["final_review"],
            (Json{{"state", "failed"}, {"detail", "末轮复核后仍检测到未翻译英文"}}));
  // One report per model call; the section name comes from the unit's default section.
  EXPECT_EQ(s.reports, (std::vector<std::string>{"translate 末轮复核与补译：方法", "translate 末轮复核与补译：方法"}));

  // The second finding's context holds the first one's new translation as the previous translation.
  EXPECT_NE(s.asked[1][0]["content"].get<std::string>().find("零售商在任何人知道需求之前订货。"), std::string::npos);

  // One answer for two findings: unit 2 gets a refused English text, and the call for unit 3 runs
  // out of script and throws. The pass turns both into unit failures instead of stopping.
  Scripted refusing(cfg_, {"the retailer orders stock"});
  const auto kept = review_units(units_, {{0, "我们研究零售商的供应链。"}, {2, english_}}, Json::array(),
                                 &refusing.models, cfg_, nullptr);
  EXPECT_EQ(kept.translations.at(2), english_) << "a refused re-translation keeps the accepted text";
  EXPECT_EQ(kept.summary["regressed"], 0);
}

TEST_F(ReviewTest, ASuccessfulRetranslationClearsTheFailureAndTheListStaysOrdered) {
  Json cfg_ = cfg("latex-direct");
  // Given in reverse block order, so that the order of the result is the work of the pass.
  Json failures = Json::array({{{"block", 4}, {"detail", "x"}, {"source", units_[3].source}},
                               {{"block", 1}, {"detail", "y"}, {"source", units_[0].source}}});
  Scripted s(cfg_, {"我们研究零售商在需求下的供应链。", "零售商在任何人知道需求之前订货。",
                    "我们的方法在每种情况下都降低了零售商的成本。"});
  const auto outcome = review_units(units_, {{2, english_}}, failures, &s.models, cfg_, nullptr);
  // Units 0, 2 and 3 are all accepted, but only 0 and 3 had failure records, so the count is 2
  // while three indices are listed.
  EXPECT_EQ(outcome.summary["accepted"], 2);
  EXPECT_EQ(outcome.summary["accepted_indices"], Json::array({0, 2, 3}));
  EXPECT_EQ(outcome.failures, Json::array());

  // Unit 2 already has a Chinese text here, so the two English answers go to units 0 and 3 and
  // both records stay.
  Scripted english(cfg_, {"We study the supply chain of the retailer under demand.", "the method reduces the cost"});
  const auto still = review_units(units_, {{2, "零售商提前订货。"}}, failures, &english.models, cfg_, nullptr);
  ASSERT_EQ(still.failures.size(), 2u);
  EXPECT_EQ(still.failures[0]["block"], 1) << "ordered by block";
  EXPECT_EQ(still.failures[1]["block"], 4);
  EXPECT_EQ(still.failures[0]["final_review"]["state"], "failed");

  expect_error<ValueError>(
      [&] {
        // The empty translations matter: with no findings the pass would return before it reads
        // the failure records, and the missing block would go unnoticed.
        review_units(units_, {}, Json::array({{{"detail", "x"}}}), &s.models, cfg_, nullptr);
      },
      "译文失败记录缺少有效的 block：{\"detail\": \"x\"}");
}

}  // namespace
}  // namespace rovuqx::rendition_finish
