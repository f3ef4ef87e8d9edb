#include "platform/outside/paper_scrub/paper_scrub.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/text.h"

namespace rovuqx::paper_scrub {

const rx::Regex& WATERMARK() {
  static const rx::Regex re(R"((?:Downloaded\s+(?:from|by)\s+\S.{0,300})"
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

// Standard LaTeX heads end at 12-13 % of the page height and folios begin at 87 %. A first or
// last row of the page counts too while it lies within a quarter of the page from its edge
// (heads set lower, a first page's folio set higher).
constexpr double BAND = 0.15;
constexpr double ROW_BAND = 0.25;

// A repository stamp: identifier, version, category and date, as the repository sets them.
const rx::Regex& repository_stamp() {
  static const rx::Regex re(
      R"(arXiv:(?:\d{4}\.\d{4,5}|[a-z][a-z.\-]*/\d{7})v\d+\s*\[[^\]\n]{1,40}\]\s+\d{1,2}\s+[a-z]{3,9}\.?\s+\d{4})",
      rx::IGNORECASE);
  return re;
}

const rx::Regex& bare_number() {
  static const rx::Regex re(R"([\-–—\s]*(\d{1,5})[\-–—\s]*)");
  return re;
}

const rx::Regex& letter() {
  static const rx::Regex re(R"([^\W\d_])");
  return re;
}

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

struct PageLine {
  std::string text;  // trimmed
  pdf::Rect box;
  double size = 0;  // the largest span size
  bool horizontal = true;
  std::optional<long> number;  // the value of a bare number
  bool ignored = false;
};

struct PageScan {
  bool readable = false;
  pdf::Rect rect;
  std::vector<PageLine> lines;
  double body = 0;  // the size most of the page's characters are set in
};

// Type this much larger than the page's body is display type: a title, a heading, a section
// number, never a running head or a folio.
constexpr double DISPLAY = 1.1;

bool display_type(const PageScan& page, const PageLine& line) { return line.size > DISPLAY * page.body; }

PageScan scan_page(const pdf::Document& doc, int index) {
  PageScan scan;
  pdf::TextOptions options;
  options.images = false;
  pdf::TextPage page;
  try {
    page = doc.page(index).text(options);
  } catch (const Error&) {
    return scan;
  }
  scan.readable = true;
  scan.rect = page.rect;
  std::map<double, std::size_t> chars_by_size;
  for (const pdf::Block& b : page.blocks) {
    for (const pdf::Line& l : b.lines) {
      PageLine line;
      line.text = text::strip(l.text());
      if (line.text.empty()) continue;
      line.box = l.bbox;
      for (const pdf::Span& s : l.spans) {
        line.size = std::max(line.size, s.size);
        chars_by_size[std::round(s.size * 2) / 2] += text::length(s.text);
      }
      line.horizontal = std::abs(l.dir.x) >= 0.9 && std::abs(l.dir.y) <= 0.1;
      if (line.horizontal) {
        if (auto m = bare_number().fullmatch(line.text)) line.number = std::stol(std::string(m->group(1)));
      }
      scan.lines.push_back(std::move(line));
    }
  }
  std::size_t most = 0;
  for (const auto& [size, n] : chars_by_size) {
    if (n > most) {
      most = n;
      scan.body = size;
    }
  }
  return scan;
}

// A column of margin line numbers: the edge its numbers align on and their size.
struct NumberColumn {
  bool right_aligned = false;
  double edge = 0;
  double size = 0;
};

constexpr double EDGE_TOLERANCE = 1.0;

// Whether the numbers of a column (top to bottom) step by one line pitch per number: half the
// neighbours at least lie their numbers' difference times one pitch apart (the others across a
// paragraph's or a display's space), and that pitch is a line's, at most three times the body
// size (double-spaced review copies included).
bool line_pitches(const PageScan& page, const std::vector<std::size_t>& column) {
  std::vector<double> pitches;
  for (std::size_t k = 1; k < column.size(); ++k) {
    const PageLine& a = page.lines[column[k - 1]];
    const PageLine& b = page.lines[column[k]];
    pitches.push_back((b.box.y0 - a.box.y0) / static_cast<double>(*b.number - *a.number));
  }
  std::vector<double> sorted = pitches;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double pitch = sorted[sorted.size() / 2];
  const double body = std::max(page.body, page.lines[column.front()].size);
  if (pitch <= 0 || pitch > 3 * body) return false;
  std::size_t steady = 0;
  for (double p : pitches)
    if (std::abs(p - pitch) <= 0.2 * pitch) ++steady;
  return 2 * steady >= pitches.size();
}

// Whether the numbers stand beside most of the lines along the column: of the text lines whose
// near end lies where the numbered lines begin (or end, for numbers on their right), within the
// column's height, three in four share a row with a number.
bool beside_most_lines(const PageScan& page, const std::vector<std::size_t>& column,
                       const std::vector<const PageLine*>& texts) {
  std::size_t right_of = 0;
  double from = 1e9, to = -1e9;  // where the numbered text lines begin (or end)
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (texts[k]->box.x0 >= page.lines[column[0]].box.x1) ++right_of;
  }
  const bool text_right = 2 * right_of >= texts.size();
  for (const PageLine* t : texts) {
    const double near = text_right ? t->box.x0 : t->box.x1;
    from = std::min(from, near);
    to = std::max(to, near);
  }
  double numbers_from = 1e9, numbers_to = -1e9;
  for (std::size_t i : column) {
    numbers_from = std::min(numbers_from, text_right ? page.lines[i].box.x0 : page.lines[i].box.x1);
    numbers_to = std::max(numbers_to, text_right ? page.lines[i].box.x0 : page.lines[i].box.x1);
  }
  // Text that begins at the numbers' own edge is text the numbers do not stand beside.
  if (text_right) {
    from = std::min(from, numbers_from);
  } else {
    to = std::max(to, numbers_to);
  }
  const double top = page.lines[column.front()].box.y0;
  const double bottom = page.lines[column.back()].box.y1;
  std::size_t along = 0, numbered = 0;
  for (const PageLine& l : page.lines) {
    if (l.number || !l.horizontal) continue;
    const double middle = (l.box.y0 + l.box.y1) / 2;
    const double near = text_right ? l.box.x0 : l.box.x1;
    if (middle < top || middle > bottom || near < from - EDGE_TOLERANCE || near > to + 2) continue;
    ++along;
    for (std::size_t i : column) {
      if (pdf::same_row(l.box, page.lines[i].box)) {
        ++numbered;
        break;
      }
    }
  }
  return 4 * numbered >= 3 * along;
}

// Review copies number the lines in the margin: a column of bare numbers, aligned on one edge,
// rising downwards line by line, each beside a line of text. The text beside it is set larger or
// is a long line, which tells the numbers from the first column of a table. Section numbers at a
// column's edge rise too, but paragraphs stand between them: a number column steps by one line
// pitch per number and stands beside most of the lines along it.
// Returns the columns found.
std::vector<NumberColumn> mark_line_numbers(PageScan& page) {
  std::vector<NumberColumn> found;
  std::vector<std::size_t> numbers;
  for (std::size_t i = 0; i < page.lines.size(); ++i)
    if (page.lines[i].number) numbers.push_back(i);
  if (numbers.size() < 3) return found;
  const double long_line = 0.25 * page.rect.width();
  // The nearest line of text on the number's row, when the number reads as its line number.
  auto beside_text = [&](const PageLine& n) -> const PageLine* {
    const PageLine* beside = nullptr;
    double nearest = 0;
    for (const PageLine& l : page.lines) {
      if (l.number || !l.horizontal) continue;
      if (l.box.intersect(n.box).area() > 0.2 * n.box.area()) return nullptr;  // printed over text
      if (!pdf::same_row(l.box, n.box)) continue;
      const double gap = std::max(l.box.x0 - n.box.x1, n.box.x0 - l.box.x1);
      if (gap >= 2 && (n.size < 0.95 * l.size || l.box.width() >= long_line) && (!beside || gap < nearest)) {
        beside = &l;
        nearest = gap;
      }
    }
    return beside;
  };
  for (const bool right_aligned : {true, false}) {
    auto edge = [&](std::size_t i) { return right_aligned ? page.lines[i].box.x1 : page.lines[i].box.x0; };
    std::vector<std::size_t> order = numbers;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return edge(a) < edge(b); });
    std::size_t start = 0;
    while (start < order.size()) {
      std::size_t end = start + 1;
      while (end < order.size() && edge(order[end]) - edge(order[end - 1]) <= EDGE_TOLERANCE) ++end;
      std::vector<std::size_t> column(order.begin() + static_cast<std::ptrdiff_t>(start),
                                      order.begin() + static_cast<std::ptrdiff_t>(end));
      start = end;
      if (column.size() < 3) continue;
      std::sort(column.begin(), column.end(),
                [&](std::size_t a, std::size_t b) { return page.lines[a].box.y0 < page.lines[b].box.y0; });
      bool rising = true;
      std::vector<const PageLine*> texts;
      for (std::size_t k = 0; k < column.size(); ++k) {
        if (k && *page.lines[column[k]].number <= *page.lines[column[k - 1]].number) rising = false;
        if (const PageLine* t = beside_text(page.lines[column[k]])) texts.push_back(t);
      }
      if (!rising || 4 * texts.size() < 3 * column.size()) continue;
      if (!line_pitches(page, column) || !beside_most_lines(page, column, texts)) continue;
      double size = 0;
      for (std::size_t i : column) {
        page.lines[i].ignored = true;
        size += page.lines[i].size;
      }
      found.push_back({right_aligned, edge(column.front()), size / static_cast<double>(column.size())});
    }
  }
  return found;
}

