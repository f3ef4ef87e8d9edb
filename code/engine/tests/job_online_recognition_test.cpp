// Conversions whose recognition steps run on a scripted online recognition service on 127.0.0.1,
// with no local model installed: each math block is asked for, the answers are checked and placed
// or reported, the service's failures become review entries, and the task's credential snapshot
// is gone at the end. Region OCR without a model to serve it is refused before the first page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/model_tree.h"
#include "code/engine/tests/job_fixtures.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::engine {
namespace {

using namespace std::chrono_literals;
using remote_models::testing::FakeProvider;
using remote_models::testing::answer;
using remote_models::testing::reply;
using testing::JobFolder;
using testing::Layout;

constexpr const char* kOcrModel = "qwen-vl-ocr-latest";

// A data root whose settings name model folders that hold nothing, a saved profile of the
// scripted service, and the recognition steps saved as `modes` say ("online", or "local" on the
// document model folder local(), which is then made).
class OnlineTask {
 public:
  explicit OnlineTask(const Json& modes = Json::object()) {
    fs::create_directories(models());
    write_settings();
    for (const auto& [stage, mode] : modes.items()) {
      if (mode == "local" && !fs::exists(local())) {
        model_tree::vision_model(local(), "PaddleOCRVLForConditionalGeneration", 2000, "preprocessor_config.json");
      }
    }
    profile = remote_models::save_profile(Json{{"create", true},
                                               {"base_url", provider.base()},
                                               {"api_key", "sk-ocr"},
                                               {"model", kOcrModel},
                                               {"name", "识别服务"}})["id"];
    Json stages = Json::object();
    for (const char* stage : {"document_ocr", "formula_recognition", "formula_review"}) {
      if (json::get(modes, stage) == "local") {
        stages[stage] = {{"mode", "local"}, {"model_path", local().string()}};
      } else {
        stages[stage] = {{"mode", "online"}, {"profile_id", profile}, {"online_model", kOcrModel}};
      }
    }
    flow_preferences::save(Json{{"stages", stages}});
  }

  // settings.json: model folders that hold nothing, with `extra` laid over them.
  void write_settings(const Json& extra = Json::object()) const {
    Json settings = {{"model_root", models().string()},
                     {"document_model", (models() / "PaddleOCR-VL-1.6").string()},
                     {"vision_model", (models() / "Qwen3-VL-2B-Instruct").string()}};
    for (const auto& [key, value] : extra.items()) settings[key] = value;
    files::atomic_json(f.root() / "settings.json", settings);
  }
  fs::path models() const { return f.root() / "models"; }
  fs::path local() const { return models() / "Local-OCR"; }
  // The task as the server enqueues a conversion with visual recognition and no translation.
  Json task(const std::string& recognizer) const {
    Json cfg = flow_preferences::freeze(nullptr, {.translate = false, .document = true}).cfg;
    cfg["recognizer"] = recognizer;
    return cfg;
  }
  void run(const Json& cfg, int pages, const JobOptions& options) {
    run_job(f.write_job({{"vision", true}, {"end", pages}, {"config", cfg}}), options);
  }
  std::size_t snapshots() const {
    const fs::path jobs = f.root() / ".private" / "api-jobs";
    if (!fs::exists(jobs)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(jobs), fs::directory_iterator()));
  }
  // The crop of the math block native extraction left for review on page n.
  std::string crop(int n) const {
    const Json records = f.read("blocks.json");
    for (const Json& record : records) {
      if (record["kind"] == "math-review" && record["page"] == n) return record["image"];
    }
    ADD_FAILURE() << "no math block on page " << n;
    return "";
  }
  Json issues(const std::string& type) const {
    Json out = Json::array();
    const Json status = f.status();
    for (const Json& issue : status["issues"]) {
      if (issue["type"] == type) out.push_back(issue);
    }
    return out;
  }

  JobFolder f;
  FakeProvider provider;
  std::string profile;
};

std::string image_of(const server::testing::Seen& seen) {
  const std::string url = seen.json()["messages"][0]["content"][0]["image_url"]["url"];
  return base64::decode(url.substr(url.find(',') + 1));
}

