// Translation runs through the job's own model object (engine_models' Models): the instruction
// route on a loopback provider, and the final review pass that the run calls itself.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/engine_models/engine_models.h"
#include "code/paper_translation/paper_translation.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::paper_translation {
namespace {

using rovuqx::testing::read_file;
using rovuqx::testing::write_file;

const progress::Status quiet = [](const std::string&, const std::string&, const Json&) {};

// The user message of a chat request: the text the model is asked to translate.
std::string asked_text(const Json& messages) { return messages.back()["content"].get<std::string>(); }

class OnlineRunTest : public remote_models::testing::Online {};

TEST_F(OnlineRunTest, ATitleCaseTitleIsAskedForOnceAndAccepted) {
  provider_.chat({[](const httplib::Request& req, httplib::Response& res) {
    const std::string text = asked_text(json::parse(req.body)["messages"]);
    const std::string reply =
        text == "Generative Adversarial Networks" ? "生成对抗网络" : "我们让两个网络相互对抗地训练。";
    res.set_content(json::dumps(remote_models::testing::reply(reply)), "application/json");
  }});
  const Json cfg = {{"provider", "online"},
                    {"online_model", "m1"},
                    {"api_snapshot", remote_models::snapshot_profile(profile_for()).id}};
  const fs::path source = root_ / "paper.en.md";
  write_file(source, "# Generative Adversarial Networks\n\nWe train two networks against each other.\n");
  engine::Models models(cfg, nullptr);
  const Json report = translate_document(source, root_ / "out", *model_of(models), cfg, quiet,
                                         {.cache_root = root_ / "cache", .review_units = {}, .clock = nullptr});

  EXPECT_EQ(report["state"], "completed");
  EXPECT_EQ(read_file(root_ / "out" / "paper.zh.md"), "# 生成对抗网络\n\n我们让两个网络相互对抗地训练。\n");
  std::vector<std::string> asked;
  for (const auto& seen : provider_.seen()) asked.push_back(asked_text(seen.json()["messages"]));
  EXPECT_EQ(asked,
            (std::vector<std::string>{"Generative Adversarial Networks", "We train two networks against each other."}))
      << "one call for the title, accepted on its first attempt";
}

// A Models whose generation answers from the text it is asked and the stage it runs under.
class ScriptedModels {
 public:
  explicit ScriptedModels(Json cfg) : models(std::move(cfg), nullptr) {
    models.replace_generate([this](const Json& messages, const engine::GenerateOptions& options) {
      const std::string stage = options.stage.value_or("");
      const std::string text = asked_text(messages);
      asked.emplace_back(stage, text);
      const auto& answers = stage == "rendition_finish" ? final_answers : answers_;
      const auto found = answers.find(text);
      return engine::Generation{found == answers.end() ? text : found->second, std::nullopt};
    });
  }
  engine::Models models;
  std::map<std::string, std::string> answers_;       // the unit loop's generations
  std::map<std::string, std::string> final_answers;  // the final review's
  std::vector<std::pair<std::string, std::string>> asked;
};

TEST(FinalReviewRun, RunsWhenTheConfigurationEnablesItAndNeverTakesAnAcceptedTextAway) {
  rovuqx::testing::DataRoot root;
  const fs::path source = root / "paper.en.md";
  write_file(source,
             "# Generative Adversarial Networks\n\nWe study the supply chain of the retailer.\n\n"
             "## Supply Chain Dynamics\n\nThe retailer orders stock early.\n");
  // An instruction model on the local route: the unit loop and the final review both generate
  // through the job's Models.
  const Json cfg = {{"text_model", (root / "models" / "Qwen3-8B").string()}, {"final_review_enabled", true}};
  ScriptedModels s(cfg);
  s.answers_ = {{"Generative Adversarial Networks", "生成对抗网络"},
                // left in English on every attempt: the unit fails the loop
                {"Supply Chain Dynamics", "Supply Chain Dynamics 综述"},
                {"The retailer orders stock early.", "零售商提前订货。"}};
  // The heading's accepted text still reads as English to the audit; its new text is refused.
  s.final_answers = {{"We study the supply chain of the retailer.", "我们研究零售商的供应链。"},
                     {"## Supply Chain Dynamics", "## Supply Chain Dynamics"}};
  const fs::path out = root / "out";
  const Json report = translate_document(source, out, *model_of(s.models), cfg, quiet,
                                         {.cache_root = root / "cache", .review_units = {}, .clock = nullptr});

  std::vector<std::string> reviewed;
  for (const auto& [stage, text] : s.asked)
    if (stage == "rendition_finish") reviewed.push_back(text);
  EXPECT_EQ(reviewed,
            (std::vector<std::string>{"We study the supply chain of the retailer.", "## Supply Chain Dynamics"}));
  EXPECT_EQ(report["state"], "completed");
  EXPECT_EQ(read_file(out / "paper.zh.md"),
            "# 生成对抗网络\n\n我们研究零售商的供应链。\n\n## Supply Chain Dynamics 综述\n\n零售商提前订货。\n");

  const Json state = files::read_json(out / "translation-state.json", json::Bom::Forbidden);
  const Json& summary = state["final_review"];
  EXPECT_EQ(summary["candidates"], 2);
  EXPECT_EQ(summary["accepted"], 1);
  EXPECT_EQ(summary["regressed"], 0);
  EXPECT_EQ(summary["accepted_indices"], Json::array({2}));
  EXPECT_EQ(state["units"][2]["state"], "accepted-final");
  EXPECT_EQ(state["units"][4]["state"], "accepted") << "the refused new text leaves the accepted one in place";
  EXPECT_EQ(state["units"][4]["final_review"]["state"], "final-failed");
  EXPECT_EQ(state["failed_units"], Json::array());
}

}  // namespace
}  // namespace rovuqx::paper_translation
