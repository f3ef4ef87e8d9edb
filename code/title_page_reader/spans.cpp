// Spans, rows and tokens of the character layer.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader {

// Reads a page's character layer into flat records and regroups them for the callers. raw_text
// takes the layer, spans_of flattens blocks and lines into Span records, pointers gives a view of
// them, and nearby_rows gathers that view into rows by baseline. span_tokens cuts one span into
// words, numbers and TeX pieces, throwing UncertainLayout for a glyph it cannot read with
// certainty. Pointers and rows refer to the vector of spans and hold while it lives unchanged.
UncertainLayout::UncertainLayout() : ValueError("首页的字体、位置或边界无法以足够的证据解读，不读取其前置信息。") {}

namespace detail {

namespace {

constexpr std::array<std::string_view, 5> KNOWN_MATH = {"tex_cm_maths_italic", "tex_cm_maths_symbols",
                                                        "tex_cm_maths_extension", "informmathsymbols", "rpxmi"};

// Lower-case Greek letters (final sigma left out) and their TeX names.
constexpr std::array<std::pair<char32_t, std::string_view>, 24> GREEK = {{
    {U'α', "alpha"}, {U'β', "beta"},    {U'γ', "gamma"},   {U'δ', "delta"}, {U'ε', "epsilon"}, {U'ζ', "zeta"},
    {U'η', "eta"},   {U'θ', "theta"},   {U'ι', "iota"},    {U'κ', "kappa"}, {U'λ', "lambda"},  {U'μ', "mu"},
    {U'ν', "nu"},    {U'ξ', "xi"},      {U'ο', "omicron"}, {U'π', "pi"},    {U'ρ', "rho"},     {U'σ', "sigma"},
    {U'τ', "tau"},   {U'υ', "upsilon"}, {U'φ', "phi"},     {U'χ', "chi"},   {U'ψ', "psi"},     {U'ω', "omega"},
}};

// Matched against a whole token, so the arrow in "a→b" set without blanks is not replaced. The
// trailing blank ends the control word, which keeps a following letter from joining it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> OP = {{
    {"→", "\\to "},
    {"≥", "\\ge "},
    {"≤", "\\le "},
    {"∞", "\\infty "},
    {"−", "-"},
    {"×", "\\times "},
}};

// Spacing accents: a glyph drawn apart from its letter, so the letter cannot be trusted.
constexpr std::u32string_view SPACING_ACCENTS = U"˝´ˇ˘˙˚˜˛";

const rx::Regex& number_rx() {
  static const rx::Regex r(R"([0-9]+(?:\.[0-9]+)?)");
  return r;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Refuses control characters, U+FFFD, private use code points and "$", which would read as a
// formula delimiter in the rendered text.
bool unusable(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char32_t c) { return c < 0x20 || c == 0xFFFD || c == U'$' || (c >= 0xE000 && c <= 0xF8FF); });
}

}  // namespace

// Numbers and words part even without a blank: "x2" gives "x" and "2", while "3.14" stays whole.
const rx::Regex& token_rx() {
  static const rx::Regex r(R"([0-9]+(?:\.[0-9]+)?|[^\s0-9]+)");
  return r;
}

bool known_math(std::string_view font) {
  return std::find(KNOWN_MATH.begin(), KNOWN_MATH.end(), font) != KNOWN_MATH.end();
}

// A font that matches here but is absent from KNOWN_MATH makes span_tokens give up, because its
// character codes may not stand for the glyphs shown.
const rx::Regex& special_font() {
  static const rx::Regex r(R"(math|pxmi|symbol|dingbat|^(?:cmmi|cmsy|cmex)\d*)");
  return r;
}

// Drops everything up to the last "+", which ends the subset tag of embedded PDF fonts:
// "ABCDEF+CMMI10" gives "cmmi10".
std::string font_key(std::string_view font) {
  std::string lower = text::lower(font);
  const std::size_t plus = lower.rfind('+');
  return plus == std::string::npos ? lower : lower.substr(plus + 1);
}

// Block numbers count text blocks alone, and a line uses up its number even if its spans are
// skipped as empty or transparent. y is the baseline origin, not a box edge, which lets
// nearby_rows compare spans of different sizes.
std::vector<Span> spans_of(const pdf::TextPage& page) {
  std::vector<Span> out;
  int block_index = 0;
  for (const pdf::Block& b : page.blocks) {
    if (b.type != pdf::TEXT_BLOCK) continue;
    int line_index = 0;
    for (const pdf::Line& l : b.lines) {
      const bool horizontal = l.dir.x == 1.0 && l.dir.y == 0.0;
      for (const pdf::Span& s : l.spans) {
        if (s.chars.empty() || s.alpha == 0) continue;
        Span span;
        span.text = s.text;
        span.x = s.bbox.x0;
        span.right = s.bbox.x1;
        span.y = s.origin.y;
        span.size = s.size;
        span.font = font_key(s.font);
        span.chars = s.chars;
        span.baseline_text = horizontal && (s.flags & pdf::SUPERSCRIPT) == 0;
        span.block = block_index;
        span.line = line_index;
        out.push_back(std::move(span));
      }
      ++line_index;
    }
    ++block_index;
  }
  return out;
}

