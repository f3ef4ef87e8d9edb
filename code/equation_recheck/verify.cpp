/*
 * Compares each formula region of a page with a second reading by a model, and returns the
 * Markdown with its replacements and a list of issues. A region is paired with an unused display
 * span, cropped from the page, read from the cache or the model, cleaned, checked and compared.
 * The text changes only where the first reading has structural defects and the second has none;
 * other differences are just reported. A failed reading becomes an issue and the loop goes on,
 * while an OSError from writing a crop is passed to the caller.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/equation_recheck/equation_recheck.h"
#include "code/equation_recheck/equation_recheck_internal.h"
#include "platform/outside/markup_outline/markup_outline.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::equation_recheck {

// The cache folder work/cache is resolved under this root at each lookup.
settings::RootBinding ROOT;

namespace detail {

namespace {

const rx::Regex& tag_with_group() {
  static const rx::Regex re(R"(\\tag\{([^}]*)\})");
  return re;
}
const rx::Regex& tag_without_group() {
  static const rx::Regex re(R"(\\tag\{[^}]*\})");
  return re;
}

// Tags keep their order in the text; verify takes the first one of a region as its number.
std::vector<std::string> tags_of(std::string_view text) {
  std::vector<std::string> tags;
  for (const rx::Match& m : tag_with_group().finditer(text)) tags.emplace_back(m.group(1));
  return tags;
}

// Three digits are a minimum, not a limit: 7 gives "007" and 1234 gives "1234".
std::string padded(int value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03d", value);
  return buffer;
}

// A null value or an object that is no object yields the shared empty one, so the caller needs a
// single empty() check. It is static because a reference to it is returned.
const Json& at(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  const Json& value = object.is_object() ? json::get(object, key) : empty;
  return value.is_null() ? empty : value;
}

// The offsets point into the Markdown as passed to verify and are valid only for that text.
struct Span {
  std::size_t start, end;
  std::string text;
};

// The clip of a region: its box in page units grown by 3 on every side, within the page.
pdf::Rect crop_clip(const Json& bbox, const pdf::Rect& page) {
  if (!bbox.is_array() || bbox.size() < 4) throw ValueError("公式坐标不是四个数：" + bbox.dump());
  double v[4];
  for (int i = 0; i < 4; ++i) {
    if (!bbox[i].is_number()) throw ValueError("公式坐标不是四个数：" + bbox.dump());
    v[i] = bbox[i].get<double>();
  }
  // The box holds fractions of the page: on a page 200 wide, 0.1 becomes 20.
  const pdf::Rect rect{v[0] * page.width(), v[1] * page.height(), v[2] * page.width(), v[3] * page.height()};
  // Tested before growing, since a box just outside the page could otherwise reach into it by the
  // added margin and pass.
  if (rect.intersect(page).is_empty()) throw ValueError("公式坐标在页外");
  return rect.grown(3, 3, 3, 3).intersect(page);
}

}  // namespace

std::string review_label(const Json& cfg) {
  // The model that does the work on the step's route, which the records then name.
  return engine::document_reader(cfg, "formula_review");
}

// Peels the wrapping off from the outside in, because the patterns are anchored to the ends of the
// text: fence, then delimiters, then tags, then the trailing number. With number 4, a fenced
// \[x^{2}_{3} (4)\] becomes x^{2}_{3} (4) and then x^{2}_{3}.
std::string clean_reading(std::string_view answer, std::string_view number) {
  static const rx::Regex fence(R"(^```(?:latex|tex)?\s*|\s*```$)");
  static const rx::Regex delimiters(R"(^\s*(?:\$\$|\\\[|\\\()|(?:\$\$|\\\]|\\\))\s*$)");
  std::string text = text::strip(fence.sub(text::strip(answer), ""));
  text = text::strip(delimiters.sub(text, ""));
  text = tag_without_group().sub(text, "");
  // An empty number would make the pattern match a bare "()" and cut it off a formula such as f().
  if (!number.empty()) {
    // The number comes from the model: it is matched as written, never as a pattern.
    const rx::Regex trailing(R"(\s*\()" + rx::escape(number) + R"(\)\s*$)");
    text = trailing.sub(text, "");
  }
  return text;
}

// A cleaned second reading may be stored and used only when this is none.
std::optional<std::string> reading_fault(std::string_view cleaned, std::string_view latex) {
  if (text::strip(cleaned).empty()) return "复识别公式为空";
  // The length limit catches answers that run on: for a first reading of length 10, up to 510 is
  // accepted and 511 is a fault.
  if (!quality::latex_defects(cleaned).empty() || text::length(cleaned) > 5 * text::length(latex) + 500) {
    return "复识别公式未通过结构检查";
  }
  return std::nullopt;
}

}  // namespace detail

// Here md is the page's Markdown and n the page number used in names and messages. New entries are
// appended to records, one for each crop written, and issues are returned in region order.
std::pair<std::string, Json> verify(const pdf::Page& page, std::string_view md, const Json& regions,
                                    engine::Models& models, const std::filesystem::path& out, int n, Json& records,
                                    const progress::Status& status) {
  namespace fs = std::filesystem;
  const std::string label = detail::review_label(models.cfg());
  // Decides the extra paddle_latex field and whether an adopted reading is called "paddle" or
  // "review"; the comparison itself is the same for both.
  const bool paddle = text::casefold(label).find("paddle") != std::string::npos;
  const std::string page_image = "page-" + detail::padded(n) + ".png";
  Json issues = Json::array();
  if (!records.is_array()) records = Json::array();

  // Every region is matched against the spans of the Markdown as it came: a replacement made for
  // one region can then never shift or split the spans a later region is matched against.
  std::vector<detail::Span> spans;
  for (const markup_outline::Span& m : markup_outline::math_spans(md)) spans.push_back({m.start, m.end, std::string(m.text)});
  // A span serves one region at most, so two regions with the same formula are paired with
  // successive spans.
  std::set<std::size_t> used;
  std::vector<std::pair<std::size_t, std::string>> replacements;  // span index, new text

  const std::size_t total = regions.is_array() ? regions.size() : 0;
  for (std::size_t k = 0; k < total; ++k) {
    const Json& region = regions[k];
    const std::string latex = region.is_object() ? json::text_or_empty(region, "latex") : std::string();
    const std::vector<std::string> tags = detail::tags_of(latex);
    const std::string without_tag = text::strip(detail::tag_with_group().sub(latex, ""));
    std::string number;
    // A tag inside the LaTeX wins over the separate number field. Parentheses around the field are
    // stripped, so "(2)" matches \tag{2}.
    if (!tags.empty()) {
      number = tags.front();
    } else {
      number = text::strip(json::text_or_empty(region, "number"), "()");
    }
    const Json& bbox = detail::at(region, "bbox");
    if (latex.empty() || bbox.empty()) {
      issues.push_back({{"page", n}, {"type", "formula-verification-unmapped"},
                        {"detail", "公式或原页坐标缺失，请核对原页。"}, {"image", page_image}, {"number", number}});
      continue;
    }

    std::optional<std::size_t> target;
    const std::string wanted = canonical(without_tag);
    for (std::size_t i = 0; i < spans.size() && !target; ++i) {
      const markup_outline::Formula formula = markup_outline::formula(spans[i].text);
      if (used.count(i) || !formula.display) continue;
      const std::string body = text::strip(formula.tex);
      const std::vector<std::string> body_tags = detail::tags_of(body);
      // Numbers rule a span out only when both sides have one; a span without a tag can still
      // match by content.
      if (!number.empty() && !body_tags.empty() &&
          std::find(body_tags.begin(), body_tags.end(), number) == body_tags.end()) {
        continue;
      }
      if (canonical(text::strip(detail::tag_without_group().sub(body, ""))) == wanted) {
        target = i;
        used.insert(i);
      }
    }

    // The name uses the region's index from zero, so region 1 of page 3 gives
    // verified-math-p003-001.png. Skipped regions leave gaps in the numbering.
    const std::string crop = "verified-math-p" + detail::padded(n) + "-" + detail::padded(static_cast<int>(k)) + ".png";
    pdf::Rect clip;
    try {
      clip = detail::crop_clip(bbox, page.rect());
      page.save_png(out / files::path_from_utf8(crop), 3.0, clip);
    } catch (const Error& error) {
      // A bad box or a render the PDF library refuses is this formula's issue; a file that
      // cannot be written in the output folder is the conversion's failure.
      if (dynamic_cast<const OSError*>(&error)) throw;
      issues.push_back({{"page", n}, {"type", "formula-verification-unmapped"},
                        {"detail", std::string("无法定位公式原图：") + error.what()}, {"image", page_image}, {"number", number}});
      continue;
    }
    records.push_back({{"page", n}, {"kind", "formula-verification"}, {"image", crop},
                       {"bbox", Json::array({clip.x0, clip.y0, clip.x1, clip.y1})}, {"mineru_latex", latex},
                       {"review_model", label}});
    // The reference stays valid because nothing else is appended to records during this iteration.
    Json& record = records.back();
    // The crop and its record are kept for an unmatched formula, so the issue can point to the
    // picture.
    if (!target) {
      issues.push_back({{"page", n}, {"type", "formula-verification-unmapped"},
                        {"detail", "未能匹配该行间公式，请对照对应原图。"}, {"mineru_latex", latex}, {"image", crop},
                        {"number", number}});
      continue;
    }

    try {
      const std::string crop_bytes = files::read_bytes(out / files::path_from_utf8(crop));
      // Inside the formula's scope: a configuration whose identity cannot be computed fails this
      // formula, not the conversion.
      const std::string key = hash::sha256_hex(crop_bytes + models.stage_identity("formula_review") +
                                               std::string(CACHE_VERSION));
      const fs::path cache = ROOT() / "work" / "cache" / files::path_from_utf8(key + ".txt");
      if (status) {
        status("recognize",
               "第 " + std::to_string(n) + " 页：" + label + " 核对行间公式 " + std::to_string(k + 1) + "/" +
                   std::to_string(total),
               Json::object());
      }
      std::optional<std::string> cleaned;
      std::error_code ec;
      if (fs::is_regular_file(cache, ec)) {
        std::string stored = files::read_text(cache, json::Bom::Forbidden);
        // A stored reading passes the same check as a fresh one; an empty or faulty file is
        // ignored and later overwritten.
        if (!detail::reading_fault(stored, latex)) cleaned = std::move(stored);  // else read again
      }
      if (!cleaned) {
        Json content = Json::array();
        content.push_back({{"type", "image"}, {"image", Json::binary(std::vector<std::uint8_t>(crop_bytes.begin(), crop_bytes.end()))}});
        content.push_back({{"type", "text"}, {"text", "Formula Recognition:"}});
        const Json messages = Json::array({Json{{"role", "user"}, {"content", content}}});
        const engine::Generation answer =
            models.generate(messages, engine::GenerateOptions{.kind = "document", .max_tokens = 2000, .stage = "formula_review"});
        std::string text = detail::clean_reading(answer.text, number);
        // Thrown before the write below, so a faulty answer never reaches the cache and the next
        // run asks the model again.
        if (auto fault = detail::reading_fault(text, latex)) throw ValueError(*fault);
        files::make_folders(cache.parent_path());
        files::atomic_text(cache, text);
        cleaned = std::move(text);
      }
      // The cache holds the text from before this step, so stored and fresh readings are both
      // sanitised here.
      const std::string second = detail::sanitize_tex(*cleaned);
      // This check makes adoption possible at all: whatever gets past it has no structural defects
      // and may replace a defective first reading.
      if (!source_defects(second).empty()) throw ValueError("第二路公式未通过明确的结构检查");
      record["review_latex"] = second;
      record["review_model"] = label;
      if (paddle) record["paddle_latex"] = second;
      // Agreement ends here with the reading in the record and no issue. Tags are left out on both
      // sides, so a number alone makes no difference.
      if (canonical(without_tag) == canonical(second)) continue;

      const std::vector<std::string> primary = source_defects(without_tag);
      const bool taken = !primary.empty();
      record["adopted"] = taken ? (paddle ? "paddle" : "review") : "mineru";
      Json issue = {{"page", n}, {"type", "formula-disagreement"}, {"image", crop}, {"number", number},
                    {"detail", taken ? "主识别结果存在明确结构错误，已采用通过结构检查的第二路结果；仍请对照截图核对。"
                                     : "两路公式识别存在差异，保留主识别原结果；第二路候选和截图供复核，不自动判定数学正确性。"},
                    {"mineru_latex", latex}, {"review_latex", second}, {"review_model", label}};
      if (paddle) issue["paddle_latex"] = second;
      issue["adopted"] = record["adopted"];
      issue["primary_defects"] = primary;
      issues.push_back(std::move(issue));
      if (taken) {
        std::string replacement = "\\[\n" + second;
        // The tag is copied from the Markdown, as cleaning removed any from the second reading. A
        // number known only from the region is not added.
        if (auto tag = detail::tag_without_group().search(spans[*target].text)) replacement += "\n" + std::string(tag->group());
        replacements.emplace_back(*target, replacement + "\n\\]");
      }
    } catch (const Error& error) {
      // Nothing has been queued for replacement when an error lands here from the reading or its
      // checks, so the Markdown keeps its own formula.
      issues.push_back({{"page", n}, {"type", "formula-verification-failed"}, {"image", crop}, {"number", number},
                        {"detail", std::string(error.what()) + "；保留 MinerU 结果待复核。"}});
    }
  }

  std::string result(md);
  // Replaced from the last span to the first: a new text of another length shifts only what
  // follows it, so the offsets of earlier spans still hold. This relies on the spans being listed
  // in text order.
  std::sort(replacements.begin(), replacements.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [index, text] : replacements) {
    result.replace(spans[index].start, spans[index].end - spans[index].start, text);
  }
  return {result, issues};
}

}  // namespace rovuqx::equation_recheck
