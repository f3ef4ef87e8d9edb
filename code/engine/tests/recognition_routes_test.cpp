// Which back end each model-step caller runs under a frozen task configuration. The task is
// frozen from saved preferences with a local and an online model configured at once: the step a
// case looks at takes one route form and every other step the other, so that a caller that fell
// through to another step's route, or to the local model, shows. The local folders lose their
// config.json after freezing: a local route then fails naming the folder it went to.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/testing/model_tree.h"
#include "base/testing/testing.h"
#include "code/engine_models/engine_models.h"
#include "code/equation_recheck/equation_recheck.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/outside/hybrid/hybrid.h"
#include "code/remote_models/tests/fake_provider.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::engine {
namespace {

namespace fs = std::filesystem;
using remote_models::testing::FakeProvider;

constexpr const char* kOcrModel = "qwen-vl-ocr-latest";
constexpr const char* kChatModel = "deepseek-chat";

// The image part of an online request, decoded; "" for a text request.
std::string request_image(const Json& request) {
  const Json& content = request["messages"].back()["content"];
  if (!content.is_array()) return "";
  const std::string url = content[0]["image_url"]["url"];
  return base64::decode(url.substr(url.find(',') + 1));
}
std::string request_prompt(const Json& request) {
  const Json& content = request["messages"].back()["content"];
  return content.is_array() ? content[1]["text"].get<std::string>() : content.get<std::string>();
}

class RecognitionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(models_);
    files::atomic_json(root_ / "settings.json", Json{{"model_root", models_.string()},
                                                     {"document_model", paddle().string()},
                                                     {"vision_model", vision().string()}});
    provider_.chat({[](const httplib::Request& req, httplib::Response& res) {
      // A crop is answered with a formula, a text with a translation.
      const bool image = req.body.find("image_url") != std::string::npos;
      res.set_content(json::dumps(remote_models::testing::reply(image ? "x = y" : "该方法效果很好。")),
                      "application/json");
    }});
    ocr_profile_ = remote_models::save_profile(Json{{"create", true},
                                                    {"base_url", provider_.base()},
                                                    {"api_key", "sk-ocr"},
                                                    {"model", kOcrModel},
                                                    {"name", "识别服务"}})["id"];
    chat_profile_ = remote_models::save_profile(Json{{"create", true},
                                                     {"base_url", provider_.base()},
                                                     {"api_key", "sk-chat"},
                                                     {"model", kChatModel},
                                                     {"name", "对话服务"}})["id"];
    pdf::Builder builder;
    builder.font("F1", "Helvetica").page(200, 100, "BT /F1 12 Tf 20 60 Td (x = y) Tj ET");
    builder.save(root_ / "page.pdf");
    document_ = pdf::Document::open(root_ / "page.pdf");
    fs::create_directories(out());
    document_->page(0).save_png(out() / "formula-p001-000.png", 2.0);
    document_->page(0).save_png(out() / "page-001.png", 1.65);
  }

  fs::path paddle() const { return models_ / "PaddleOCR-VL-1.6"; }
  fs::path vision() const { return models_ / "Qwen3-VL-2B-Instruct"; }
  fs::path text_model() const { return models_ / "Qwen3-1.7B"; }
  fs::path out() const { return root_ / "out"; }

  // The task frozen with `stage` on `form` ("local" or "online") and every other step on the other
  // form; the local folders cannot be loaded afterwards.
  Json frozen(const std::string& stage, const std::string& form) {
    model_tree::text_model(text_model());
    model_tree::vision_model(paddle(), "PaddleOCRVLForConditionalGeneration", 2000, "preprocessor_config.json");
    model_tree::vision_model(vision(), "Qwen3VLForConditionalGeneration", 2000, "processor_config.json");
    Json stages = Json::object();
    for (const auto& [id, info] : flow_preferences::STAGES().items()) {
      const bool text = flow_preferences::is_text_stage(id);
      const std::string mode = id == stage ? form : (form == "local" ? "online" : "local");
      if (mode == "local") {
        stages[id] = {{"mode", "local"}, {"model_path", (text ? text_model() : paddle()).string()}};
      } else {
        stages[id] = {{"mode", "online"},
                      {"profile_id", text ? chat_profile_ : ocr_profile_},
                      {"online_model", text ? kChatModel : kOcrModel}};
      }
    }
    flow_preferences::save(Json{{"stages", stages}});
    Json cfg = flow_preferences::freeze().cfg;
    for (const fs::path& folder : {text_model(), paddle(), vision()}) fs::remove(folder / "config.json");
    // Each case asks anew: no reading of an earlier case is taken from the caches.
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(root_ / "work" / "cache"));
    return cfg;
  }


 public:
  // What one caller produced: its text, its issues and records, or the error it raised.
  std::string hybrid_page(Models& models) {
    Json records = Json::array();
    auto [markdown, issues] =
        hybrid::render_hybrid(document_->page(0), out(), 1, models, records, nullptr,
                              "Intro.\n\n> ![待识别数学区块，第 1 页](formula-p001-000.png)\n\nEnd.", document_->page(0));
    return markdown + "\n" + issues.dump();
  }
  std::string region_page(Models& models) {
    const std::string markdown = models.recognize(out() / "page-001.png");
    return markdown + "\n" + models.recognition_issues().dump();
  }
  std::string formula_review(Models& models) {
    Json records = Json::array();
    const Json regions = Json::array({{{"latex", "x = y"}, {"bbox", {0.05, 0.1, 0.6, 0.8}}, {"number", ""}}});
    auto [markdown, issues] =
        equation_recheck::verify(document_->page(0), "$$\nx = y\n$$", regions, models, out(), 1, records, nullptr);
    return markdown + "\n" + issues.dump() + "\n" + records.dump();
  }
  static std::string translated(Models& models, int retry) {
    try {
      return models.translate("The method works well.", retry);
    } catch (const Error& error) {
      return error.what();
    }
  }

 protected:
  rovuqx::testing::DataRoot root_;
  fs::path models_ = root_ / "models";
  FakeProvider provider_;
  std::string ocr_profile_, chat_profile_;
  std::optional<pdf::Document> document_;
};

