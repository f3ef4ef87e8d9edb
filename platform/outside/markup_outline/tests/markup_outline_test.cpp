/*
 * Checks the Markdown structure functions on short texts whose expected spans and records are
 * written out by hand. The MathPattern tests exercise the raw pattern, and MathSpans adds the
 * exclusion of code. The StructureRepair tests feed unbalanced delimiters to repair() and compare
 * line and delimiter of each record, and StructureEvidence passes such a result on to evidence().
 * The tests share no state, so each can run alone.
 */
#include "platform/outside/markup_outline/markup_outline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"

namespace rovuqx::markup_outline {
namespace {

using Spans = std::vector<std::string>;

// Bodies may hold a blank line inside $$, a nested aligned environment, an escaped dollar or a
// \\[2pt] row break. The last one matters because its \[ must not count as a new opener.
TEST(MathPattern, FindsEachNotationAsOneWholeSpan) {
  const std::pair<std::string, Spans> cases[] = {
      {"a $x$ b $$y$$ c", {"$x$", "$$y$$"}},
      {"\\(a\\) and \\[b\\]", {"\\(a\\)", "\\[b\\]"}},
      {"$$\na\n\nb\n$$", {"$$\na\n\nb\n$$"}},
      {"\\begin{equation*}x\\end{equation*} \\begin{eqnarray}y\\end{eqnarray}",
       {"\\begin{equation*}x\\end{equation*}", "\\begin{eqnarray}y\\end{eqnarray}"}},
      {"\\begin{align}a \\\\ b\\end{align}", {"\\begin{align}a \\\\ b\\end{align}"}},
      {"$$\\begin{aligned}a\\end{aligned}$$", {"$$\\begin{aligned}a\\end{aligned}$$"}},
      {"\\[ a \\\\[2pt] b \\]", {"\\[ a \\\\[2pt] b \\]"}},
      {"$\\$5$ and $a\nb$", {"$\\$5$", "$a\nb$"}},
  };
  // MATH has one group around the whole pattern, so the strings findall returns are the complete
  // spans, delimiters included.
  for (const auto& [text, spans] : cases) EXPECT_EQ(MATH().findall(text), spans) << text;
}

TEST(MathPattern, LeavesProseDollarsAndBrokenFormulasAlone) {
  // The loop states only what no span may be, so a text that yields no span passes it. The exact
  // expectations follow below.
  for (const std::string text : {"costs $5 and $10 today", "an escaped \\$x$ sign", "$a\n\nb$", "$$ never closed",
                                 "\\[ open \\[ again \\]x", "\\begin{equation}x\\end{equation*}", "$$$$"}) {
    for (const std::string& span : MATH().findall(text)) {
      EXPECT_NE(span.substr(0, 2), "$5") << text;
      EXPECT_EQ(span.find("\n\n"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(MATH().findall("costs $5 and $10 today").empty());
  // The second \[ ends the attempt that began at the first, so the match starts at the inner
  // opener and the leading text is left out.
  EXPECT_EQ(MATH().findall("\\[ open \\[ again \\]x"), Spans{"\\[ again \\]"});
  EXPECT_TRUE(MATH().findall("\\begin{equation}x\\end{equation*}").empty());
}

// Code is no formula: a fenced block or an inline code span keeps its dollars and environments,
// and a dollar in code closes no formula outside it.
TEST(MathSpans, SkipCodeBlocksAndCodeSpans) {
  // An unclosed fence hides the rest of the text, while a lone backtick or three backticks in
  // mid-line hide nothing.
  const std::pair<std::string, Spans> cases[] = {
      {"```latex\n\\begin{align}a &= \\foo\\end{align}\n```\n\nafter $y$", {"$y$"}},
      {"~~~\n$$x$$\n~~~", {}},
      {"use `$\\foo$` then $z$", {"$z$"}},
      {"`$a` and $b$ and `c$`", {"$b$"}},
      {"no fence ``` here $q$", {"$q$"}},
      {"```\nnever closed $a$", {}},
      {"a lone ` backtick $w$", {"$w$"}},
  };
  for (const auto& [text, spans] : cases) {
    Spans found;
    for (const Span& span : math_spans(text)) {
      // Offsets must count from the start of the full text, not from the piece left between two
      // stretches of code.
      EXPECT_EQ(text.substr(span.start, span.end - span.start), span.text) << text;
      found.emplace_back(span.text);
    }
    EXPECT_EQ(found, spans) << text;
  }
}

TEST(MathPattern, FormulaOfASpanKeepsABareEnvironmentWhole) {
  struct Case {
    std::string span, tex;
    bool display;
  };
  const std::vector<Case> cases = {
      {"$x$", "x", false},
      {"\\(a\\)", "a", false},
      {"$$ y $$", " y ", true},
      {"\\[b\\]", "b", true},
      {"\\begin{align}a &= b \\\\ c &= d\\end{align}", "\\begin{align}a &= b \\\\ c &= d\\end{align}", true},
      {"\\begin{multline*}m\\end{multline*}", "\\begin{multline*}m\\end{multline*}", true},
      {"$$\\begin{aligned}a\\end{aligned}$$", "\\begin{aligned}a\\end{aligned}", true},
  };
  for (const Case& c : cases) {
    // formula() requires a whole match of MATH, so the test stops here if the input does not meet
    // that.
    ASSERT_EQ(MATH().findall(c.span), Spans{c.span});
    const Formula f = formula(c.span);
    EXPECT_EQ(f.tex, c.tex) << c.span;
    EXPECT_EQ(f.display, c.display) << c.span;
  }
}

TEST(MathPattern, IsOneGroupThatEmbedsUnderDotallAndMultiline) {
  const std::string& p = math_pattern();
  ASSERT_EQ(p.front(), '(');
  ASSERT_EQ(p.back(), ')');
  EXPECT_EQ(MATH().groups(), 1u);
  // Without its outer parentheses the pattern joins the larger alternation below directly, and the
  // embedded pattern has no group at all.
  const std::string inner = p.substr(1, p.size() - 2);
  const rx::Regex embedded("```.*?```|" + inner, rx::DOTALL | rx::MULTILINE);
  // The $$ body crosses a line to try DOTALL, and the upper-case \BEGIN must stay unmatched in
  // both patterns.
  const std::string text = "x $a$ y\n$$B\nc$$ \\BEGIN{align}q\\end{align} \\begin{gather*}g\\end{gather*}";
  EXPECT_EQ(embedded.findall(text), MATH().findall(text));
}

TEST(StructureRepair, ReportsDelimitersWithoutTheirOtherEnd) {
  struct Case {
    std::string text;
    std::vector<std::pair<int, std::string>> found;  // line, delimiter
  };
  const std::vector<Case> cases = {
      {"$$a$$ and $x$ \\(y\\) \\[z\\]\n\\begin{align}q\\end{align}", {}},
      {"text\n$$\na = b\n", {{2, "$$"}}},
      {"\\[ a\n\nmore", {{1, "\\["}}},
      {"stray \\]\nand \\)", {{1, "\\]"}, {2, "\\)"}}},
      {"\\begin{equation}\nx\n\\end{equation*}", {{1, "\\begin{equation}"}}},
      {"line\n\\end{gather}", {{2, "\\end{gather}"}}},
      {"$$ \\[ $$ then \\]", {{1, "\\]"}}},
      {"```\n$$\n```\n`$$` \\$$ \\\\$$x$$", {}},
      {"~~~~\n\\[\n~~~\nstill code\n~~~~\n$$", {{6, "$$"}}},
      {"```\nunclosed fence $$", {}},
      {"\\begin{matrix} not a display", {}},
  };
  for (const Case& c : cases) {
    const Repaired r = repair(c.text);
    // The text must come back unchanged even when records are found.
    EXPECT_EQ(r.text, c.text);
    std::vector<std::pair<int, std::string>> found;
    for (const Json& issue : r.issues) {
      EXPECT_EQ(issue["type"], "markdown-delimiter-review");
      found.emplace_back(issue["line"].get<int>(), issue["delimiter"].get<std::string>());
    }
    EXPECT_EQ(found, c.found) << c.text;
  }
}

TEST(StructureRepair, DetailNamesTheLineAndTheDelimiter) {
  const Repaired open = repair("a\n\n$$ x");
  // Detail texts are compared whole, so a change of wording in repair() has to be made here too.
  // An opener and a closer without partner have different sentences.
  ASSERT_EQ(open.issues.size(), 1u);
  EXPECT_EQ(open.issues[0]["detail"], "第 3 行的公式定界符 $$ 没有对应的结束符，公式边界需要核对");
  const Repaired stray = repair("x \\]");
  ASSERT_EQ(stray.issues.size(), 1u);
  EXPECT_EQ(stray.issues[0]["detail"], "第 1 行的公式结束符 \\] 没有对应的开始符，公式边界需要核对");
}

TEST(StructureRepair, LargeUnclosedInputIsOnePass) {
  std::string text = "$$ open\n";
  for (int i = 0; i < 20000; ++i) text += "\\[ x \\( y `z` ```\n";
  const Repaired r = repair(text);
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0]["line"], 1);
}

TEST(StructureEvidence, DescribesTheRepair) {
  const Repaired r = repair("$$ x");
  const Json e = evidence("$$ x", r.text, r.issues);
  EXPECT_EQ(e["changed"], false);
  EXPECT_EQ(e["input_sha256"], hash::sha256_hex("$$ x"));
  EXPECT_EQ(e["repaired_sha256"], hash::sha256_hex("$$ x"));
  EXPECT_EQ(e["input_characters"], 4);
  EXPECT_EQ(e["review_required"], true);
  EXPECT_EQ(e["repair_count"], 1);
  EXPECT_EQ(e["types"], (Json{{"markdown-delimiter-review", 1}}));
  EXPECT_EQ(e["repairs"], r.issues);

  // Each Greek letter is two bytes in UTF-8 but counts as one character. A record without a type
  // is counted as "unknown", and since no record here is a delimiter review, review_required stays
  // false.
  const Json other = evidence("α", "β", Json::array({Json{{"type", "x"}}, Json{{"type", "x"}}, Json{{"no", 1}}}));
  EXPECT_EQ(other["changed"], true);
  EXPECT_EQ(other["repaired_characters"], 1);
  EXPECT_EQ(other["review_required"], false);
  EXPECT_EQ(other["types"], (Json{{"x", 2}, {"unknown", 1}}));
}

}  // namespace
}  // namespace rovuqx::markup_outline