pdf::TextPage raw_text(const pdf::Page& page) {
  // The raw character layer: ligatures and white space as drawn, characters off the page left
  // out, no image blocks (they would take up block numbers).
  pdf::TextOptions options;
  options.images = false;
  options.ligatures = true;
  options.whitespace = true;
  options.clip = true;
  options.chars = true;
  return page.text(options);
}

std::vector<Span> native_spans(const pdf::Page& page) { return spans_of(raw_text(page)); }

std::vector<const Span*> pointers(const std::vector<Span>& spans) {
  std::vector<const Span*> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.push_back(&s);
  return out;
}

// With tolerance 1.3, baselines 100 and 101 share a row, while 102 opens a new one although it is
// 1 point from 101. Stable sorts keep the input order for equal positions.
std::vector<Row> nearby_rows(const std::vector<const Span*>& spans, double tolerance) {
  std::vector<const Span*> sorted = spans;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Span* a, const Span* b) { return a->y < b->y; });
  std::vector<Row> rows;
  for (const Span* s : sorted) {
    // Measured from the row's first span, so no row covers more than `tolerance` of baselines.
    if (rows.empty() || s->y - rows.back().front()->y > tolerance) {
      rows.push_back({s});
    } else {
      rows.back().push_back(s);
    }
  }
  for (Row& row : rows)
    std::stable_sort(row.begin(), row.end(), [](const Span* a, const Span* b) { return a->x < b->x; });
  return rows;
}

std::vector<Token> span_tokens(const Span& s) {
  if (special_font().search(s.font) && !known_math(s.font)) throw UncertainLayout();
  const std::u32string chars = text::to_u32(s.text);
  if (chars.find_first_of(SPACING_ACCENTS) != std::u32string::npos) throw UncertainLayout();
  if (chars.size() != s.chars.size()) throw UncertainLayout();  // no character record to place it by
  // Match offsets count bytes while glyph records go by code point; the index converts between
  // them.
  const text::CodePointIndex index(s.text);
  const bool italic = contains(s.font, "italic") || contains(s.font, "pxmi");
  const bool math_font = contains(s.font, "math") || contains(s.font, "pxmi");
  std::vector<Token> out;
  for (const rx::Match& m : token_rx().finditer(s.text)) {
    const std::size_t start = index.to_code_point(m.start());
    const std::size_t end = index.to_code_point(m.end());
    const std::u32string_view word = std::u32string_view(chars).substr(start, end - start);
    std::string value(m.group());
    std::string kind = "text";
    const auto op = std::find_if(OP.begin(), OP.end(), [&](const auto& p) { return p.first == value; });
    const auto greek = word.size() == 1
                           ? std::find_if(GREEK.begin(), GREEK.end(), [&](const auto& p) { return p.first == word[0]; })
                           : GREEK.end();
    // The order of these branches matters. The two font-specific codes come first: "=" is read as
    // a slash in one font and "\x01" as a minus in the other, and both would otherwise end in the
    // math font refusal below.
    if (s.font == "tex_cm_maths_italic" && value == "=") {
      value = "/";
      kind = "math";
    } else if (s.font == "tex_cm_maths_symbols" && value == "\x01") {
      value = "-";
      kind = "math";
    } else if (op != OP.end()) {
      value = op->second;
      kind = "math";
    } else if (greek != GREEK.end()) {
      value = greek->first == U'ο' ? "o" : "\\" + std::string(greek->second);
      kind = "math";
    } else if (word.size() == 1 && ascii_letter(word[0]) && italic) {
      kind = "math";
    } else if (math_font) {
      // This branch precedes the number test, so even digits in a math font are refused.
      throw UncertainLayout();
    } else if (number_rx().fullmatch(value)) {
      kind = "number";
    } else if (unusable(word)) {
      throw UncertainLayout();
    }
    Token t;
    t.text = std::move(value);
    t.kind = std::move(kind);
    t.x = s.chars[start].origin.x;
    t.right = s.chars[end - 1].bbox.x1;
    // Blanks are seen within this span alone, so before is false for a token at its start and
    // after for one at its end; render_line then relies on the gap.
    t.before = start > 0 && text::is_space(chars[start - 1]);
    t.after = end < chars.size() && text::is_space(chars[end]);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace detail
}  // namespace rovuqx::title_page_reader
