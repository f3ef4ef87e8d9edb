// The readable Chinese document, its checked publication and the archive of earlier outputs.
#include <chrono>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/text.h"
#include "code/paper_translation/paper_translation.h"
#include "platform/outside/paper_scrub/paper_scrub.h"

namespace rovuqx::paper_translation {

// Builds the document by walking the units in plan order and appending, for each, its translation
// or its own source, so that no unit is dropped. Publication does this twice, with and without
// figure-caption grouping, and uses the grouped text only if its formulas still match the source.
// The file paper.zh.md is written only after the formula and number checks pass; a ValueError from
// them leaves it as it was. Archiving stands apart: it moves an earlier output into a sibling
// folder under a name taken from its content.
std::string readable_translation(std::string_view, const std::vector<Unit>& units, const Translations& translations,
                                 const Json& failures, const ReadableOptions& options) {
  std::set<std::int64_t> failed;
  for (const Json& failure : failures) {
    const auto block = failure.is_object() && failure.contains("block") ? py::to_int(failure["block"]) : std::nullopt;
    // Failure records count blocks from 1 and units count from 0, so block 5 marks unit 4. A
    // record without a readable block is passed over.
    if (block) failed.insert(*block - 1);
  }
  std::string text;
  for (const Unit& unit : units) {
    if (const auto it = translations.find(unit.index); it != translations.end()) {
      text += it->second;
    } else if (unit.kind == "gap" || unit.kind == "reference" || ordinary(unit.source).empty()) {
      // These units have nothing awaiting translation, so their source goes in without a marker.
      text += unit.source;
    } else {
      // In a draft, a unit not reached yet gets the DRAFT marker and one that has failed gets
      // SOURCE. In the final document both get SOURCE.
      const bool source_marker = options.final || failed.contains(unit.index);
      text += std::string("\n\n<!-- ") + (source_marker ? "ROVU_UNTRANSLATED_SOURCE" : "ROVU_UNTRANSLATED_DRAFT") +
              " -->\n\n" + unit.source + "\n\n";
    }
  }
  if (options.format_figures) text = paper_scrub::group_figure_captions(text);
  return text::rstrip(text) + "\n";
}

Json publish_readable_translation(const fs::path& out, std::string_view source, const std::vector<Unit>& units,
                                  const Translations& translations, const Json& failures, bool final) {
  files::make_folders(out);
  const std::string raw =
      readable_translation(source, units, translations, failures, {.final = final, .format_figures = false});
  std::string text =
      readable_translation(source, units, translations, failures, {.final = final, .format_figures = true});
  // Formula bodies, as the unit check compares them: a display formula accepted with other
  // delimiters must not fail every later draft.
  const Tally formulas = detail::atoms(source);
  // The ungrouped assembly has no simpler version to fall back on, so a formula mismatch here
  // refuses the publication.
  if (!(detail::atoms(raw) == formulas)) throw ValueError("可读译稿原始组装公式不完整，原文及已有结果已保留");
  // When only the grouping disturbed the formulas, the ungrouped text is published and the result
  // says so.
  const bool fallback = !(detail::atoms(text) == formulas);
  if (fallback) text = raw;
  // Checked after the fallback choice, so the numbers compared are those of the text about to be
  // written.
  if (!(detail::numbers(raw_prose(text)) == detail::numbers(raw_prose(source))))
    throw ValueError("可读译稿数值不完整，原文及已有结果已保留");
  const fs::path target = out / "paper.zh.md";
  settings::atomic_text(target, text);
  return Json{{"final", files::utf8(target)},
              {"failed_count", failures.size()},
              {"failed_units", failures},
              {"content_coverage", 1},
              {"draft", true},
              {"formatting_fallback", fallback}};
}

void archive(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  const std::string bytes = files::read_bytes(path);
  // The content names the copy: paper.zh.md becomes paper.zh-<12 hex digits>.md, and archiving the
  // same bytes again leads to the same name.
  const std::string digits = hash::sha256_hex(bytes).substr(0, 12);
  const fs::path folder = path.parent_path() / "translation-previous";
  // A link of that name is no folder of the job's: removed (never its target), so that the
  // earlier translation stays beside the job instead of moving wherever the link points.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) files::remove_file(folder, "早前译稿文件夹的链接");
  files::make_folders(folder, "早前译稿文件夹");
  if (!fs::is_directory(fs::symlink_status(folder, ec)))
    throw OSError("无法保留早前译稿：" + files::utf8(folder) + " 不是文件夹");
  const std::string stem = files::utf8(path.stem());
  const std::string suffix = files::utf8(path.extension());
  fs::path target = folder / files::path_from_utf8(stem + "-" + digits + suffix);
  if (fs::exists(target, ec)) {
    // Equal bytes mean the copy is already kept, so the original can go. Other bytes under the
    // same name get a nanosecond time in the new name, and both files stay.
    if (files::read_bytes(target) == bytes) {
      fs::remove(path);
      return;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::current().wall_now().time_since_epoch());
    target = folder / files::path_from_utf8(stem + "-" + digits + "-" + std::to_string(now.count()) + suffix);
  }
  fs::rename(path, target);
}

}  // namespace rovuqx::paper_translation