struct Caller {
  const char* name;
  const char* stage;
  std::function<std::string(RecognitionRoutes&, Models&)> run;
};

// The callers of the model steps, each with the step it runs under.
const std::vector<Caller>& callers() {
  static const std::vector<Caller> all = {
      {"hybrid rendering (formula re-recognition)", "formula_recognition",
       [](RecognitionRoutes& t, Models& m) { return t.hybrid_page(m); }},
      {"region recognition", "document_ocr", [](RecognitionRoutes& t, Models& m) { return t.region_page(m); }},
      {"formula review", "formula_review", [](RecognitionRoutes& t, Models& m) { return t.formula_review(m); }},
      {"translation", "translation", [](RecognitionRoutes&, Models& m) { return RecognitionRoutes::translated(m, 0); }},
      {"repair", "translation_repair", [](RecognitionRoutes&, Models& m) { return RecognitionRoutes::translated(m, 1); }},
  };
  return all;
}

TEST_F(RecognitionRoutes, EachCallerRunsTheBackEndItsStepChose) {
  // Route forms: local, online, and online as job files written before hold it.
  for (const Caller& caller : callers()) {
    const bool text = flow_preferences::is_text_stage(caller.stage);
    for (const std::string form : {"local", "online", "older online"}) {
      if (text && form == "older online") continue;
      SCOPED_TRACE(std::string(caller.name) + ", " + form);
      Json cfg = frozen(caller.stage, form == "local" ? "local" : "online");
      if (form == "older online") cfg["pipeline"]["stages"][caller.stage]["config"]["document_backend"] = "ocr-api";
      const std::size_t before = provider_.seen().size();
      std::vector<std::string> reports;
      Models models(cfg, [&](const std::string& phase, const std::string& message, const Json&) {
        reports.push_back(phase + " " + message);
      });
      const std::string outcome = caller.run(*this, models);
      const std::vector<server::testing::Seen> seen = provider_.seen();
      const std::vector<server::testing::Seen> asked(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());

      if (form == "local") {
        EXPECT_TRUE(asked.empty()) << "the online service was asked: " << outcome;
        const fs::path folder = text ? text_model() : caller.stage == std::string("document_ocr") ? vision() : paddle();
        EXPECT_NE(outcome.find("本地模型目录无效：" + folder.string()), std::string::npos) << outcome;
      } else {
        ASSERT_FALSE(asked.empty()) << outcome;
        for (const auto& request : asked) EXPECT_EQ(request.json()["model"], text ? kChatModel : kOcrModel);
        if (!text) {
          ASSERT_EQ(asked.size(), 1u);
          const Json request = asked[0].json();
          const std::string crop = caller.stage == std::string("document_ocr") ? "page-001-region-01.png"
                                   : caller.stage == std::string("formula_review") ? "verified-math-p001-000.png"
                                                                                   : "formula-p001-000.png";
          EXPECT_EQ(request_image(request), files::read_bytes(out() / crop));
          if (caller.stage == std::string("document_ocr")) {
            EXPECT_TRUE(request_prompt(request).starts_with("OCR this academic paper region")) << request_prompt(request);
          } else {
            EXPECT_EQ(request_prompt(request), "Formula Recognition:");
          }
          EXPECT_NE(std::find(reports.begin(), reports.end(), std::string("recognize 在线识别当前区域 · ") + kOcrModel),
                    reports.end());
        }
      }
      // The records name the model that did the work.
      if (caller.stage == std::string("formula_review")) {
        const std::string named = form == "local" ? "PaddleOCR-VL-1.6" : kOcrModel;
        EXPECT_NE(outcome.find("\"review_model\":\"" + named + "\""), std::string::npos) << outcome;
      }
      if (caller.stage == std::string("formula_recognition")) {
        if (form == "local") {
          EXPECT_NE(outcome.find("\"review_model\":\"PaddleOCR-VL-1.6\""), std::string::npos) << outcome;
        } else {
          EXPECT_TRUE(outcome.starts_with("Intro.\n\n$$\nx = y\n$$\n\nEnd.\n[]")) << outcome;
        }
      }
    }
  }
}

