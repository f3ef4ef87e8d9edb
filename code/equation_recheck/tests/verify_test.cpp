/*
 * Runs verify on a small generated PDF with a scripted model, so that the answers, the calls made
 * and the files written are all known. The fixture builds the page, script queues the answers, and
 * run passes the fixture's records and collects the progress messages. The tests then compare the
 * returned Markdown and issues with the records, crops and cache files left behind. The last test
 * needs no page: it checks which model name a configuration yields.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/equation_recheck/equation_recheck.h"
#include "code/equation_recheck/equation_recheck_internal.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::equation_recheck {
namespace {

namespace fs = std::filesystem;

// PNG width and height from the IHDR chunk.
std::pair<int, int> png_size(const std::string& png) {
  // IHDR is the first chunk: 8 bytes of signature, 4 of length and 4 of type put the width at byte
  // 16 and the height at 20, both big-endian. The casts to unsigned keep a byte above 127 from
  // being sign-extended into the other bytes.
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

// The model name given here becomes the label in records and messages, and a name containing
// "paddle" also switches on the paddle_latex fields.
Json review_cfg(const std::string& model_name) {
  const Json route = {{"provider", "local"}, {"model_name", model_name}, {"config", {{"provider", "local"}}}};
  return {{"pipeline", {{"stages", {{"formula_review", route}}}}}};
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf::Builder builder;
    // A page of 200 by 100 units makes the crop arithmetic easy to follow, since a box is given in
    // fractions of the page.
    builder.font("F1", "Helvetica").page(200, 100, "BT /F1 12 Tf 20 70 Td (x = y) Tj ET");
    builder.save(root / "doc.pdf");
    document = pdf::Document::open(root / "doc.pdf");
    fs::create_directories(out);
  }
  // Answers the scripted readings in call order and records every call.
  void script(engine::Models& models, std::vector<std::string> answers) {
    calls.clear();
    // Shared ownership keeps the queue alive in the callback after script returns, and lets copies
    // of the callback consume the same answers.
    auto queue = std::make_shared<std::deque<std::string>>(answers.begin(), answers.end());
    models.replace_generate([this, queue](const Json& messages, const engine::GenerateOptions& options) {
      // Recorded before the queue is checked, so a call beyond the script still shows up in the
      // count.
      calls.push_back({messages, options});
      if (queue->empty()) throw RuntimeError("no scripted answer left");
      std::string next = queue->front();
      queue->pop_front();
      return engine::Generation{next, std::nullopt};
    });
  }
  // The fixture's records are handed over by reference and grow with each run; a test that runs
  // twice and wants a clean list must reset them.
  std::pair<std::string, Json> run(engine::Models& models, const std::string& md, const Json& regions, int n = 3) {
    return verify(document->page(0), md, regions, models, out, n, records, [this](auto&, auto& message, auto&) {
      progress.push_back(message);
    });
  }

  // The order matters: members are initialised as declared, and the output folder is derived from
  // the root.
  testing::DataRoot root;
  fs::path out = root / "out";
  std::optional<pdf::Document> document;
  struct Call {
    Json messages;
    engine::GenerateOptions options;
  };
  std::vector<Call> calls;
  std::vector<std::string> progress;
  Json records = Json::array();
};

TEST_F(Verify, AdoptsTheSecondReadingOnlyWhenTheFirstHasDefects) {
  engine::Models models(review_cfg("PaddleOCR-VL-0.9B"), nullptr);
  // The inline formula at the start has the same content as the first display formula and must not
  // be taken for it. The two y formulas differ only in their tags, so the number alone decides
  // which one is replaced.
  const std::string md =
      "Intro $a+b$.\n\n$$a + b$$\n\n$$x^2$$\n\n\\[x^2^3 \\tag{4}\\]\n\n$$y^1^2 \\tag{1}$$\n\n$$y^1^2 \\tag{2}$$\n\n"
      "$$w^2^2$$\n\n$$v$$\n";
  // In order: agreement, a plain difference, three defective formulas, an empty answer, a formula
  // absent from the text, a missing box and a box outside the page. The numbers arrive in three
  // forms: inside a tag, in parentheses and bare.
  const Json regions = Json::parse(R"json([
    {"latex": "a+b", "bbox": [0.1, 0.1, 0.50, 0.3], "number": ""},
    {"latex": "x^2", "bbox": [0.1, 0.1, 0.52, 0.3]},
    {"latex": "x^2^3 \\tag{4}", "bbox": [0.1, 0.1, 0.54, 0.3]},
    {"latex": "y^1^2", "bbox": [0.1, 0.1, 0.56, 0.3], "number": "(2)"},
    {"latex": "w^2^2", "bbox": [0.1, 0.1, 0.58, 0.3], "number": "1.2*"},
    {"latex": "v", "bbox": [0.1, 0.1, 0.60, 0.3]},
    {"latex": "q", "bbox": [0.1, 0.1, 0.62, 0.3]},
    {"latex": "z", "number": "7"},
    {"latex": "z", "bbox": [1.5, 1.5, 2.0, 2.0]}
  ])json");
  // Six answers serve nine regions, because the last three never reach the model. The third answer
  // is wrapped in a fence, delimiters and a trailing number, all of which must be peeled off.
  script(models, {"a+b", "x^3", "```latex\n\\[x^{2}_{3} (4)\\]\n```", "y^{12} (2)", "$$w^{4} (1.2*)$$", "   "});
  // Each crop differs in size, so that no two share a cache entry.
  const auto [result, issues] = run(models, md, regions);

  // The x^2 formula stays although the second reading differs, since it has no defect. A tag in
  // the Markdown survives replacement; the w formula had none there, so its number is not written
  // into the text.
  EXPECT_EQ(result,
            "Intro $a+b$.\n\n$$a + b$$\n\n$$x^2$$\n\n\\[\nx^{2}_{3}\n\\tag{4}\n\\]\n\n$$y^1^2 \\tag{1}$$\n\n"
            "\\[\ny^{12}\n\\tag{2}\n\\]\n\n\\[\nw^{4}\n\\]\n\n$$v$$\n");
  ASSERT_EQ(issues.size(), 8u) << issues.dump(1);
  const std::string kept = "两路公式识别存在差异，保留主识别原结果；第二路候选和截图供复核，不自动判定数学正确性。";
  const std::string taken = "主识别结果存在明确结构错误，已采用通过结构检查的第二路结果；仍请对照截图核对。";
  EXPECT_EQ(issues[0], Json({{"page", 3}, {"type", "formula-disagreement"}, {"image", "verified-math-p003-001.png"},
                             {"number", ""}, {"detail", kept}, {"mineru_latex", "x^2"}, {"review_latex", "x^3"},
                             {"review_model", "PaddleOCR-VL-0.9B"}, {"paddle_latex", "x^3"}, {"adopted", "mineru"},
                             {"primary_defects", Json::array()}}));
  // Issues skip the first region, which agreed, so from here an issue's index is one less than its
  // region's.
  EXPECT_EQ(issues[1]["detail"], taken);
  EXPECT_EQ(issues[1]["number"], "4");
  EXPECT_EQ(issues[1]["adopted"], "paddle");
  EXPECT_EQ(issues[1]["primary_defects"], Json::array({"双重上标"}));
  EXPECT_EQ(issues[2]["number"], "2");
  EXPECT_EQ(issues[3]["review_latex"], "w^{4}");  // "(1.2*)" removed as written
  EXPECT_EQ(issues[4], Json({{"page", 3}, {"type", "formula-verification-failed"}, {"image", "verified-math-p003-005.png"},
                             {"number", ""}, {"detail", "复识别公式为空；保留 MinerU 结果待复核。"}}));
  EXPECT_EQ(issues[5], Json({{"page", 3}, {"type", "formula-verification-unmapped"},
                             {"detail", "未能匹配该行间公式，请对照对应原图。"}, {"mineru_latex", "q"},
                             {"image", "verified-math-p003-006.png"}, {"number", ""}}));
  EXPECT_EQ(issues[6], Json({{"page", 3}, {"type", "formula-verification-unmapped"},
                             {"detail", "公式或原页坐标缺失，请核对原页。"}, {"image", "page-003.png"}, {"number", "7"}}));
  EXPECT_EQ(issues[7], Json({{"page", 3}, {"type", "formula-verification-unmapped"},
                             {"detail", "无法定位公式原图：公式坐标在页外"}, {"image", "page-003.png"}, {"number", ""}}));

  // The region without a box and the one outside the page leave no record. The unmatched q does,
  // because its crop is written before the missing match is reported.
  ASSERT_EQ(records.size(), 7u);  // every region whose crop was written
  EXPECT_EQ(records[0], Json({{"page", 3}, {"kind", "formula-verification"}, {"image", "verified-math-p003-000.png"},
                              {"bbox", {17.0, 7.0, 103.0, 33.0}}, {"mineru_latex", "a+b"},
                              {"review_model", "PaddleOCR-VL-0.9B"}, {"review_latex", "a+b"},
                              {"paddle_latex", "a+b"}}));
  // Record 5 belongs to the empty answer: it was created with the crop, but the reading failed
  // before it could be filled in.
  EXPECT_EQ(records[2]["adopted"], "paddle");
  EXPECT_FALSE(records[5].contains("review_latex"));

  // The crop: the box grown by 3 points, at zoom 3.
  EXPECT_EQ(png_size(files::read_bytes(out / "verified-math-p003-000.png")), std::make_pair(258, 78));
  // The box spans 20 to 100 by 10 to 30; grown by 3 it is 17 to 103 by 7 to 33, which is 86 by 26,
  // or 258 by 78 pixels at zoom 3.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].options.kind, "document");
  EXPECT_EQ(calls[0].options.max_tokens, 2000);
  EXPECT_EQ(calls[0].options.stage, "formula_review");
  EXPECT_EQ(calls[0].messages[0]["content"][0]["image"].get_binary().size(),
            files::read_bytes(out / "verified-math-p003-000.png").size());
  EXPECT_EQ(calls[0].messages[0]["content"][1], Json({{"type", "text"}, {"text", "Formula Recognition:"}}));
  // The total counts all regions, including those that cannot be read.
  EXPECT_EQ(progress.front(), "第 3 页：PaddleOCR-VL-0.9B 核对行间公式 1/9");
}

TEST_F(Verify, ABareEnvironmentIsADisplayFormulaReadAsAWhole) {
  engine::Models models(review_cfg("Reviewer"), nullptr);
  const std::string md =
      "Intro \\(p\\).\n\n\\begin{align} a &= b \\end{align}\n\n\\begin{equation}x^2^3 \\tag{5}\\end{equation}\n";
  // The second region has no tag in its LaTeX, so its number comes from the separate field and is
  // compared with the tag in the Markdown.
  const Json regions = Json::parse(R"json([
    {"latex": "\\begin{align}a&=b\\end{align}", "bbox": [0.1, 0.1, 0.50, 0.3]},
    {"latex": "\\begin{equation}x^2^3\\end{equation}", "bbox": [0.1, 0.1, 0.55, 0.3], "number": "5"}
  ])json");
  script(models, {"\\begin{align} a &= b \\end{align}", "x^{2}_{3}"});
  const auto [result, issues] = run(models, md, regions);

  // The first is confirmed; the defective second is replaced from its \begin to its \end.
  EXPECT_EQ(result, "Intro \\(p\\).\n\n\\begin{align} a &= b \\end{align}\n\n\\[\nx^{2}_{3}\n\\tag{5}\n\\]\n");
  ASSERT_EQ(issues.size(), 1u) << issues.dump(1);
  EXPECT_EQ(issues[0]["type"], "formula-disagreement");
  // The label has no "paddle" in it, so the adopted side is called "review".
  EXPECT_EQ(issues[0]["adopted"], "review");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["review_latex"], "\\begin{align} a &= b \\end{align}");
  EXPECT_FALSE(records[0].contains("adopted"));
}

TEST_F(Verify, CachedReadingsSpareTheModelAndEmptyOnesAreReadAgain) {
  engine::Models models(review_cfg("Reviewer"), nullptr);
  const std::string md = "$$x^2$$\n\n$$y$$\n";
  const Json regions = Json::parse(R"json([{"latex": "x^2", "bbox": [0.1, 0.1, 0.5, 0.3]},
                                       {"latex": "y", "bbox": [0.5, 0.5, 0.9, 0.9]}])json");
  // The reading x^3 disagrees with x^2 but is sound in itself, so it is cached like the one that
  // agrees.
  script(models, {"x^3", "y"});
  const auto first = run(models, md, regions);
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<fs::path> cached = [&] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root / "work" / "cache")) files.push_back(entry.path());
    return files;
  }();
  ASSERT_EQ(cached.size(), 2u);

  records = Json::array();
  // With no answers queued, any call would be recorded, so an empty list shows that both readings
  // came from the cache.
  script(models, {});
  EXPECT_EQ(run(models, md, regions), first);
  EXPECT_TRUE(calls.empty());

  // A stored reading that is empty is never taken: that formula is read again.
  files::atomic_text(cached[0], "");
  // Directory order is unspecified, so both files are emptied and it does not matter which formula
  // each belongs to.
  files::atomic_text(cached[1], "");
  script(models, {"x^3", "y"});
  EXPECT_EQ(run(models, md, regions), first);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Verify, AFormulaWhoseStageIdentityFailsIsThatFormulasIssue) {
  Json cfg = review_cfg("Reviewer");
  // A string in place of the route object makes the stage identity fail, which happens while the
  // cache key is built.
  cfg["pipeline"]["stages"]["formula_review"] = "not a route";
  engine::Models models(cfg, nullptr);
  script(models, {"x"});
  const auto [result, issues] = run(models, "$$x$$", Json::parse(R"json([{"latex": "x", "bbox": [0.1, 0.1, 0.5, 0.3]}])json"));
  EXPECT_EQ(result, "$$x$$");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["type"], "formula-verification-failed");
  EXPECT_TRUE(calls.empty()) << issues.dump();  // the identity failed before any reading
}

// The label names the model that does the work on the step's route as frozen.
TEST(ReviewLabel, NamesTheModelTheRouteRuns) {
  const Json online = {{"provider", "online"},
                       {"model_name", "qwen-vl-ocr"},
                       {"config", {{"provider", "online"}, {"online_model", "qwen-vl-ocr"}, {"document_backend", "ocr-remote"}}}};
  // The two online routes differ only in the backend name and must give the same label.
  Json older_online = online;
  older_online["config"]["document_backend"] = "ocr-api";
  const Json local = {{"provider", "local"},
                      {"model_name", "PaddleOCR-VL-1.6"},
                      {"config", {{"provider", "local"}, {"document_model", "/models/RovuQX-PaddleOCR-VL-1.6"}}}};
  // Without a model name the label falls back to the last part of the document model's path.
  Json unnamed = local;
  unnamed.erase("model_name");
  // The translation's online route laid over the task configuration, as freezing writes it.
  const Json chat = {{"provider", "online"}, {"online_model", "deepseek-chat"}, {"api_snapshot", "0123456789abcdef"}};
  auto task = [&](const Json& route) {
    Json cfg = chat;
    // These task-wide values act as decoys while a route is present: neither deepseek-chat nor Doc
    // may be named then. Doc is expected only when no route is given.
    cfg["document_model"] = "/models/Doc";
    if (!route.is_null()) cfg["pipeline"] = {{"stages", {{"formula_review", route}}}};
    return cfg;
  };
  struct Case {
    Json cfg;
    const char* label;
  };
  // The last two cases have no pipeline at all: a trailing slash on the path is ignored, and an
  // empty configuration gives a generic label.
  const std::vector<Case> cases = {
      {task(online), "qwen-vl-ocr"},
      {task(older_online), "qwen-vl-ocr"},
      {task(local), "PaddleOCR-VL-1.6"},
      {task(unnamed), "RovuQX-PaddleOCR-VL-1.6"},
      {task(nullptr), "Doc"},
      {Json{{"document_model", "/models/Doc/"}}, "Doc"},
      {Json::object(), "文档识别模型"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::review_label(c.cfg), c.label) << c.cfg.dump();
}

}  // namespace
}  // namespace rovuqx::equation_recheck
