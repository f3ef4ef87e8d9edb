// The abstract body: proved a regular block of prose before any of it is kept.
#include <algorithm>

#include "base/text.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader::detail {

// Gives back the joined text and the sum of the formula counts from render_line. Any doubt throws
// UncertainLayout, so a caller does not receive a partial abstract.
std::pair<std::string, int> abstract_body(const std::vector<const Span*>& spans) {
  static const rx::Regex prose(R"([A-Za-z]{2})");
  static const rx::Regex sentence_end(R"([.!?][”’"]?$)");
  std::vector<const Span*> base, ornaments;
  for (const Span* s : spans) {
    if (!s->baseline_text) throw UncertainLayout();
    (radical_part(*s).empty() ? base : ornaments).push_back(s);
  }
  const std::vector<Row> rows = nearby_rows(base, 0.75);
  if (rows.empty()) throw UncertainLayout();

  std::vector<double> sizes;
  for (const Span* s : base)
    if (text::split(s->text).size() >= 3) sizes.push_back(s->size);
  if (sizes.empty()) throw UncertainLayout();
  std::sort(sizes.begin(), sizes.end());
  // The median over spans of three or more words, so short symbols and indexes do not shift it. An
  // even count takes the upper middle: 9 and 10 give 10.
  const double size = sizes[sizes.size() / 2];

  // Each drawn radical piece sits just above exactly one row.
  std::vector<Row> extras(rows.size());
  for (const Span* piece : ornaments) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double below = rows[i].front()->y - piece->y;
      // At size 10 the piece must lie more than 3.2 and less than 11.5 above the row's first span.
      if (0.32 * size < below && below < 1.15 * size) candidates.push_back(i);
    }
    if (candidates.size() != 1) throw UncertainLayout();
    extras[candidates.front()].push_back(piece);
  }

  std::string result;
  int formulas = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // A row needs two adjacent letters in a font not known as mathematical; otherwise it may be a
    // displayed formula.
    if (std::none_of(row.begin(), row.end(),
                     [&](const Span* s) { return prose.search(s->text) && !known_math(s->font); }))
      throw UncertainLayout();
    if (i > 0) {
      const double pitch = row.front()->y - rows[i - 1].front()->y;
      // At size 10, rows must be between 6.5 and 25 apart, which rules out overlaps and large
      // gaps.
      if (!(0.65 * size < pitch && pitch < 2.5 * size)) throw UncertainLayout();
    }
    if (std::any_of(row.begin(), row.end(),
                    [&](const Span* s) { return s->size < 0.85 * size || s->size > 1.16 * size; }))
      throw UncertainLayout();
    auto [line, count] = render_line(row, extras[i], size);
    result = append_line(result, line);
    formulas += count;
  }
  // Fewer than 24 words or a missing final stop suggests a fragment.
  if (text::split(result).size() < 24 || !sentence_end.search(result)) throw UncertainLayout();
  return {result, formulas};
}

}  // namespace rovuqx::title_page_reader::detail
