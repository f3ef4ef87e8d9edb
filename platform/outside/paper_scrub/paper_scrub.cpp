#include "platform/outside/paper_scrub/paper_scrub.h"

#include <cmath>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/text.h"

namespace rovuqx::paper_scrub {

const rx::Regex& WATERMARK() {
  static const rx::Regex re(
      R"((?:arXiv:(?:\d{4}\.\d{4,5}|[a-z][a-z.\-]*/\d{7})(?:v\d+)?(?:\s*\[[^\]\n]{1,40}\])?(?:\s+\d{1,2}\s+[a-z]{3,9}\.?\s+\d{4})?)"
      R"(|Downloaded\s+(?:from|by)\s+\S.{0,300})"
      R"(|Authorized\s+licensed\s+use\s+limited\s+to\b.{0,300})"
      R"(|This\s+article\s+is\s+protected\s+by\s+copyright\.?(?:\s+All\s+rights\s+reserved\.?)?)"
      R"(|For\s+personal\s+use\s+only\.?)"
      R"(|(?:Confidential|Draft|Do\s+not\s+distribute)\.?)"
      R"(|Preprint\.?(?:\s+Under\s+review\.?)?))",
      rx::IGNORECASE);
  return re;
}

bool overlaps_ignored(const pdf::Rect& rect, const IgnoredLines& ignored) {
  for (const pdf::Rect& box : ignored) {
    if (rect.is_empty()) {
      if (box.contains({(rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2})) return true;
    } else if (rect.intersect(box).area() >= 0.5 * rect.area()) {
      return true;
    }
  }
  return false;
}

namespace {

// The recurring part of a margin line: case-folded, digits as "#", white space collapsed.
std::string line_key(const std::string& line) {
  std::string folded = text::casefold(text::join(text::split(line), " "));
  std::string key;
  bool in_digits = false;
  for (char c : folded) {
    if (c >= '0' && c <= '9') {
      if (!in_digits) key += '#';
      in_digits = true;
    } else {
      key += c;
      in_digits = false;
    }
  }
  return key;
}

struct MarginLine {
  std::string key;
  pdf::Rect box;
};

}  // namespace

std::vector<IgnoredLines> ignored_pdf_lines(const pdf::Document& doc) {
  const int pages = doc.page_count();
  std::vector<IgnoredLines> out(static_cast<std::size_t>(pages));
  if (pages < 3) return out;
  std::vector<std::vector<MarginLine>> margins(static_cast<std::size_t>(pages));
  std::map<std::string, std::set<int>> seen;
  pdf::TextOptions options;
  options.images = false;
  for (int i = 0; i < pages; ++i) {
    pdf::TextPage page;
    try {
      page = doc.page(i).text(options);
    } catch (const Error&) {
      continue;
    }
    const double top = page.rect.y0 + 0.1 * page.rect.height();
    const double bottom = page.rect.y1 - 0.1 * page.rect.height();
    for (const pdf::Block& b : page.blocks) {
      for (const pdf::Line& l : b.lines) {
        const char* band = l.bbox.y1 <= top ? "top:" : l.bbox.y0 >= bottom ? "bottom:" : nullptr;
        if (!band) continue;
        const std::string key = line_key(l.text());
        if (key.empty()) continue;
        margins[static_cast<std::size_t>(i)].push_back({band + key, l.bbox});
        seen[band + key].insert(i);
      }
    }
  }
  const std::size_t needed = std::max<std::size_t>(3, static_cast<std::size_t>(std::ceil(0.3 * pages)));
  for (int i = 0; i < pages; ++i) {
    for (const MarginLine& m : margins[static_cast<std::size_t>(i)]) {
      if (seen[m.key].size() >= needed) out[static_cast<std::size_t>(i)].push_back(m.box);
    }
  }
  return out;
}

}  // namespace rovuqx::paper_scrub
