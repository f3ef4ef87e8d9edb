// The printed title of a first page: the larger-type line or run of lines that reads like a title.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {

namespace detail {

namespace {

// Takes two bytes in UTF-8, so join_title_lines removes it by its size and not as one char.
constexpr std::string_view SOFT_HYPHEN = "\u00AD";

// Sorts its own copy; an even count gives the mean of the middle two, so 10 and 12 give 11. The
// vector must not be empty, which title_from_rows ensures by returning early without rows.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Python's round(x, 1) for the reading-order key: half to even on the decimal value.
double round1(double x) { return std::nearbyint(x * 10) / 10; }

}  // namespace

// Applied to a starting row and again to each joined run, because joining can create a text that
// is too long or matches a pattern.
bool possible_title(std::string_view value) {
  static const rx::Regex marks(R"(https?://|www\.|@|\b(?:doi|issn|isbn)\b)", rx::IGNORECASE);
  const std::size_t n = text::length(value);
  if (n < 3 || n > 380) return false;
  // Masthead and section patterns reject only when they cover the whole value, the body-start
  // pattern when it matches at the beginning, and the marks below wherever they occur.
  if (masthead_rx().fullmatch(value) || section_rx().fullmatch(value)) return false;
  if (body_start_rx().match(value)) return false;
  return !marks.search(value);
}

// Chinese is written without spaces between words, so four such characters in a row count as
// enough in place of three words.
bool paper_title_words(std::string_view value) {
  static const rx::Regex chinese(R"([\u3400-\u9fff]{4})");
  return words(value).size() > 2 || chinese.search(value).has_value();
}

std::string join_title_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    // A soft hyphen marks a word split at the line end, so it is dropped and the halves meet. A
    // visible hyphen stays and also gets no space: "multi-" and "modal" give "multi-modal".
    if (text::ends_with(out, SOFT_HYPHEN)) {
      out.resize(out.size() - SOFT_HYPHEN.size());
    } else if (!out.empty() && !text::ends_with(out, "-") && !text::ends_with(out, "\u2010") &&
               !text::ends_with(out, "\u2011")) {
      out += ' ';
    }
    out += text::strip(line);
  }
  return out;
}

std::vector<TitleRow> title_rows(const pdf::TextPage& page) {
  static const rx::Regex space(R"(\s+)");
  std::vector<TitleRow> rows;
  for (const pdf::Block& b : page.blocks) {
    if (b.type != pdf::TEXT_BLOCK) continue;
    for (const pdf::Line& l : b.lines) {
      const pdf::Span* main = nullptr;
      std::size_t longest = 0;
      std::string joined;
      for (const pdf::Span& s : l.spans) {
        if (s.alpha == 0) continue;
        joined += s.text;
        const std::size_t n = text::length(text::strip(s.text));
        // The longest visible span stands for the line, so a drop cap or a footnote mark does not
        // set its size. On equal lengths the first one stays.
        if (n > 0 && (!main || n > longest)) {
          main = &s;
          longest = n;
        }
      }
      // Drops lines without visible text and lines not running left to right; for a unit
      // direction, 0.95 allows a tilt of about 18 degrees.
      if (!main || l.dir.x < 0.95) continue;
      rows.push_back({l.bbox, main->size, main->font, text::strip(space.sub(joined, " "))});
    }
  }
  return rows;
}

