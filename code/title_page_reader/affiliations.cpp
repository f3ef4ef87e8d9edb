// Affiliation paragraphs above the abstract heading, each key raised beside its address baseline.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "base/text.h"
#include "code/paper_facts/paper_facts.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader::detail {

namespace {

// Picks the span that stands for the row's baseline and type size. Length is measured without
// outer blanks, a tie keeps the earlier span, and an empty row gives null.
const Span* longest(const Row& row) {
  const Span* best = nullptr;
  std::size_t n = 0;
  for (const Span* s : row) {
    const std::size_t k = text::length(text::strip(s->text));
    if (!best || k > n) {
      best = s;
      n = k;
    }
  }
  return best;
}

// Accepts one lowercase letter or a number from 1 to 99. With a base size of 10 the key must be
// larger than 4.5 and smaller than 8.6, and raised by 1.8 to 7.8. Zero size is refused before the
// division.
bool raised_key(const Span& key, const Span& base, double size) {
  static const rx::Regex marker(R"([a-z]|[1-9][0-9]?)");
  if (!marker.fullmatch(text::strip(key.text)) || size == 0) return false;
  const double ratio = key.size / size;
  const double raise = base.y - key.y;
  return 0.45 < ratio && ratio < 0.86 && size * 0.18 < raise && raise < size * 0.78;
}

}  // namespace

// A block that does not open with a raised key is skipped, but one that does and then breaks a
// rule empties the whole result, including paragraphs already accepted.
std::vector<std::string> affiliations(const std::vector<const Span*>& spans, double abstract_y) {
  static const rx::Regex contact(R"(^(?:\**\s*corresponding authors?\b|contact\s*:)|@|https?://)", rx::IGNORECASE);
  static const rx::Regex unusable("[˝´ˇ˘˙˚˜˛\\ufffd\\x00-\\x1f\\ue000-\\uf8ff]");
  static const rx::Regex key_split(R"(<sup>[a-z0-9]+</sup>)");
  // Blocks and lines in the order their indexes first occur.
  std::vector<std::pair<int, std::vector<std::pair<int, Row>>>> blocks;
  for (const Span* s : spans) {
    if (!(s->y < abstract_y - 1)) continue;
    auto b = std::find_if(blocks.begin(), blocks.end(), [&](const auto& e) { return e.first == s->block; });
    if (b == blocks.end()) b = blocks.insert(blocks.end(), {s->block, {}});
    auto l = std::find_if(b->second.begin(), b->second.end(), [&](const auto& e) { return e.first == s->line; });
    if (l == b->second.end()) l = b->second.insert(b->second.end(), {s->line, {}});
    l->second.push_back(s);
  }
  std::vector<std::string> result;
  for (auto& [block, lines] : blocks) {
    std::vector<Row> rows;
    for (auto& [line, row] : lines) {
      // Keys are recognised by what stands to their left, so spans must run from left to right.
      std::stable_sort(row.begin(), row.end(), [](const Span* a, const Span* b) { return a->x < b->x; });
      rows.push_back(row);
    }
    const Row& first = rows.front();
    if (first.size() < 2) continue;
    const Span& label = *first.front();
    const Span& primary = *longest(first);
    if (!raised_key(label, primary, primary.size)) continue;
    const double size = primary.size;
    const double left = label.x;
    std::string paragraph;
    std::optional<double> last_y;
    for (const Row& row : rows) {
      // Contact details end the paragraph; the rows before them are kept.
      if (contact.search(plain(row))) break;
      const Span& base = *longest(row);
      // At size 10 a row may differ by 1.2 in size and 9 in its left edge.
      if (std::abs(base.size - size) > size * 0.12 || std::abs(row.front()->x - left) > size * 0.9) return {};
      // Steps between rows must lie between 7 and 18 at size 10.
      if (last_y && !(size * 0.7 < base.y - *last_y && base.y - *last_y < size * 1.8)) return {};
      last_y = base.y;
      std::string line;
      const Span* previous = nullptr;
      for (const Span* s : row) {
        if (std::abs(s->size - size) < size * 0.12 && std::abs(s->y - base.y) < size * 0.09 && s->baseline_text) {
          if (special_font().search(s->font) || unusable.search(s->text)) return {};
          if (previous && s->x - previous->right > size * 0.18) line += ' ';
          // Escaping keeps angle brackets in an address from looking like the sup tags that
          // key_split cuts at later.
          line += paper_facts::html_escape(s->text);
        } else if (raised_key(*s, base, size) &&
                   (text::is_space(line) || line.empty() || text::ends_with(text::rstrip(line), ";"))) {
          line += " <sup>" + text::strip(s->text) + "</sup> ";
        } else {
          return {};
        }
        previous = s;
      }
      // Splitting and joining collapses the extra blanks set around keys.
      paragraph = append_line(paragraph, text::join(text::split(line), " "));
    }
    const std::vector<std::optional<std::string>> segments = key_split.split(paragraph);
    // "<sup>a</sup> X; <sup>b</sup> Y" splits into an empty head, X and Y. Text before the first
    // key would belong to no key, so it is refused.
    if (segments.size() < 2 || !text::strip(segments.front().value_or("")).empty()) return {};
    for (std::size_t k = 1; k < segments.size(); ++k)
      if (!paper_facts::institution(paper_facts::html_unescape(segments[k].value_or("")))) return {};
    result.push_back(paragraph);
  }
  return result;
}

}  // namespace rovuqx::title_page_reader::detail
