/*
 * Table-driven checks of latex_defects, which lists the faults of one formula span, and of
 * formula_body, which strips what surrounds a formula. The two are tested separately and share no
 * state. Each row pins an exact result, so rewording a Chinese fault message breaks these rows
 * too.
 */
#include <gtest/gtest.h>

#include "platform/outside/quality/quality.h"

namespace rovuqx::quality {
namespace {

using Names = std::vector<std::string>;

TEST(LatexDefects, NamesEachStructuralFaultOfOneSpan) {
  // Balance depends on order, not just on counts: "a}{" has one brace of each kind, yet is a fault
  // because the closing one comes first.
  const struct {
    std::string span;
    // Compared as a sequence: a span with two faults lists the \left/\right one before the cid
    // one.
    Names expected;
  } cases[] = {
      {"$$\n\\frac{a}{b} + \\left( x \\right)\n$$", {}},
      {"\\[ \\{ a \\} \\\\ b \\]", {}},  // escaped braces and a line break are literal
      {"$x_{i}$", {}},
      {"x^{2} % a comment with } inside", {}},
      {"\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}", {}},
      {"\\leftarrow x \\rightarrow y", {}},  // longer command names are no \left
      {"$$ $$", {"公式为空"}},
      {"\\(\\)", {"公式为空"}},
      {"", {"公式为空"}},
      {"$$\\frac{a}{b$$", {"花括号不配对"}},
      {"a}{", {"花括号不配对"}},
      {"\\left( x", {"\\left/\\right 不配对"}},
      {"x \\right) \\left(", {"\\left/\\right 不配对"}},
      {"\\begin{cases} a", {"环境 \\begin/\\end 不配对"}},
      {"\\begin{aligned} a \\end{array}", {"环境 \\begin/\\end 不配对"}},
      {"$$x = \xEF\xBF\xBD$$", {"公式中有替换字符（U+FFFD）"}},
      {"\\[ (cid:12) + 1 \\]", {"公式中有未映射字形（cid）"}},
      {"\\[ \\left\\{ (cid:3) \\]", {"\\left/\\right 不配对", "公式中有未映射字形（cid）"}},
      {"\\mathrm{abcdefghijklmnopqrstuvwxyzabc}", {}},  // letters side by side are TeX, not run-together words
  };
  for (const auto& c : cases) EXPECT_EQ(latex_defects(c.span), c.expected) << c.span;
}

TEST(FormulaBody, TakesOffFencesAndOuterDelimiters) {
  const struct {
    const char* text;
    // Layers come off from the outside in: the fenced row loses its backticks, then its $$ pair
    // and the line breaks, leaving "E = mc^2".
    const char* body;
  } cases[] = {
      {"  $$ a + b $$ ", "a + b"},
      {"\\[x\\]", "x"},
      {"\\(x\\)", "x"},
      {"$x$", "x"},
      {"```latex\n\\frac{a}{b}\n```", "\\frac{a}{b}"},
      {"```\n$$\nE = mc^2\n$$\n```\n", "E = mc^2"},
      {"a = b", "a = b"},
      {"$$", ""},  // an empty inline formula
  };
  for (const auto& c : cases) EXPECT_EQ(formula_body(c.text), c.body) << c.text;
}

}  // namespace
}  // namespace rovuqx::quality
