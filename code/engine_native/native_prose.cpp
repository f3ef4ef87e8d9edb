// Plain-prose test: may a whole page range skip visual recognition?
#include <algorithm>

#include "base/rx.h"
#include "base/text.h"
#include "code/engine_native/engine_native.h"
#include "code/outside/hybrid/hybrid.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::engine::detail {

namespace {

// One hit anywhere in a line rejects its page. The word boundaries let "tables" pass while "Table
// 2" fails, in either case.
const rx::Regex& structure() {
  static const rx::Regex re(R"([=^_<>|±×÷]|\s{3,}|\b(?:equation|theorem|lemma|figure|table|proof)\b)", rx::IGNORECASE);
  return re;
}

const rx::Regex& words() {
  static const rx::Regex re(R"([A-Za-z]{3,}|[\u3400-\u9fff]{2,})");
  return re;
}

bool plain_page(const pdf::Page& page) {
  // The cheap questions first; the text is extracted only when they pass.
  if (page.rotation() != 0 || !page.images().empty() || !page.drawings().empty()) return false;
  pdf::TextOptions options;
  options.images = false;
  const pdf::TextPage info = page.text(options);
  std::vector<const pdf::Line*> lines;
  for (const pdf::Block& b : info.blocks) {
    if (b.type != pdf::TEXT_BLOCK) continue;
    for (const pdf::Line& l : b.lines) lines.push_back(&l);
  }
  // A page without text lines is not plain; returning here also keeps front() below valid.
  if (lines.empty()) return false;
  double left = lines.front()->bbox.x0;
  for (const pdf::Line* l : lines) left = std::min(left, l->bbox.x0);
  const double width = page.rect().width();
  std::vector<std::string> full;
  for (const pdf::Line* line : lines) {
    if (!(line->dir.x == 1 && line->dir.y == 0)) return false;
    // On a page 600 wide the limit is 45: a paragraph indent passes, while a second column or a
    // centred heading fails the page.
    if (line->bbox.x0 - left > 0.075 * width) return false;
    const std::string text = text::strip(line->text());
    for (const pdf::Span& span : line->spans) {
      if (span.flags & pdf::SUPERSCRIPT) return false;
      if (hybrid::is_math(span)) return false;
    }
    for (std::size_t k = 0; k + 1 < line->spans.size(); ++k) {
      const pdf::Span& a = line->spans[k];
      const pdf::Span& b = line->spans[k + 1];
      // A wide gap inside a line hints at table cells or columns. A span of size 10 allows a gap
      // of 12, one of size 20 allows 20.
      if (b.bbox.x0 - a.bbox.x1 > std::max(12.0, a.size)) return false;
    }
    if (structure().search(text)) return false;
    // Lines blank after stripping are let through, but a bare page number such as "12" fails the
    // page.
    if (!text.empty() && !words().search(text)) return false;
    full.push_back(text);
  }
  const std::string prose = text::join(full, " ");
  if (text::length(prose) < 150) return false;
  return quality::text_defects(prose).empty();
}

}  // namespace

// Pages count from 1 and both ends are included: 3 to 5 reads indexes 2, 3 and 4. The first page
// that fails ends the loop, and an empty range gives true.
bool plain_prose(const pdf::Document& doc, int start, int end) {
  for (int index = start - 1; index <= end - 1; ++index) {
    if (!plain_page(doc.page(index))) return false;
  }
  return true;
}

}  // namespace rovuqx::engine::detail
