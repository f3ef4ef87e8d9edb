// The unit plan: blocks, blank-line gaps, headings and reference entries, over-long prose cut after
// sentence ends, never inside an atom.
#include <algorithm>
#include <optional>

#include "base/text.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"

namespace rovuqx::paper_translation {
namespace {

using Regions = std::vector<std::pair<std::size_t, std::size_t>>;

struct Span {
  std::size_t begin, end;  // byte offsets
  bool gap;
};

// Heading levels inside a reference list: a list opened by a references title runs until a heading
// of its level or above, a document-notes title or a document-notes marker.
constexpr int kNoReferences = 0;

// Cut points of an over-long prose block `value` that starts at byte `begin`: byte offsets in the
// whole text, each outside every atom.
std::vector<std::size_t> cut_candidates(std::string_view value, std::size_t begin, const Regions& regions) {
  static const rx::Regex& sentence = detail::pattern("plan.sentence");
  static const rx::Regex& space = detail::pattern("plan.space");
  std::vector<std::size_t> out;
  for (const rx::Regex* pattern : {&sentence, &space}) {
    for (const rx::Match& m : pattern->finditer(value))
      if (detail::outside(begin + m.end(), regions)) out.push_back(begin + m.end());
    if (!out.empty()) break;
  }
  return out;
}

// Pieces of at most `limit` characters where a candidate lies within reach, else up to the nearest
// candidate beyond it; every cut moves forward.
std::vector<std::pair<std::size_t, std::size_t>> split_block(std::size_t begin, std::size_t end,
                                                             const std::vector<std::size_t>& candidates,
                                                             const text::CodePointIndex& index, std::int64_t limit) {
  // Work in code points: the limit counts characters.
  const auto cp = [&](std::size_t byte) { return static_cast<std::int64_t>(index.to_code_point(byte)); };
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t start = begin;
  std::size_t next = 0;  // the first candidate after `start`: cuts only move forward
  // start < end: with a limit below 0 the length test alone would never end the loop.
  while (start < end && cp(end) - cp(start) > limit) {
    while (next < candidates.size() && candidates[next] <= start) ++next;
    std::optional<std::size_t> stop;
    for (std::size_t i = next; i < candidates.size(); ++i) {
      if (cp(candidates[i]) > cp(start) + limit) {
        if (!stop) stop = candidates[i];  // none within reach: the nearest beyond it
        break;
      }
      stop = candidates[i];  // candidates ascend: the last within reach is the largest
    }
    const std::size_t cut = stop.value_or(end);
    pieces.emplace_back(start, cut);
    start = cut;
  }
  if (start < end) pieces.emplace_back(start, end);
  return pieces;
}

}  // namespace

std::vector<Unit> plan(std::string_view source, std::int64_t limit) {
  static const rx::Regex& boundary = detail::pattern("plan.boundary");
  static const rx::Regex& heading = detail::pattern("plan.heading");  // the title is the first line's rest
  static const rx::Regex& references = detail::pattern("plan.references");

  const Regions regions = atom_regions(source);
  std::vector<Span> spans;
  std::size_t cursor = 0;
  for (const rx::Match& m : boundary.finditer(source)) {
    if (!detail::outside(m.start(), regions)) continue;
    if (m.start() > cursor) spans.push_back({cursor, m.start(), false});
    spans.push_back({m.start(), m.end(), true});
    cursor = m.end();
  }
  if (cursor < source.size()) spans.push_back({cursor, source.size(), false});

  const text::CodePointIndex index(source);
  std::vector<Unit> units;
  std::string section;
  int reference_level = kNoReferences;
  for (const Span& span : spans) {
    const std::string_view value = source.substr(span.begin, span.end - span.begin);
    for (const rx::Match& m : DOCUMENT_NOTES_MARKER().finditer(value)) {
      if (detail::outside(span.begin + m.start(), regions)) {
        reference_level = kNoReferences;
        break;
      }
    }
    std::string kind = span.gap ? "gap" : "prose";
    const std::string stripped = text::strip(value);
    if (const auto h = heading.match(stripped)) {
      section = text::strip(h->group(2));
      const int level = static_cast<int>(h->group(1).size());
      if (DOCUMENT_NOTES_TITLE().fullmatch(text::strip(text::rstrip(section, "#")))) {
        reference_level = kNoReferences;
      } else if (references.fullmatch(section)) {
        reference_level = level;
      } else if (reference_level != kNoReferences && level <= reference_level) {
        reference_level = kNoReferences;
      }
      kind = "heading";
    } else if (!span.gap) {
      kind = reference_level == kNoReferences ? "prose" : "reference";
    }
    std::vector<std::pair<std::size_t, std::size_t>> pieces{{span.begin, span.end}};
    if (kind == "prose" && static_cast<std::int64_t>(text::length(value)) > limit)
      pieces = split_block(span.begin, span.end, cut_candidates(value, span.begin, regions), index, limit);
    for (const auto& [start, stop] : pieces) {
      units.push_back(Unit{static_cast<std::int64_t>(units.size()),
                           static_cast<std::int64_t>(index.to_code_point(start)),
                           static_cast<std::int64_t>(index.to_code_point(stop)),
                           std::string(source.substr(start, stop - start)), section, kind});
    }
  }

  std::string joined;
  joined.reserve(source.size());
  for (const Unit& unit : units) joined += unit.source;
  if (joined != source) throw ValueError("翻译分段未完整覆盖英文稿，已停止");
  return units;
}

}  // namespace rovuqx::paper_translation
