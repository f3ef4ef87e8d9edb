// equation_recheck: the comparison form and structural defect test of display-formula LaTeX.
//
// - canonical(text) is the form in which two recognitions of one formula are compared: spacing,
//   braces and the purely presentational commands (\left, \right, \text, \mathrm, \big, ...) as
//   whole words removed. Tags are not removed here; callers strip them first.
// - source_defects(text) lists the explicit structural defects of a formula body (no delimiters),
//   short Chinese texts in the order found: those of quality::latex_defects (empty formula,
//   unbalanced braces or \left/\right, \begin/\end that do not pair, text garbage), then a double
//   superscript or subscript. An empty list means the text is structurally sound; it
//   says nothing about mathematical correctness.
// Both are pure and thread-safe; they never raise for any text (the patterns are compiled once).
// - verify(page, md, regions, models, out, n, records, status) gives each display formula that the
//   first recognition found on page n a second reading: it renders the formula's region of the PDF
//   page to "verified-math-pNNN-KKK.png" in `out`, has the "formula_review" step of `models` read
//   it (cached under ROOT/work/cache by crop bytes and stage identity; a bare display environment
//   is matched and replaced as a whole, being its own delimiters), and keeps the first
//   reading unless that one has structural defects and the second has none. It returns the page
//   Markdown and the review issues; block records are appended to `records`. A failure inside one
//   formula (crop, stage identity, model, cache) is that formula's issue and the page goes on;
//   only an OSError of the output folder leaves verify. Not thread-safe per `records`.
// - missing_formula_images(markdown, page, issues, source_dir) appends "\n\n> ![公式](crop)" for
//   each unmapped-formula issue of `page` whose formula occurs nowhere in the page's math, whose
//   crop is not linked yet and exists in `source_dir`. It reads and changes nothing else.
// - remove_review_images(markdown, issues, records, source_dir, removed_paths) takes the review
//   links and recovery images of the formula issues out of the quoted review rows of a document
//   (outside fenced code); a recovery image of an unplaced formula's own crop becomes a plain
//   formula image. Returns the text and the number of items removed or converted; the targets of
//   removed items join `removed_paths` when given. It rewrites text only.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "platform/pdf/pdf.h"
#include "platform/settings/settings.h"

namespace rovuqx::equation_recheck {

// The data root that holds work/cache; follows settings::root() unless set.
extern settings::RootBinding ROOT;

// Last part of the second-reading cache key.
inline constexpr std::string_view CACHE_VERSION = "equation-recheck-v2-stage";

std::pair<std::string, Json> verify(const pdf::Page& page, std::string_view md, const Json& regions,
                                    engine::Models& models, const std::filesystem::path& out, int n, Json& records,
                                    const progress::Status& status);

std::string canonical(std::string_view text);

std::vector<std::string> source_defects(std::string_view text);

std::string missing_formula_images(std::string_view markdown, int page, const Json& issues,
                                   const std::filesystem::path& source_dir);

std::pair<std::string, int> remove_review_images(std::string_view markdown, const Json& issues, const Json& records,
                                                 const std::filesystem::path& source_dir,
                                                 std::set<std::string>* removed_paths = nullptr);

}  // namespace rovuqx::equation_recheck