// The numbering runs through the whole paper, and a page with few lines, or with lines the
// column test cannot vouch for, has its numbers in the same place: bare numbers on the edge of a
// column found elsewhere, in its type, are line numbers too.
void mark_known_line_numbers(PageScan& page, const std::vector<NumberColumn>& columns) {
  for (PageLine& l : page.lines) {
    if (!l.number || l.ignored) continue;
    for (const NumberColumn& c : columns) {
      const double edge = c.right_aligned ? l.box.x1 : l.box.x0;
      if (std::abs(edge - c.edge) <= EDGE_TOLERANCE && std::abs(l.size - c.size) <= 0.5) l.ignored = true;
    }
  }
}

void mark_stamps(PageScan& page) {
  for (PageLine& l : page.lines) {
    if (!l.horizontal && repository_stamp().fullmatch(l.text)) l.ignored = true;
  }
}

// The lines where a page's furniture stands: the top and bottom bands and the first and last
// rows of the page. `top` tells which end each one is at.
struct MarginLine {
  std::size_t line;
  bool top;
};

std::vector<MarginLine> margin_lines(const PageScan& page) {
  std::vector<std::size_t> body;
  for (std::size_t i = 0; i < page.lines.size(); ++i)
    if (!page.lines[i].ignored && page.lines[i].horizontal) body.push_back(i);
  std::vector<MarginLine> out;
  if (body.empty()) return out;
  const pdf::Rect* first = &page.lines[body.front()].box;
  const pdf::Rect* last = first;
  for (std::size_t i : body) {
    const pdf::Rect& b = page.lines[i].box;
    if (b.y0 < first->y0) first = &b;
    if (b.y1 > last->y1) last = &b;
  }
  const double h = page.rect.height();
  for (std::size_t i : body) {
    const pdf::Rect& b = page.lines[i].box;
    if (b.y1 <= page.rect.y0 + (pdf::same_row(b, *first) ? ROW_BAND : BAND) * h) {
      out.push_back({i, true});
    } else if (b.y0 >= page.rect.y1 - (pdf::same_row(b, *last) ? ROW_BAND : BAND) * h) {
      out.push_back({i, false});
    }
  }
  return out;
}

}  // namespace

