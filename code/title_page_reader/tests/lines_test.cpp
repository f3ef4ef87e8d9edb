/*
 * Checks how rows of spans become text: plain joining, joining across line ends, TeX spacing, and
 * inline formulas with rebuilt square roots. Rows are built by hand with the fixture's `span`, so
 * each gap can be worked out from x, character count and advance. `row_of` takes pointers into the
 * vector it is given, so that vector must outlive the call that uses the row. Layouts that cannot
 * be decoded are expected to throw UncertainLayout and not to give a best guess.
 */
#include <gtest/gtest.h>

#include "code/title_page_reader/tests/fixture.h"

namespace rovuqx::title_page_reader {
namespace {

using detail::append_line;
using detail::plain;
using detail::radical_part;
using detail::render_line;
using testing::row_of;
using testing::span;

// Each braced span list is a temporary that lives until its whole expression ends, so the pointers
// in the row stay valid while `plain` runs.
TEST(TitlePageLines, PlainJoinsByGapAndCollapsesWhiteSpace) {
  // Size 10: a gap up to 1.8 joins directly, a wider one earns a space.
  EXPECT_EQ(plain(row_of({span("ab", 0, 10), span("cd", 11.75, 10)})), "abcd");
  // "ab" is two characters of width 5 and ends at 10, so the gap here is 1.81, against 1.75 in the
  // case before.
  EXPECT_EQ(plain(row_of({span("ab", 0, 10), span("cd", 11.81, 10)})), "ab cd");
  EXPECT_EQ(plain(row_of({span(" a\tb  c ", 0, 10)})), "a b c");
  EXPECT_EQ(plain({}), "");
}

TEST(TitlePageLines, AppendLineHandlesHyphens) {
  // A soft hyphen disappears and a plain "-" stays, both without a space. The en dash and the
  // minus sign do not count as hyphens, so a space follows them. An empty `previous` leaves just
  // the trimmed line.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Learn\u00AD", "ing", "Learning"}, {"Self-", "Supervised", "Self-Supervised"}, {"word", "next", "word next"},
      {"", "  padded  ", "padded"},       {"range\u2013", "end", "range\u2013 end"},  {"x\u2212", "y", "x\u2212 y"},
  };
  for (const auto& [previous, line, joined] : cases) EXPECT_EQ(append_line(previous, line), joined) << previous;
}

TEST(TitlePageLines, RadicalParts) {
  // In the extension font the stored letters stand for pieces of the drawing: "p" is the root, and
  // "ffi", as three letters or as one ligature, is the bar. Another letter there throws, whereas a
  // "√" in a text font is no piece at all and gives "".
  EXPECT_EQ(radical_part(span("p", 0, 10, 10, "tex_cm_maths_extension")), "root");
  EXPECT_EQ(radical_part(span("ffiffi", 0, 10, 10, "tex_cm_maths_extension")), "bar");
  EXPECT_EQ(radical_part(span("\uFB03", 0, 10, 10, "tex_cm_maths_extension")), "bar");
  EXPECT_THROW(radical_part(span("q", 0, 10, 10, "tex_cm_maths_extension")), UncertainLayout);
  EXPECT_EQ(radical_part(span(" √ ", 0, 10, 10, "informmathsymbols")), "root");
  EXPECT_EQ(radical_part(span("√", 0, 10, 10, "times-roman")), "");
  EXPECT_EQ(radical_part(span("word", 0, 10, 10, "times-roman")), "");
}

TEST(TitlePageLines, TexSpacesOnlyAfterControlWords) {
  // Without the space the two tokens would run together as the unknown command "\alphax". A digit
  // ends a control word by itself, and "\to " already carries its space, so neither gets one
  // added.
  EXPECT_EQ(detail::tex({{"\\alpha", 0, 1, "math"}, {"x", 1, 2, "math"}}), "\\alpha x");
  EXPECT_EQ(detail::tex({{"\\to ", 0, 1, "math"}, {"x", 1, 2, "math"}}), "\\to x");
  EXPECT_EQ(detail::tex({{"x", 0, 1, "math"}, {"2", 1, 2, "number"}}), "x2");
  EXPECT_EQ(detail::tex({{"\\alpha", 0, 1, "math"}, {"2", 1, 2, "number"}}), "\\alpha2");
}

struct LineCase {
  std::string name;
  std::vector<Span> row;
  std::string text;
  int count;
};

TEST(TitlePageLines, RenderGroupsMathAndSpacesByDistance) {
  // Size 10 throughout; a character is 5 wide, so a one-letter span at x ends at x + 5.
  const std::string it = "times-italic";
  // Gaps run from the end of one token to the start of the next. After "x", which ends at 5, a "2"
  // at 5.5 joins the formula, but at 10.8 the gap is 5.8, or 0.58 of the size, and the formula
  // closes. Words after math follow the 1.8 limit: 6.9 leaves 1.9 and gets a space, 6 leaves 1 and
  // does not.
  const std::vector<LineCase> cases = {
      {"empty", {}, "", 0},
      {"close words", {span("ab", 0, 10), span("cd", 11, 10)}, "abcd", 0},
      {"far words", {span("ab", 0, 10), span("cd", 11.81, 10)}, "ab cd", 0},
      {"space after", {span("ab ", 0, 10), span("cd", 15.5, 10)}, "ab cd", 0},
      {"numbers", {span("12", 0, 10), span("34", 15, 10)}, "12 34", 0},
      {"math and number", {span("x", 0, 10, 10, it), span("2", 5.5, 10)}, "$x2$", 1},
      {"at 0.58 apart", {span("x", 0, 10, 10, it), span("2", 10.8, 10)}, "$x$ 2", 1},
      {"two formulas", {span("x", 0, 10, 10, it), span("y", 11, 10, 10, it)}, "$x$ $y$", 2},
      {"text after math, far", {span("x", 0, 10, 10, it), span("is", 6.9, 10)}, "$x$ is", 1},
      {"text after math, close", {span("x", 0, 10, 10, it), span("is", 6, 10)}, "$x$is", 1},
      {"greek and sub", {span("α", 0, 10), span("i", 5.2, 10, 10, it)}, "$\\alpha i$", 1},
  };
  for (const LineCase& c : cases) {
    const auto [text, count] = render_line(row_of(c.row), {}, 10);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

TEST(TitlePageLines, RadicalRebuiltFromSignAndBar) {
  const std::vector<Span> sign = {span("√", 0, 10, 10, "informmathsymbols")};
  // The bar starts where the sign ends (x 5) and spans the radicand 'x' (5.5 .. 10.5).
  const std::vector<Span> bar = {span("\uFB03", 5, 2, 10, "tex_cm_maths_extension", 6)};
  std::vector<Span> ornaments = {sign[0], bar[0]};
  // This moves the span's `y` alone; its character records keep the baseline 2 they were built
  // with.
  ornaments[1].y = 10;  // on the sign's baseline
  const std::vector<Span> row = {span("x", 5.5, 10, 10, "times-italic")};
  EXPECT_EQ(render_line(row_of(row), row_of(ornaments), 10), (std::pair<std::string, int>{"$\\sqrt{x}$", 1}));
  const std::vector<Span> row2 = {span("x", 5.5, 10, 10, "times-italic"), span("2", 11, 10)};
  // The bar ends at 5 + 6 = 11, just where "2" starts, so the digit stays outside the root but
  // still belongs to the same formula.
  EXPECT_EQ(render_line(row_of(row2), row_of(ornaments), 10).first, "$\\sqrt{x}2$");

  // A bar stored as "ffi" glyphs ends at the x1 of its third-last character (26 here, not its
  // right edge 32, which would leave the radicand too short for it).
  std::vector<Span> glyph_bar = ornaments;
  glyph_bar[1] = span("ffiffiffi", 5, 10, 10, "tex_cm_maths_extension", 3);
  // "x" runs from 5.5 to 25.5, which is 0.5 short of the bar's end at 26 but 6.5 short of 32.
  const std::vector<Span> long_row = {span("x", 5.5, 10, 10, "times-italic", 20)};
  EXPECT_EQ(render_line(row_of(long_row), row_of(glyph_bar), 10).first, "$\\sqrt{x}$");

  // Faults: no bar, bar alone, two bars in reach, a bar over text, a bar over nothing.
  const std::vector<Span> text_row = {span("is", 5.5, 10)};
  std::vector<Span> two_bars = ornaments;
  two_bars.push_back(ornaments[1]);
  EXPECT_THROW(render_line(row_of(row), row_of(sign), 10), UncertainLayout);
  EXPECT_THROW(render_line(row_of(row), row_of({ornaments[1]}), 10), UncertainLayout);
  // With two equal bars there is no telling which one belongs to the sign, so the line is refused.
  EXPECT_THROW(render_line(row_of(row), row_of(two_bars), 10), UncertainLayout);
  EXPECT_THROW(render_line(row_of(text_row), row_of(ornaments), 10), UncertainLayout);
  // The row is empty, but the ornaments alone are enough to make the line fail; it does not come
  // back as empty text.
  EXPECT_THROW(render_line({}, row_of(ornaments), 10), UncertainLayout);
}

}  // namespace
}  // namespace rovuqx::title_page_reader
