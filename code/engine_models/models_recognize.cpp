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
#include "code/flow_preferences/flow_preferences.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine {

namespace {

// The prompt is not part of the region cache key. After a change here, regions already cached keep
// their old text until kRegionLabel changes too.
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
  // Three channels pass through untouched. Otherwise each sample is repeated as R, G and B, so a 2
  // by 2 gray page of 4 samples becomes 12. crop relies on this layout, since it steps through
  // pixels by threes.
  if (raster.channels == 3) return raster;
  pdf::Raster out{raster.width, raster.height, 3, {}};
  out.samples.reserve(static_cast<std::size_t>(raster.width) * raster.height * 3);
  for (const unsigned char gray : raster.samples) out.samples.insert(out.samples.end(), {gray, gray, gray});
  return out;
}

// The box's pixels; parts outside the image are black, as the image library pads them.
pdf::Raster crop(const pdf::Raster& page, const std::array<int, 4>& box) {
  // Right and bottom are exclusive: (10, 20, 110, 70) gives a crop 100 wide and 50 high.
  const auto [left, top, right, bottom] = box;
  // recognize calls crop outside its try, so an empty or inverted box ends the whole call instead
  // of giving a fallback block.
  if (right <= left || bottom <= top) {
    throw ValueError("页面区域框无效：(" + std::to_string(left) + ", " + std::to_string(top) + ", " +
                     std::to_string(right) + ", " + std::to_string(bottom) + ")");
  }
  pdf::Raster out{right - left, bottom - top, 3, {}};
  out.samples.assign(static_cast<std::size_t>(out.width) * out.height * 3, 0);
  // The loops run over the overlap of box and page, while the target position subtracts the
  // unclamped left and top, so pixels keep their place in the box. For box (-2, 0, 3, 1), page
  // columns 0 to 2 land in columns 2 to 4 and columns 0 and 1 stay black.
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

// Pads to at least two digits: 1 gives "01", 100 gives "100".
std::string region_number(std::size_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02zu", n);
  return buffer;
}

// The last component of a folder path as written, trailing separators ignored.
std::string folder_name(std::string_view folder) {
  // Both separators count, so "models/reader/" gives "reader". A name without a separator is
  // returned whole.
  const std::string trimmed = text::rstrip(folder, "/\\");
  const std::size_t cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// region_reader_unavailable puts its reason between these two texts. The advice opens with a
// semicolon, so a reason must not end the sentence itself.
constexpr const char* kNeedsVisionModel = "分区识别需要本地视觉识别模型（Qwen3-VL）";
constexpr const char* kVisionModelAdvice =
    "；请在模型文件夹中部署 Qwen3-VL，或在分步模型设置中为“文字与表格补识别”选择在线识别模型。";

}  // namespace

// The region stage is chosen only when it is configured and the formula stage is not. With both or
// neither configured, the formula stage is returned.
std::string formula_recognition_stage(const Json& cfg) {
  const Json& stages = json::get(json::get(cfg, "pipeline"), "stages");
  if (!json::has(stages, kFormulaStage) && json::has(stages, kRegionStage)) return kRegionStage;
  return kFormulaStage;
}

std::string document_reader(const Json& cfg, std::string_view stage) {
  // A name only: a route that cannot be read fails where the step runs, not here.
  Json effective;
  try {
    effective = flow_preferences::stage_config(cfg, stage);
  } catch (const Error&) {
    effective = cfg;
  }
  std::string name;
  if (online_document_route(effective)) {
    name = json::text_or_empty(effective, "online_model");
  } else {
    const Json& route = detail::stage_route(cfg, stage);
    // The name set on the stage's own local route wins over the folder name of document_model. If
    // both are empty, the generic label is returned.
    if (json::get(route, "provider") == "local") name = json::text_or_empty(route, "model_name");
    if (name.empty()) name = folder_name(json::text_or_empty(effective, "document_model"));
  }
  return name.empty() ? "文档识别模型" : name;
}

// Returns the reason to show the user, or nullopt when the settings pass. Only the settings and
// the model folder's config.json are looked at; no model is loaded. Unlike document_reader, it
// lets an exception from stage_config reach the caller.
std::optional<std::string> region_reader_unavailable(const Json& cfg) {
  const Json effective = flow_preferences::stage_config(cfg, kRegionStage);
  if (online_document_route(effective)) {
    if (!py::truthy(json::get(effective, "online_model")) || !py::truthy(json::get(effective, "api_snapshot"))) {
      return "“文字与表格补识别”的在线识别路线缺少在线模型或 API 配置快照，请重新选择后再转换。";
    }
    return std::nullopt;
  }
  const Json& vision_model = json::get(effective, "vision_model");
  // The type is tested first because get_ref throws on a value that is not a string.
  if (!vision_model.is_string() || vision_model.get_ref<const std::string&>().empty()) {
    return std::string(kNeedsVisionModel) + "，但任务配置未指定视觉识别模型目录（vision_model）" + kVisionModelAdvice;
  }
  const std::string& folder = vision_model.get_ref<const std::string&>();
  Json config;
  try {
    config = files::read_json(files::path_from_utf8(folder) / "config.json", json::Bom::Forbidden);
  } catch (const Error&) {
    return std::string(kNeedsVisionModel) + "，视觉识别模型目录不可用：" + folder + kVisionModelAdvice;
  }
  if (!detail::names_qwen3_vl(config)) {
    return std::string(kNeedsVisionModel) + "，所选目录不是 Qwen3-VL 模型：" + folder + kVisionModelAdvice;
  }
  return std::nullopt;
}

// Part of each region's cache key. Online, it hashes the model name and base address, so changing
// either one leads to new cache entries; locally it comes from the model folder.
std::string region_reader_identity(const Json& cfg) {
  const Json effective = flow_preferences::stage_config(cfg, kRegionStage);
  if (online_document_route(effective)) {
    return hash::sha256_hex(json::canonical(Json::array(
        {"online", json::get(effective, "online_model"), json::get(effective, "api_base_url")})));
  }
  const Json& vision_model = json::get(effective, "vision_model");
  if (!vision_model.is_string()) throw ValueError("任务配置缺少视觉识别模型目录（vision_model）");
  return detail::folder_identity(files::path_from_utf8(vision_model.get<std::string>()));
}

// Handles the boxes in order and returns one text per region, joined by blank lines. The issue
// list is cleared at the start, so a caller must read it before the next call.
std::string Models::recognize(const fs::path& image, std::string_view, const std::vector<std::array<int, 4>>& boxes) {
  const pdf::Raster page = to_rgb(pdf::load_image(image));
  recognition_issues_ = Json::array();
  std::vector<std::string> texts;
  const std::vector<std::array<int, 4>> regions =
      boxes.empty() ? std::vector<std::array<int, 4>>{{0, 0, page.width, page.height}} : boxes;
  const std::string count = std::to_string(boxes.empty() ? 1 : boxes.size());
  const std::string stem = files::utf8(image.stem());
  std::optional<std::string> model_identity;
  // Strips a fence around the whole reply, at both ends in one pass: "```markdown", a line of text
  // and "```" leave just the text. Fences further inside stay.
  static const rx::Regex fence(R"(^```(?:markdown)?\s*|\s*```$)");

  for (std::size_t n = 1; n <= regions.size(); ++n) {
    const pdf::Raster region = crop(page, regions[n - 1]);
    report("recognize", "识别页面区域 " + std::to_string(n) + " / " + count);
    const fs::path region_image = image.parent_path() / files::path_from_utf8(stem + "-region-" + region_number(n) + ".png");
    const std::string png = pdf::encode_png(region);
    // Saved before the model is asked, because the fallback block links to this image. Region 1 of
    // p3.png becomes p3-region-01.png.
    files::atomic_text(region_image, png);
    // Worked out on the first region and reused for the rest. It stands outside the try, so a
    // missing vision model setting ends the call.
    if (!model_identity) model_identity = region_reader_identity(cfg_);
    const fs::path cache_dir = ROOT() / "work" / "cache";
    files::make_folders(cache_dir);
    const fs::path cache = cache_dir / files::path_from_utf8(hash::sha256_hex(png + *model_identity + kRegionLabel) + ".txt");

    try {
      std::error_code ec;
      // With the error_code overload, a path that cannot be examined counts as not cached instead
      // of throwing.
      std::string raw = fs::is_regular_file(cache, ec) ? files::read_text(cache, json::Bom::Forbidden) : "";
      // An empty entry is no answer (an interrupted or refused write): the region is read again.
      if (raw.empty()) {
        const Json messages = Json::array(
            {{{"role", "user"},
              {"content", Json::array({{{"type", "image"},
                                        {"image", Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()))}},
                                       {{"type", "text"}, {"text", kOcrPrompt}}})}}});
        // Under its stage, so that an online choice for it reads the region online.
        raw = generate(messages, {.kind = "vision", .max_tokens = 3000, .stage = kRegionStage}).text;
        // The reply is stored raw, before the fence is removed and the math normalized, so a
        // change to those steps also reaches cached regions.
        if (!raw.empty()) files::atomic_text(cache, raw);
      }
      Json issues = Json::array();
      std::string region_text = normalize_math(fence.sub(raw, ""), &issues);
      for (const Json& issue : issues) {
        Json record = {{"region", n}};
        for (const auto& [key, value] : issue.items()) record[key] = value;
        recognition_issues_.push_back(std::move(record));
      }
      files::atomic_text(region_image.parent_path() / files::path_from_utf8(files::utf8(region_image.stem()) + ".md"), region_text);
      // Added as the last step, so a failure above cannot leave two texts for one region.
      texts.push_back(std::move(region_text));
    } catch (const std::exception& failure) {
      // A failed model call, cache read or write costs only this region. The fallback text is not
      // cached, so a later call tries again. Its link is a bare file name and resolves only from
      // the page image's folder.
      recognition_issues_.push_back(
          {{"region", n}, {"type", "recognition-region-fallback"}, {"detail", failure.what()}});
      const std::string number = std::to_string(n);
      texts.push_back("> **区域 " + number + " 转录未完成，保留原图供核对。**\n>\n> ![原文区域 " + number + "](" +
                      files::utf8(region_image.filename()) + ")");
    }
  }
  return text::join(texts, "\n\n");
}

}  // namespace rovuqx::engine