TEST(OnlineRecognition, AConversionWithoutLocalModelsAsksTheServiceForEachMathBlock) {
  OnlineTask t;
  t.f.paper(Layout::OneColumn, 3);
  // Page 1's answer is sound; page 2's is no sound LaTeX; page 3's passes the structure check and
  // fails MathJax.
  t.provider.chat({answer(reply("f(x) = a x + b")), answer(reply("\\frac{a}{b")), answer(reply("\\nomacro x"))});
  const Json cfg = t.task("hybrid");
  ASSERT_EQ(t.snapshots(), 1u);
  t.run(cfg, 3, t.f.options());

  const std::vector<server::testing::Seen> seen = t.provider.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const Json request = seen[n - 1].json();
    EXPECT_EQ(request["model"], kOcrModel);
    EXPECT_EQ(request["messages"][0]["content"][1]["text"], "Formula Recognition:");
    EXPECT_EQ(image_of(seen[n - 1]), files::read_bytes(t.f.out() / t.crop(n)));
  }
  const std::string english = t.f.text("paper.en.md");
  EXPECT_NE(english.find("$$\nf(x) = a x + b\n$$"), std::string::npos) << english;
  EXPECT_EQ(english.find("\\frac{a}{b"), std::string::npos) << english;
  EXPECT_EQ(english.find("\\nomacro"), std::string::npos) << english;

  const Json rejected = t.issues("recognition-region-fallback");
  ASSERT_EQ(rejected.size(), 1u) << rejected.dump();
  EXPECT_EQ(rejected[0]["page"], 2);
  EXPECT_EQ(rejected[0]["review_model"], kOcrModel);
  EXPECT_NE(rejected[0]["detail"].get<std::string>().find("未通过结构检查"), std::string::npos) << rejected.dump();
  const Json blocked = t.issues("math-syntax-blocked");
  ASSERT_EQ(blocked.size(), 1u) << t.f.status()["issues"].dump();
  EXPECT_EQ(blocked[0]["page"], 3);
  EXPECT_EQ(t.f.status()["issues"].dump().find("本地模型目录无效"), std::string::npos);
  EXPECT_NE(t.f.status()["state"], "failed");
  EXPECT_EQ(t.snapshots(), 0u) << "the task's credential snapshot is released";
}

// A page that MinerU parsed has its display formulas read again online: the crop goes to the
// service and the review entry names the online model.
TEST(OnlineRecognition, MineruPagesHaveTheirFormulasReviewedOnline) {
  OnlineTask t;
  t.f.paper(Layout::OneColumn, 1);
  const Json page = {{"number", 1},
                     {"markdown", "The method reads each page.\n\n$$\nf(x) = a x + b\n$$\n"},
                     {"formulas", {{{"latex", "f(x) = a x + b"}, {"bbox", {0.3, 0.2, 0.6, 0.26}}, {"number", ""}}}}};
  const testing::FakeMineru mineru(t.f, Json::array({{{"pages", {page}}}, {{"out", "MinerU pages saved 1\n"}}}));
  t.write_settings({{"mineru_python", (rovuqx::testing::binary_dir() / "parser_bridge_fake_child").string()}});
  t.provider.chat({answer(reply("f(x) = a x + c"))});
  t.run(t.task("auto"), 1, t.f.options());

  ASSERT_EQ(t.provider.seen().size(), 1u) << t.f.status()["issues"].dump();
  EXPECT_EQ(t.provider.seen()[0].json()["messages"][0]["content"][1]["text"], "Formula Recognition:");
  EXPECT_EQ(image_of(t.provider.seen()[0]), files::read_bytes(t.f.out() / "verified-math-p001-000.png"));
  const Json disagreement = t.issues("formula-disagreement");
  ASSERT_EQ(disagreement.size(), 1u) << t.f.status()["issues"].dump();
  EXPECT_EQ(disagreement[0]["review_model"], kOcrModel);
  EXPECT_EQ(disagreement[0]["review_latex"], "f(x) = a x + c");
  EXPECT_EQ(disagreement[0]["adopted"], "mineru");
  EXPECT_NE(t.f.text("paper.en.md").find("f(x) = a x + b"), std::string::npos);
  EXPECT_EQ(t.snapshots(), 0u);
}

// Each failure of the service leaves the block as native extraction gave it, with a review entry
// naming the online model; the conversion goes on.
TEST(OnlineRecognition, ServiceFailuresEndAsReviewEntries) {
  struct Case {
    const char* name;
    std::function<FakeProvider::Handler(FakeProvider&)> handler;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"an HTTP error", [](FakeProvider&) { return answer(Json{{"error", "busy"}}, 500); }, "API 请求失败（500"},
      {"a time-out",
       [](FakeProvider& provider) {
         return [&provider](const httplib::Request&, httplib::Response& res) {
           provider.hold();
           res.set_content(json::dumps(reply("f(x)")), "application/json");
         };
       },
       "等待超时（0.3 秒内没有收到数据）"},
      {"an empty answer", [](FakeProvider&) { return answer(reply("")); }, "在线模型未返回回答正文"},
      {"an answer over the output cap", [](FakeProvider&) { return answer(reply("f(x) = a", "length")); },
       "在线模型输出达到长度上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineTask t;
    t.f.paper(Layout::OneColumn, 1);
    t.provider.chat({c.handler(t.provider)});
    JobOptions options = t.f.options();
    options.models.online_timeout = 300ms;
    t.run(t.task("hybrid"), 1, options);
    t.provider.release();

    EXPECT_EQ(t.provider.seen().size(), 1u);
    EXPECT_NE(t.f.status()["state"], "failed") << t.f.status().dump();
    const Json fallback = t.issues("recognition-region-fallback");
    ASSERT_EQ(fallback.size(), 1u) << t.f.status()["issues"].dump();
    EXPECT_EQ(fallback[0]["review_model"], kOcrModel);
    EXPECT_EQ(fallback[0]["image"], t.crop(1));
    EXPECT_NE(fallback[0]["detail"].get<std::string>().find(c.detail), std::string::npos) << fallback.dump();
    EXPECT_NE(t.f.text("paper.en.md").find("![待识别数学区块，第 1 页](" + t.crop(1) + ")"), std::string::npos);
    EXPECT_EQ(t.snapshots(), 0u);
  }
}