// Every step of the catalogue has a model call that runs under it.
TEST_F(RecognitionRoutes, EveryStageOfTheCatalogueHasACall) {
  Json cfg = frozen("translation", "online");
  std::map<std::string, std::set<std::string>> stages;
  std::string current;
  Models models(cfg, nullptr);
  models.replace_generate([&](const Json&, const GenerateOptions& options) {
    stages[current].insert(options.stage.value_or(models.active_stage().value_or("")));
    return Generation{options.kind == "text" ? "该方法效果很好。" : "x = y", std::nullopt};
  });
  std::set<std::string> covered;
  for (const Caller& caller : callers()) {
    current = caller.name;
    caller.run(*this, models);
    EXPECT_EQ(stages[current].count(caller.stage), 1u) << caller.name;
    covered.insert(stages[current].begin(), stages[current].end());
  }
  for (const auto& [id, info] : flow_preferences::STAGES().items()) EXPECT_EQ(covered.count(id), 1u) << id;
}

// A task frozen before the formula re-recognition step had a call may lack its route: the calls
// then run on the text and table step's route.
TEST_F(RecognitionRoutes, AnOlderTaskWithoutTheFormulaStepUsesTheRegionStep) {
  Json cfg = frozen("document_ocr", "online");
  cfg["pipeline"]["stages"].erase("formula_recognition");
  EXPECT_EQ(formula_recognition_stage(cfg), "document_ocr");
  EXPECT_EQ(formula_recognition_stage(Json::object()), "formula_recognition");
  Models models(cfg, nullptr);
  const std::string outcome = hybrid_page(models);
  EXPECT_TRUE(outcome.starts_with("Intro.\n\n$$\nx = y\n$$")) << outcome;
  EXPECT_EQ(provider_.seen().size(), 1u);
}

}  // namespace
}  // namespace rovuqx::engine
