/*
 * Selects the issues of one page that name a well-formed crop, then compares their formulas with
 * those in the page by canonical form. Issues that pass the formula, link and file checks each add
 * an image to a growing copy of the text. Later issues are checked against that copy, so two
 * issues with the same crop add it once.
 */
#include <set>

#include "base/files.h"
#include "base/rx.h"
#include "code/engine_text/engine_text.h"
#include "code/equation_recheck/equation_recheck.h"
#include "platform/outside/markup_outline/markup_outline.h"

namespace rovuqx::equation_recheck {

std::string missing_formula_images(std::string_view markdown, int page, const Json& issues,
                                   const std::filesystem::path& source_dir) {
  static const rx::Regex crop_name(R"(verified-math-p(\d+)-\d+\.png\Z)");
  static const rx::Regex any_tag(R"(\\tag\*?\s*\{[^}]*\})");
  // Tags must go before canonical, which deletes the braces their pattern needs: "a+b \tag{3}"
  // ends as "a+b".
  auto body = [](std::string_view tex) { return canonical(any_tag.sub(tex, "")); };

  std::vector<const Json*> picked;
  if (issues.is_array()) {
    for (const Json& issue : issues) {
      if (!issue.is_object() || json::text_or_empty(issue, "type") != "formula-verification-unmapped") continue;
      const Json& number = json::get(issue, "page");
      if (!number.is_number_integer() || number.get<std::int64_t>() != page) continue;
      // The full match admits a bare file name only; a value with a folder in front is dropped.
      if (crop_name.fullmatch(json::text_or_empty(issue, "image"))) picked.push_back(&issue);
    }
  }
  std::string result(markdown);
  if (picked.empty()) return result;

  std::set<std::string> present;
  for (const rx::Match& m : engine::MATH().finditer(markdown)) present.insert(body(markup_outline::formula(m.group()).tex));
  for (const Json* issue : picked) {
    const std::string image = json::text_or_empty(*issue, "image");
    if (present.count(body(json::text_or_empty(*issue, "mineru_latex")))) continue;
    if (result.find("(" + image + ")") != std::string::npos) continue;
    std::error_code ec;
    // With the error_code overload a failed lookup counts as no file instead of throwing.
    if (!std::filesystem::is_regular_file(source_dir / files::path_from_utf8(image), ec)) continue;
    result += "\n\n> ![公式](" + image + ")";
  }
  return result;
}

}  // namespace rovuqx::equation_recheck