// With a local document model and an online one configured, the step's choice is the one asked:
// the local folder cannot be loaded here, so a local read shows by naming it.
TEST(OnlineRecognition, TheModelStepsChooseBetweenTheLocalAndTheOnlineModel) {
  for (const char* chosen : {"online", "local"}) {
    SCOPED_TRACE(chosen);
    // The other recognition steps take the other model.
    const std::string other = chosen == std::string("online") ? "local" : "online";
    OnlineTask t(Json{{"document_ocr", other}, {"formula_recognition", chosen}, {"formula_review", other}});
    t.f.paper(Layout::OneColumn, 1);
    t.provider.chat({answer(reply("f(x) = a x + b"))});
    const Json cfg = t.task("hybrid");
    fs::remove(t.local() / "config.json");
    t.run(cfg, 1, t.f.options());

    const std::string english = t.f.text("paper.en.md");
    const Json fallback = t.issues("recognition-region-fallback");
    if (chosen == std::string("online")) {
      EXPECT_EQ(t.provider.seen().size(), 1u);
      EXPECT_NE(english.find("$$\nf(x) = a x + b\n$$"), std::string::npos) << english;
      EXPECT_TRUE(fallback.empty()) << fallback.dump();
    } else {
      EXPECT_TRUE(t.provider.seen().empty());
      ASSERT_EQ(fallback.size(), 1u) << t.f.status()["issues"].dump();
      EXPECT_EQ(fallback[0]["review_model"], "Local-OCR");
      EXPECT_NE(fallback[0]["detail"].get<std::string>().find("本地模型目录无效：" + t.local().string()),
                std::string::npos)
          << fallback.dump();
    }
    EXPECT_EQ(t.snapshots(), 0u);
  }
}

// Region OCR needs its step's online route or a Qwen3-VL folder; without either the conversion
// ends before its first page with the reason.
TEST(OnlineRecognition, RegionOcrIsRefusedAtTheStartWithoutAModelToServeIt) {
  OnlineTask t(Json{{"document_ocr", "local"}});
  t.f.paper(Layout::OneColumn, 1);
  const Json cfg = t.task("regions");
  EXPECT_EQ(cfg["vision_model"], (t.models() / "Qwen3-VL-2B-Instruct").string());
  EXPECT_THROW(t.run(cfg, 1, t.f.options()), ValueError);
  const Json status = t.f.status();
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["message"],
            "分区识别需要本地视觉识别模型（Qwen3-VL），视觉识别模型目录不可用：" +
                (t.models() / "Qwen3-VL-2B-Instruct").string() +
                "；请在模型文件夹中部署 Qwen3-VL，或在分步模型设置中为“文字与表格补识别”选择在线识别模型。");
  EXPECT_FALSE(fs::exists(t.f.out() / "paper.en.md"));
  EXPECT_TRUE(t.provider.seen().empty());
  EXPECT_EQ(t.snapshots(), 0u);
}

// On its online route region OCR needs no local model: each region goes to the service.
TEST(OnlineRecognition, RegionOcrOnItsOnlineRouteReadsEachRegionOnline) {
  OnlineTask t;
  t.f.paper(Layout::OneColumn, 1);
  t.provider.chat({answer(reply("The method reads each page.\n\n$$\nf(x) = a x + b\n$$"))});
  t.run(t.task("regions"), 1, t.f.options());
  EXPECT_EQ(t.f.status()["state"], "completed") << t.f.status().dump();
  const std::vector<server::testing::Seen> seen = t.provider.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& request : seen) {
    EXPECT_EQ(request.json()["model"], kOcrModel);
    const std::string prompt = request.json()["messages"][0]["content"][1]["text"];
    EXPECT_TRUE(prompt.starts_with("OCR this academic paper region")) << prompt;
  }
  EXPECT_EQ(image_of(seen[0]), files::read_bytes(t.f.out() / "page-001-region-01.png"));
  EXPECT_NE(t.f.text("paper.en.md").find("$$\nf(x) = a x + b\n$$"), std::string::npos);
  EXPECT_EQ(t.snapshots(), 0u);
}

}  // namespace
}  // namespace rovuqx::engine
