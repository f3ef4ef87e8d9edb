// The least hybrid renderer: the page's own text, with its display-math regions read by the
// document model.
#include "base/errors.h"
#include "base/files.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/outside/hybrid/hybrid.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::hybrid {

namespace fs = std::filesystem;
using engine::GenerateOptions;
using engine::Generation;
using engine::Models;

namespace {

// A formula crop's placeholder as native extraction writes it.
const rx::Regex& math_placeholder() {
  static const rx::Regex re(R"((?m)^> !\[待识别数学区块，第 \d+ 页\]\(([^)\n]+)\)[ \t]*$)");
  return re;
}

std::string read_formula(Models& models, const fs::path& crop) {
  const std::string bytes = files::read_bytes(crop);
  Json content = Json::array();
  content.push_back({{"type", "image"}, {"image", Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}});
  content.push_back({{"type", "text"}, {"text", "Formula Recognition:"}});
  const Json messages = Json::array({Json{{"role", "user"}, {"content", content}}});
  // The page is rendered again because it was not parsed or failed its checks: this is the
  // formula re-recognition step's call, on the back end chosen for it.
  const Generation answer = models.generate(
      messages,
      GenerateOptions{.kind = "document", .max_tokens = 2000, .stage = engine::formula_recognition_stage(models.cfg())});
  std::string latex = quality::formula_body(answer.text);
  const std::vector<std::string> defects = quality::latex_defects(latex);
  if (!defects.empty()) throw ValueError("文档模型的公式结果未通过结构检查：" + text::join(defects, "、"));
  return latex;
}

}  // namespace

std::pair<std::string, Json> render_hybrid(const pdf::Page& /*page*/, const fs::path& out, int number, Models& models,
                                           Json& /*records*/, const progress::Status& status, const std::string& body,
                                           const pdf::Page& /*image_page*/) {
  const std::vector<rx::Match> regions = math_placeholder().finditer(body);
  Json issues = Json::array();
  // The reader named in the page's issues is the model that the step's route runs.
  const std::string reader = engine::document_reader(models.cfg(), engine::formula_recognition_stage(models.cfg()));
  std::string result;
  std::size_t at = 0;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const rx::Match& region = regions[k];
    const std::string crop(region.group(1));
    result.append(body, at, region.start() - at);
    at = region.end();
    if (status) {
      status("recognize",
             "识别第 " + std::to_string(number) + " 页数学区块 " + std::to_string(k + 1) + " / " +
                 std::to_string(regions.size()),
             {{"page", number}});
    }
    try {
      result += "$$\n" + read_formula(models, out / files::path_from_utf8(crop)) + "\n$$";
    } catch (const std::exception& error) {
      // The region keeps its crop in the page; the reader checks it against the page image.
      result += region.group();
      issues.push_back({{"page", number},
                        {"type", "recognition-region-fallback"},
                        {"image", crop},
                        {"review_model", reader},
                        {"detail", "第 " + std::to_string(number) + " 页数学区块 " + crop + " 识别失败：" + error.what() +
                                       "；保留原生区块待复核。"}});
    }
  }
  result.append(body, at, std::string::npos);
  return {result, issues};
}

}  // namespace rovuqx::hybrid