std::pair<int, int> copy_share(int begin, int end, int copies, int k) {
  const long long length = std::max(0, end - begin);
  const auto bound = [&](int j) { return begin + static_cast<int>(length * j / copies); };
  return {bound(k), bound(k + 1)};
}

std::vector<IgnoredLines> ignored_pdf_lines(const pdf::Document& doc) {
  return ignored_pdf_lines(std::vector<pdf::Document>{doc}, 0, doc.page_count());
}

std::vector<IgnoredLines> ignored_pdf_lines(const std::vector<pdf::Document>& copies, int first, int end) {
  if (copies.empty()) return {};
  const std::size_t pages = static_cast<std::size_t>(copies.front().page_count());
  std::vector<PageScan> scans(pages);
  std::vector<std::vector<NumberColumn>> columns(pages);  // by page, joined in page order below
  std::vector<std::exception_ptr> errors(copies.size());
  const int n = static_cast<int>(copies.size());
  const int all = static_cast<int>(pages);
  first = std::clamp(first, 0, all);
  end = std::clamp(end, first, all);
  // Each page's own marks need that page alone.
  const auto scan_every = [&](std::size_t k) {
    try {
      std::vector<int> order;
      for (const auto& [begin, stop] : {std::pair{first, end}, std::pair{0, first}, std::pair{end, all}}) {
        const auto [from, to] = copy_share(begin, stop, n, static_cast<int>(k));
        for (int i = from; i < to; ++i) order.push_back(i);
      }
      for (const int index : order) {
        const auto i = static_cast<std::size_t>(index);
        scans[i] = scan_page(copies[k], static_cast<int>(i));
        if (!scans[i].readable) continue;
        columns[i] = mark_line_numbers(scans[i]);
        mark_stamps(scans[i]);
      }
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < copies.size(); ++k) threads.emplace_back(scan_every, k);
    scan_every(0);
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  std::size_t readable = 0;
  std::vector<NumberColumn> number_columns;
  for (std::size_t i = 0; i < pages; ++i) {
    readable += scans[i].readable;
    number_columns.insert(number_columns.end(), columns[i].begin(), columns[i].end());
  }
  for (PageScan& page : scans) mark_known_line_numbers(page, number_columns);
  const std::size_t needed =
      std::max<std::size_t>(2, static_cast<std::size_t>(std::ceil(0.3 * static_cast<double>(readable))));

  std::vector<std::vector<MarginLine>> margins(scans.size());
  std::map<std::string, std::set<std::size_t>> keys;  // recurring text: the pages it is on
  std::map<long, std::set<std::size_t>> offsets;      // folio value minus page number: the pages
  for (std::size_t p = 0; p < scans.size(); ++p) {
    margins[p] = margin_lines(scans[p]);
    for (const MarginLine& m : margins[p]) {
      const PageLine& l = scans[p].lines[m.line];
      if (l.number) {
        if (!display_type(scans[p], l)) offsets[*l.number - static_cast<long>(p + 1)].insert(p);
      } else if (letter().search(l.text)) {
        keys[(m.top ? "top:" : "bottom:") + line_key(l.text)].insert(p);
      }
    }
  }
  // A head recurs on 30 % of the pages, or, as a chapter's own head does in a long book or
  // manual, on at least three pages and on every other page at least of the stretch it spans.
  std::set<std::string> heads;
  for (const auto& [key, on] : keys) {
    const std::size_t stretch = *on.rbegin() - *on.begin() + 1;
    if (on.size() >= needed || (on.size() >= 3 && 2 * on.size() >= stretch)) heads.insert(key);
  }
  std::optional<long> folio_offset;
  std::size_t best = 0;
  for (const auto& [offset, on] : offsets) {
    if (on.size() >= needed && on.size() > best) {
      best = on.size();
      folio_offset = offset;
    }
  }

  std::vector<IgnoredLines> out(scans.size());
  for (std::size_t p = 0; p < scans.size(); ++p) {
    PageScan& page = scans[p];
    // The title of the paper may come back as the running head of the later pages; on the
    // first page, where it is set large, it stays. (It still counts as an occurrence of the head.)
    std::erase_if(margins[p], [&](const MarginLine& m) {
      const PageLine& l = page.lines[m.line];
      return display_type(page, l) && (p == 0 || l.number);
    });
    std::vector<std::size_t> folios;
    for (const MarginLine& m : margins[p]) {
      PageLine& l = page.lines[m.line];
      if (l.number) {
        if (folio_offset && *l.number - static_cast<long>(p + 1) == *folio_offset) {
          l.ignored = true;
          folios.push_back(m.line);
        }
      } else if (letter().search(l.text) && heads.count((m.top ? "top:" : "bottom:") + line_key(l.text))) {
        l.ignored = true;
      }
    }
    for (const MarginLine& m : margins[p]) {
      PageLine& l = page.lines[m.line];
      for (std::size_t f : folios) {
        if (pdf::same_row(l.box, page.lines[f].box)) l.ignored = true;
      }
    }
    for (const PageLine& l : page.lines)
      if (l.ignored) out[p].push_back(l.box);
  }
  return out;
}

}  // namespace rovuqx::paper_scrub
