/*
 * Pins down two text functions: canonical, which reduces LaTeX to a form in which two spellings
 * can be compared, and source_defects, which lists structural faults. Both tests are tables of
 * input and expected output, and a failing case prints its input.
 */
#include "code/equation_recheck/equation_recheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuqx::equation_recheck {
namespace {

TEST(Canonical, DropsSpacingBracesAndPresentationCommandsAsWholeWords) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"\\left( a + b \\right)", "(a+b)"},
      {"\\mathrm{d} x", "dx"},
      {"\\text{if}\\ x", "if\\x"},
      {"\\leftarrow \\textbf{x}", "\\leftarrow\\textbfx"},  // longer command names stay
      {"\\Big| x \\bigg|", "|x|"},
      {"\\operatorname{sin}\\displaystyle x", "sinx"},
      {"a\\tag{1}", "a\\tag1"},  // tags are the caller's to remove
      {"\t\n x \u00a0", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text), c.expected) << c.text;
}

TEST(SourceDefects, NamesStructuralFaultsInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Two faults in one formula give two entries; in the last case the brace fault comes ahead of
  // the double subscript. Nested environments pass when they close in reverse order of opening.
  const std::vector<Case> cases = {
      {"x^{2} + y_{i}", {}},
      {"\\{ a \\} + \\\\ b", {}},
      {"x^2^3", {"双重上标"}},
      {"x^{a} ^ \\alpha", {"双重上标"}},
      {"x_i_j", {"双重下标"}},
      {"x^2^3 + y_{a}_b", {"双重上标", "双重下标"}},
      {"\\frac{a}{b", {"花括号不配对"}},
      {"a}{", {"花括号不配对"}},
      {"\\begin{aligned} a \\end{array}", {"环境 \\begin/\\end 不配对"}},
      {"\\begin{cases} a", {"环境 \\begin/\\end 不配对"}},
      {"\\begin{a}\\begin{b}x\\end{b}\\end{a}", {}},
      {"{x_i_j", {"花括号不配对", "双重下标"}},
  };
  for (const auto& c : cases) EXPECT_EQ(source_defects(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace rovuqx::equation_recheck
