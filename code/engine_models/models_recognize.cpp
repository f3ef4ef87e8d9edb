// Region OCR of a page image: crops saved beside the page image, a region cache keyed by the crop's
// bytes and the vision model's identity, and a quoted fallback block for a region that fails.
#include <algorithm>
#include <cstdio>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"
#include "code/engine_models/engine_models_internal.h"
#include "code/engine_text/engine_text.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine {

namespace {

constexpr const char* kOcrPrompt =
    "OCR this academic paper region faithfully into Markdown. Transcribe, do not explain or translate. All math must "
    "be "
    "LaTeX: \\(inline\\) and \\[display\\]. Preserve printed equation numbers as \\tag{number}. Preserve every "
    "sentence "
    "and table value. Output only the transcription.";

// The label of the key scheme: crop bytes, the vision model folder's content identity, this label.
constexpr const char* kRegionLabel = "region-v2-model-identity";

// The page as 8-bit RGB.
pdf::Raster to_rgb(pdf::Raster raster) {
  if (raster.channels == 3) return raster;
  pdf::Raster out{raster.width, raster.height, 3, {}};
  out.samples.reserve(static_cast<std::size_t>(raster.width) * raster.height * 3);
  for (const unsigned char gray : raster.samples) out.samples.insert(out.samples.end(), {gray, gray, gray});
  return out;
}

// The box's pixels; parts outside the image are black, as the image library pads them.
pdf::Raster crop(const pdf::Raster& page, const std::array<int, 4>& box) {
  const auto [left, top, right, bottom] = box;
  if (right <= left || bottom <= top) {
    throw ValueError("页面区域框无效：(" + std::to_string(left) + ", " + std::to_string(top) + ", " +
                     std::to_string(right) + ", " + std::to_string(bottom) + ")");
  }
  pdf::Raster out{right - left, bottom - top, 3, {}};
  out.samples.assign(static_cast<std::size_t>(out.width) * out.height * 3, 0);
  for (int y = std::max(top, 0); y < std::min(bottom, page.height); ++y) {
    for (int x = std::max(left, 0); x < std::min(right, page.width); ++x) {
      const std::size_t from = (static_cast<std::size_t>(y) * page.width + x) * 3;
      const std::size_t to = (static_cast<std::size_t>(y - top) * out.width + (x - left)) * 3;
      std::copy_n(page.samples.begin() + static_cast<std::ptrdiff_t>(from), 3,
                  out.samples.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

std::string region_number(std::size_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02zu", n);
  return buffer;
}

}  // namespace

std::string Models::recognize(const fs::path& image, std::string_view, const std::vector<std::array<int, 4>>& boxes) {
  const pdf::Raster page = to_rgb(pdf::load_image(image));
  recognition_issues_ = Json::array();
  std::vector<std::string> texts;
  const std::vector<std::array<int, 4>> regions =
      boxes.empty() ? std::vector<std::array<int, 4>>{{0, 0, page.width, page.height}} : boxes;
  const std::string count = std::to_string(boxes.empty() ? 1 : boxes.size());
  const std::string stem = image.stem().string();
  std::optional<std::string> model_identity;
  static const rx::Regex fence(R"(^```(?:markdown)?\s*|\s*```$)");

  for (std::size_t n = 1; n <= regions.size(); ++n) {
    const pdf::Raster region = crop(page, regions[n - 1]);
    report("recognize", "识别页面区域 " + std::to_string(n) + " / " + count);
    const fs::path region_image = image.parent_path() / (stem + "-region-" + region_number(n) + ".png");
    const std::string png = pdf::encode_png(region);
    files::atomic_text(region_image, png);
    if (!model_identity) {
      const Json& vision_model = json::get(cfg_, "vision_model");
      if (!vision_model.is_string()) throw ValueError("任务配置缺少视觉识别模型目录（vision_model）");
      model_identity = detail::folder_identity(vision_model.get<std::string>());
    }
    const fs::path cache_dir = ROOT() / "work" / "cache";
    files::make_folders(cache_dir);
    const fs::path cache = cache_dir / (hash::sha256_hex(png + *model_identity + kRegionLabel) + ".txt");

    try {
      std::error_code ec;
      std::string raw = fs::is_regular_file(cache, ec) ? files::read_text(cache, json::Bom::Forbidden) : "";
      // An empty entry is no answer (an interrupted or refused write): the region is read again.
      if (raw.empty()) {
        const Json messages = Json::array(
            {{{"role", "user"},
              {"content", Json::array({{{"type", "image"},
                                        {"image", Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()))}},
                                       {{"type", "text"}, {"text", kOcrPrompt}}})}}});
        raw = generate(messages, {.kind = "vision", .max_tokens = 3000}).text;
        if (!raw.empty()) files::atomic_text(cache, raw);
      }
      Json issues = Json::array();
      std::string region_text = normalize_math(fence.sub(raw, ""), &issues);
      for (const Json& issue : issues) {
        Json record = {{"region", n}};
        for (const auto& [key, value] : issue.items()) record[key] = value;
        recognition_issues_.push_back(std::move(record));
      }
      files::atomic_text(region_image.parent_path() / (region_image.stem().string() + ".md"), region_text);
      texts.push_back(std::move(region_text));
    } catch (const std::exception& failure) {
      recognition_issues_.push_back(
          {{"region", n}, {"type", "recognition-region-fallback"}, {"detail", failure.what()}});
      const std::string number = std::to_string(n);
      texts.push_back("> **区域 " + number + " 转录未完成，保留原图供核对。**\n>\n> ![原文区域 " + number + "](" +
                      region_image.filename().string() + ")");
    }
  }
  return text::join(texts, "\n\n");
}

}  // namespace rovuqx::engine