std::string title_from_rows(std::vector<TitleRow> rows, double height, std::string_view metadata_title) {
  static const rx::Regex publisher(R"(\b(?:copyright|university press)\b)", rx::IGNORECASE);
  if (rows.empty()) return "";
  std::vector<double> long_sizes, all_sizes;
  for (const TitleRow& r : rows) {
    all_sizes.push_back(r.size);
    if (text::length(r.text) > 40) long_sizes.push_back(r.size);
  }
  // Long rows are mostly running text, so their median is preferred; a page with short rows only
  // falls back to all sizes.
  const double body_size = median(long_sizes.empty() ? all_sizes : long_sizes);
  // Rounding the top to a tenth keeps pieces of one printed line in left-to-right order: 100.01
  // and 100.04 both count as 100.0.
  std::stable_sort(rows.begin(), rows.end(), [](const TitleRow& a, const TitleRow& b) {
    const double ya = round1(a.box.y0), yb = round1(b.box.y0);
    return ya != yb ? ya < yb : a.box.x0 < b.box.x0;
  });
  const std::string info_key = title_key(metadata_title);

  struct Candidate {
    double size;
    std::size_t index;
    std::string text;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TitleRow& r = rows[i];
    const pdf::Rect& b = r.box;
    const double S = r.size;
    // Only the starting row must lie in the upper part; the rows that continue it may reach lower.
    if (b.y0 > 0.65 * height || !possible_title(r.text)) continue;
    std::vector<std::string> parts = {r.text};
    double last_y = b.y0;
    // Adds at most five rows and stops at the first that does not fit, so a run has no gaps in
    // reading order.
    for (std::size_t k = i + 1; k < rows.size() && k <= i + 5; ++k) {
      const TitleRow& n = rows[k];
      const double step = n.box.y0 - last_y;
      // The smaller of the centre distance and the left-edge distance, so both centred and
      // left-aligned titles pass. Boxes 72 to 300 and 100 to 272 share the centre 186 and give 0.
      const double offset = std::min(std::abs((n.box.x0 + n.box.x1) - (b.x0 + b.x1)) / 2, std::abs(n.box.x0 - b.x0));
      // Size and offset are compared with the starting row, so they cannot drift along the run;
      // the step is taken from the row before. At S = 20 the size may differ by 2.4.
      if (n.font != r.font || std::abs(n.size - S) > 0.12 * S || !(step > 0.62 * S && step <= 1.7 * S) ||
          offset > 1.7 * S || masthead_rx().fullmatch(n.text) || section_rx().fullmatch(n.text))
        break;
      parts.push_back(n.text);
      last_y = n.box.y0;
    }
    // Every shorter beginning of the run is tried against the metadata title, but only the full
    // run can become a candidate by its size.
    for (std::size_t count = 1; count <= parts.size(); ++count) {
      const std::string value = join_title_lines({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)});
      if (!possible_title(value)) continue;
      if (!info_key.empty() && title_key(value) == info_key) return value;
      if (count == parts.size() && S >= std::max(1.2 * body_size, 12.0) && text::length(title_key(value)) > 12 &&
          paper_title_words(value) && !institution(value) && !authors(value, value) && !publisher.search(value))
        candidates.push_back({S, i, value});
    }
  }
  if (candidates.empty()) return "";
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.size != b.size ? a.size > b.size : a.index < b.index;
  });
  const Candidate& choice = candidates.front();
  const std::string chosen_key = title_key(choice.text);
  for (std::size_t k = 1; k < candidates.size(); ++k) {
    // The later rows of a long title also start runs of their own, and these would look like
    // rivals. A near-equal candidate is therefore harmless when its key is contained in the chosen
    // one.
    if (candidates[k].size >= 0.96 * choice.size && chosen_key.find(title_key(candidates[k].text)) == std::string::npos)
      return "";  // two different titles compete
  }
  return choice.text;
}

}  // namespace detail

std::string title_from_page(const pdf::Page& page) {
  pdf::TextOptions options;
  options.images = false;
  options.ligatures = true;  // the dictionary form keeps ligatures and white space as drawn
  options.whitespace = true;
  options.clip = true;
  return title_from_text(page.text(options), page.rect().height(), page.document().metadata_title());
}

std::string title_from_text(const pdf::TextPage& text, double height, std::string_view metadata_title) {
  return detail::title_from_rows(detail::title_rows(text), height, metadata_title);
}

}  // namespace rovuqx::paper_facts
