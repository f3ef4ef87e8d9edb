// Line text: plain rows, paragraph joining, inline TeX and radicals rebuilt from sign and bar.
#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>

#include "base/text.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader::detail {

namespace {

// Rebuilds readable text from positioned glyph runs. plain and append_line serve simple rows,
// using gaps for spaces and hyphens for joins. render_line serves rows that may hold formulas: it
// pools the tokens of the row's spans, sorts them by x, lets add_radicals fold each root sign and
// its bar into one token, then wraps runs containing math in "$". Distances scale with the font
// size, and a radical that cannot be matched throws UncertainLayout.
constexpr std::string_view SOFT_HYPHEN = "\u00AD";

bool starts_with_letter(std::string_view value) {
  if (value.empty()) return false;
  const std::u32string first = text::to_u32(text::head(value, 1));
  return !first.empty() && u_isalpha(static_cast<UChar32>(first[0]));
}

bool is_formula_part(const Token& t) { return t.kind == "number" || t.kind == "math"; }

}  // namespace

// At size 10 a gap above 1.8 points becomes a space; the final split and join reduces white space
// runs to one blank.
std::string plain(const Row& row) {
  std::string joined;
  const Span* last = nullptr;
  for (const Span* s : row) {
    if (last && s->x - last->right > s->size * 0.18) joined += ' ';
    joined += s->text;
    last = s;
  }
  return text::join(text::split(joined), " ");
}

// A soft hyphen vanishes in the join and a plain one stays, so "Opti-" and "mization" give
// "Opti-mization". An empty previous adds no leading blank because the result is stripped.
std::string append_line(std::string_view previous, std::string_view line) {
  if (text::ends_with(previous, SOFT_HYPHEN)) {
    return std::string(previous.substr(0, previous.size() - SOFT_HYPHEN.size())) + std::string(line);
  }
  if (text::ends_with(previous, "-")) return std::string(previous) + std::string(line);
  return text::strip(std::string(previous) + " " + std::string(line));
}

std::string radical_part(const Span& s) {
  static const rx::Regex bar(R"((?:ffi)+)");
  // NFKC spells the single ligature glyph U+FB03 out as "ffi", which lets the bar pattern match
  // it.
  const std::string word = text::nfkc(text::strip(s.text));
  if (s.font == "tex_cm_maths_extension") {
    if (word == "p") return "root";
    if (bar.fullmatch(word)) return "bar";
    throw UncertainLayout();  // every glyph of this font must be a piece of a radical
  }
  if (word == "√" && s.font == "informmathsymbols") return "root";
  return "";
}

// A space is needed where a control word meets a letter: "\alpha" and "x" must not fuse into
// "\alphax", while "\alpha" and "2" may touch.
std::string tex(const std::vector<Token>& tokens) {
  static const rx::Regex control_word(R"(\\[a-zA-Z]+$)");
  std::string result;
  for (const Token& t : tokens) {
    if (control_word.search(result) && starts_with_letter(t.text)) result += ' ';
    result += t.text;
  }
  return text::strip(result);
}

// tokens must already be sorted by x, since the ends of the covered run are read from its first
// and last token. Each bar serves one root; a root without exactly one matching bar, or a bar left
// over, throws.
void add_radicals(std::vector<Token>& tokens, const Row& ornaments, double size) {
  Row roots, bars;
  for (const Span* s : ornaments) {
    const std::string part = radical_part(*s);
    if (part == "root") roots.push_back(s);
    if (part == "bar") bars.push_back(s);
  }
  for (const Span* root : roots) {
    std::vector<std::size_t> matches;
    for (std::size_t k = 0; k < bars.size(); ++k) {
      if (std::abs(bars[k]->y - root->y) < size * 0.15 && std::abs(bars[k]->x - root->right) < size * 0.2)
        matches.push_back(k);
    }
    if (matches.size() != 1) throw UncertainLayout();
    const Span* bar = bars[matches[0]];
    bars.erase(bars.begin() + static_cast<std::ptrdiff_t>(matches[0]));
    // A bar set as "ffi" glyphs ends where its last full glyph group starts to overhang.
    const double right = text::ends_with(bar->text, "ffi") && bar->chars.size() >= 3
                             ? bar->chars[bar->chars.size() - 3].bbox.x1
                             : bar->right;
    std::vector<Token> inside;
    for (const Token& t : tokens)
      if (bar->x - size * 0.1 <= t.x && t.x < right - size * 0.12) inside.push_back(t);
    if (inside.empty() || std::abs(inside.front().x - bar->x) > size * 0.24 ||
        std::abs(inside.back().right - right) > size * 0.35 ||
        !std::all_of(inside.begin(), inside.end(), is_formula_part))
      throw UncertainLayout();
    // In x order the covered tokens form one unbroken run, so erasing count tokens from the first
    // one removes them together.
    const auto pos = std::find(tokens.begin(), tokens.end(), inside.front());
    const auto count =
        static_cast<std::ptrdiff_t>(std::min<std::size_t>(inside.size(), static_cast<std::size_t>(tokens.end() - pos)));
    Token merged;
    merged.text = "\\sqrt{" + tex(inside) + "}";
    merged.x = root->x;
    merged.right = inside.back().right;
    merged.kind = "math";
    const auto at = tokens.erase(pos, pos + count);
    tokens.insert(at, std::move(merged));
  }
  if (!bars.empty()) throw UncertainLayout();
}

std::pair<std::string, int> render_line(const Row& row, const Row& ornaments, double size) {
  std::vector<Token> tokens;
  for (const Span* s : row) {
    std::vector<Token> more = span_tokens(*s);
    tokens.insert(tokens.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  std::stable_sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) { return a.x < b.x; });
  add_radicals(tokens, ornaments, size);
  std::string out;
  int count = 0;
  const Token* last = nullptr;
  for (std::size_t i = 0; i < tokens.size();) {
    const Token& first = tokens[i];
    std::size_t j = i + 1;
    // At size 10, neighbours less than 5.8 points apart share one formula; a wider gap starts
    // another, as in "$x$ $\sqrt{y}$".
    if (is_formula_part(first)) {
      while (j < tokens.size() && is_formula_part(tokens[j]) && tokens[j].x - tokens[j - 1].right < size * 0.58) ++j;
    }
    const std::vector<Token> group(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(j));
    std::string piece;
    // A run of bare numbers stays prose; one math token puts the whole run between dollar signs
    // and counts as one formula.
    if (std::any_of(group.begin(), group.end(), [](const Token& t) { return t.kind == "math"; })) {
      piece = "$" + tex(group) + "$";
      ++count;
    } else {
      std::vector<std::string> texts;
      for (const Token& t : group) texts.push_back(t.text);
      piece = text::join(texts, " ");
    }
    // before and after carry blanks from within a span; the gap test covers tokens that come from
    // different spans.
    if (last && (last->after || first.before || first.x - last->right > size * 0.18)) out += ' ';
    out += piece;
    last = &tokens[j - 1];
    i = j;
  }
  return {text::strip(out), count};
}

}  // namespace rovuqx::title_page_reader::detail
