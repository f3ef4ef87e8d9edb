// Keep markers, math normalisation and protected chunking: the behaviours callers rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/engine_text/engine_text_internal.h"

namespace rovuqx::engine {
namespace {

// Both messages are compared as whole strings with what the engine throws, so a change of wording
// there has to be made here too.
constexpr const char* kMarkersBroken = "翻译中的公式／图片占位符丢失或重复，已拒绝覆盖原文。";
constexpr const char* kTagsReordered = "译文改变了表格或 HTML 标签顺序，已拒绝覆盖原文。";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Turns the outcome into a string: the message of a ValueError, or a fixed text that equals
// neither message above, so a restore that wrongly succeeds fails the comparison. Exceptions of
// other types pass through and fail the test.
std::string restore_error(const std::string& text, const std::vector<std::string>& saved) {
  try {
    restore(text, saved);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(restored)";
}

// One sample of every atom kind, each of which must become exactly one marker.
const std::vector<std::pair<const char*, const char*>>& atom_samples() {
  // Used by two tests: each sample alone must be one atom, and all of them together must survive a
  // round trip inside a table. A kind added here is covered by both.
  static const std::vector<std::pair<const char*, const char*>> samples = {
      {"fenced code", "```\nlet $x$ = 1\n\nnext\n```"},
      {"inline code", "`a[1]`"},
      {"inline image", "![a\nfigure](fig-1.png)"},
      {"reference image", "![alt][fig]"},
      {"web-address link", "[https://example.org](https://example.org/a_(b))"},
      {"HTML comment", "<!-- note\nhere -->"},
      {"sub element", "<sub>2</sub>"},
      {"sup element, any case", "<SUP class=\"n\">*</Sup >"},
      {"HTML tag", "<td align=\"left\">"},
      {"web address", "https://doi.org/10.1000/xyz."},
      {"e-mail address", "first.last+x@uni-x.edu"},
      {"link target", "](#section-2)"},
      {"check mark", "✓"},
      {"root sign", "√"},
      {"math letter", "𝐱"},
      {"bare math symbol", "≤"},
      {"citation", "[12]"},
      {"footnote mark", "[\\*†]"},
      {"escaped dollar", "\\$"},
      {"inline math", "$a_{i}^2$"},
      {"display math", "$$\n\\sum_i x_i\n$$"},
      {"parenthesis math", "\\(x\\)"},
      {"bracket math", "\\[x = 1\\]"},
      {"environment", "\\begin{align*}\na &= b \\\\\nc &= d\n\\end{align*}"},
  };
  return samples;
}

TEST(KeepMarkers, MarkerFormHasSixDigitsAndGrowsPastAMillion) {
  // Six digits is a minimum width, not a limit: 42 is padded to 000042, while 1000000 keeps its
  // seven digits.
  EXPECT_EQ(keep_marker(0), "ROVUKEEP000000END");
  EXPECT_EQ(keep_marker(42), "ROVUKEEP000042END");
  EXPECT_EQ(keep_marker(1000000), "ROVUKEEP1000000END");
}

TEST(KeepMarkers, BareMathSymbolsAreTheTwentyNineInTheirOrder) {
  const std::u32string expected = {0x2208, 0x2209, 0x2286, 0x2282, 0x2287, 0x2283, 0x2264, 0x2265, 0x2260, 0x2248,
                                   0x2261, 0x00B1, 0x00D7, 0x00F7, 0x2211, 0x220F, 0x222B, 0x221E, 0x2202, 0x2207,
                                   0x222A, 0x2229, 0x2227, 0x2228, 0x00AC, 0x21D2, 0x21D4, 0x2192, 0x2194};
  // Compared as code points, so a look-alike character or a change of order fails as well as a
  // missing symbol.
  EXPECT_EQ(text::to_u32(BARE_MATH_SYMBOLS), expected);
}

TEST(KeepMarkers, EveryAtomKindIsOneWholeAtom) {
  for (const auto& [kind, sample] : atom_samples()) {
    const Protected p = protect(sample);
    // The whole text must be the one marker. The fenced sample also holds $x$ and a blank line,
    // and neither may split it or become an atom of its own.
    EXPECT_EQ(p.text, "ROVUKEEP000000END") << kind;
    EXPECT_EQ(p.saved, std::vector<std::string>{sample}) << kind;
  }
}

TEST(KeepMarkers, MarkdownTableWithEveryAtomKindRestoresExactly) {
  std::string table = "[fig]: figures/fig-1.png\n\n| kind | sample |\n|---|---|\n";
  for (const auto& [kind, sample] : atom_samples()) table += "| " + std::string(kind) + " | " + sample + " |\n";
  table += "\nSee Theorem 2, the first-stage solution $x$ and Section 3.\n";
  // Turning math off leaves formulas in the text, but code is still taken out, so the search for a
  // fence must find nothing under both sets of options.
  for (const ProtectOptions& options : {ProtectOptions{}, ProtectOptions{.math = false}}) {
    const Protected p = protect(table, options);
    EXPECT_EQ(p.text.find("```"), std::string::npos);
    EXPECT_EQ(restore(p.text, p.saved), table);
  }
  const Protected p = protect(table);
  EXPECT_EQ(p.saved.front(), "[fig]: figures/fig-1.png");
  // A lower bound: one atom for each sample and one for the link definition on top. Other parts of
  // the table text, such as the $x$ of the closing sentence, may add more.
  EXPECT_GE(p.saved.size(), atom_samples().size() + 1);
}

TEST(KeepMarkers, CrossReferencesAndVariablePhrasesAreSavedInChinese) {
  struct Case {
    const char* text;
    const char* protected_text;
    std::vector<std::string> saved;
  };
  // The saved entry is the Chinese wording, not the source. A variable phrase is saved together
  // with its formula as one atom, whereas "Scenario" stays in the text and only $s$ is saved; the
  // lower-case "theorem 2" is no reference.
  const Case cases[] = {
      {"See Theorem 2 and Figure 4a.", "See ROVUKEEP000000END and ROVUKEEP000001END.", {"定理 2", "图 4a"}},
      {"Section 3, Appendix A, Table 3-2", "ROVUKEEP000000END, ROVUKEEP000001END, ROVUKEEP000002END",
       {"第 3 节", "附录 A", "表 3-2"}},
      {"theorem 2 stays", "theorem 2 stays", {}},
      {"the first-stage solution $x$", "the ROVUKEEP000000END", {"第一阶段解 $x$"}},
      {"Scenario $s$ opens", "Scenario ROVUKEEP000000END opens", {"$s$"}},
      {"a second stage cost \\(c\\)", "a ROVUKEEP000000END", {"第二阶段成本 \\(c\\)"}},
  };
  for (const Case& c : cases) {
    const Protected p = protect(c.text, {.translate_refs = true});
    EXPECT_EQ(p.text, c.protected_text) << c.text;
    EXPECT_EQ(p.saved, c.saved) << c.text;
  }
  const Protected p = protect("See Theorem 2 and Figure 4a.", {.translate_refs = true});
  // With translate_refs the round trip is deliberately not exact: the references come back
  // translated. Without the option, as checked next, they are not touched at all.
  EXPECT_EQ(restore(p.text, p.saved), "See 定理 2 and 图 4a.");
  EXPECT_EQ(protect("See Theorem 2 and Figure 4a.").text, "See Theorem 2 and Figure 4a.");
}

TEST(KeepMarkers, WithoutMathFormulasAndSymbolsStayButOtherAtomsGo) {
  // The two [12] differ: the one inside dollars belongs to a formula and stays with it, the bare
  // one is a citation and becomes marker 0. Of "\$5" only the escaped dollar is taken, which
  // leaves the 5 behind marker 2.
  const Protected p = protect("$x^2$ ∈ √ and $[12]$ [12] `c` \\$5", {.math = false});
  EXPECT_EQ(p.text, "$x^2$ ∈ √ and $[12]$ ROVUKEEP000000END ROVUKEEP000001END ROVUKEEP000002END5");
  EXPECT_EQ(p.saved, (std::vector<std::string>{"[12]", "`c`", "\\$"}));
}

TEST(KeepMarkers, TextWithoutAtomsComesBackUnchanged) {
  // "[1, 2]" looks close to a citation such as [12] but must stay plain text.
  const Protected p = protect("Plain words, numbers 1-3 and [1, 2].");
  EXPECT_EQ(p.text, "Plain words, numbers 1-3 and [1, 2].");
  EXPECT_TRUE(p.saved.empty());
  EXPECT_EQ(restore(p.text, p.saved), p.text);
}

TEST(KeepMarkers, RestoreRefusesBrokenMarkersAndChangesNothing) {
  const std::vector<std::string> saved = {"$a$", "$b$", "$c$"};
  const std::string m0 = keep_marker(0), m1 = keep_marker(1), m2 = keep_marker(2);
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Each saved atom must be named exactly once and nothing else may be named. The last case writes
  // the 2 in non-ASCII digits, which must not count as marker 2.
  const Case cases[] = {
      {"one missing", m0 + " " + m2, kMarkersBroken},
      {"one repeated", m0 + m1 + m1 + m2, kMarkersBroken},
      {"an index beyond the list", m0 + m1 + m2 + " ROVUKEEP000009END", kMarkersBroken},
      {"a marker of other digits", m0 + m1 + "ROVUKEEP٠٠٠٠٠٢END", kMarkersBroken},
  };
  for (const Case& c : cases) EXPECT_EQ(restore_error(c.text, saved), c.error) << c.what;
  // Order is free as long as the set is complete, since a translation may move formulas about.
  EXPECT_EQ(restore(m2 + " then " + m0 + " and " + m1, saved), "$c$ then $a$ and $b$");
}

TEST(KeepMarkers, RestoreRefusesReorderedHtmlTags) {
  const Protected p = protect("<b>bold</b> and $x$ or $y$");
  ASSERT_EQ(p.saved, (std::vector<std::string>{"<b>", "</b>", "$x$", "$y$"}));
  // Here the closing tag comes before the opening one. All four markers are present once, so only
  // the check of the tag order can refuse it.
  EXPECT_EQ(restore_error(keep_marker(1) + "粗体" + keep_marker(0) + keep_marker(2) + keep_marker(3), p.saved),
            kTagsReordered);
  // The two formulas are swapped but the tags keep their order, and that is accepted.
  EXPECT_EQ(restore(keep_marker(0) + "粗体" + keep_marker(1) + "，" + keep_marker(3) + "或" + keep_marker(2), p.saved),
            "<b>粗体</b>，$y$或$x$");
}

TEST(KeepMarkers, MarkerTextInTheSourceIsRefusedOnRestore) {
  // Protect does not refuse this text. Its own marker for $x$ is number 0 too, so the text then
  // names marker 0 twice with one atom saved, and restore rejects it.
  const Protected p = protect("literal ROVUKEEP000000END and $x$");
  EXPECT_EQ(restore_error(p.text, p.saved), kMarkersBroken);
}

// Each marker is put back once: an atom that holds marker-like text keeps it.
TEST(KeepMarkers, AtomHoldingMarkerTextIsRestoredAsItWas) {
  // The code span becomes marker 0 and $x$ marker 1. Putting atom 0 back brings the text of marker
  // 1 into the result again; a repeated replacement over the whole text would turn it into $x$.
  const std::string source = "`ROVUKEEP000001END` and $x$";
  const Protected p = protect(source);
  EXPECT_EQ(restore(p.text, p.saved), source);
}

TEST(KeepMarkers, UnwrapDropsDelimitersAroundLoneMarkers) {
  // Blanks and line breaks inside the delimiters go with them. The last case has more than a
  // marker between the dollars, so it is still a formula and keeps them.
  const std::pair<const char*, const char*> cases[] = {
      {"$ROVUKEEP000001END$", "ROVUKEEP000001END"},
      {"$$\nROVUKEEP000003END\n$$", "ROVUKEEP000003END"},
      {"\\(ROVUKEEP000002END\\)", "ROVUKEEP000002END"},
      {"\\[ ROVUKEEP000000END \\]", "ROVUKEEP000000END"},
      {"$ROVUKEEP000001END + 1$", "$ROVUKEEP000001END + 1$"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(unwrap_atom_delimiters(text), result) << text;
}

TEST(MathNormalisation, WritesMathInOneForm) {
  // A number joins the display as \tag when it follows on the same line or after one blank line,
  // but not after two, and not when the display already has a tag. A lone Greek letter gets
  // dollars; one beside a letter, digit or underscore does not, nor does one in math or code.
  const std::pair<const char*, const char*> cases[] = {
      {"\\( x \\)", "$x$"},
      {"a \\[x\\] b", "a \n\n$$\nx\n$$\n\n b"},
      {"see $$x$$ here", "see \n\n$$\nx\n$$\n\n here"},
      {"$$E=mc^2$$ (3)", "$$\nE=mc^2\n\\tag{3}\n$$"},
      {"$$E=mc^2$$\n\n(3)", "$$\nE=mc^2\n\\tag{3}\n$$"},
      {"$$E=mc^2$$\n\n\n(3)", "$$\nE=mc^2\n$$\n\n\n(3)"},
      {"$$x \\tag{3}$$\n(3)", "$$\nx \\tag{3}\n$$\n(3)"},
      {"\\begin{equation*}a=b\\end{equation*}", "$$\na=b\n$$"},
      {"α-stable, αβ, α1, x_α, $α$ and `α`", "$α$-stable, αβ, α1, x_α, $α$ and `α`"},
      {"`\\(x\\)` and\n```\n$$\n```", "`\\(x\\)` and\n```\n$$\n```"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(normalize_math(text), result) << text;
  EXPECT_EQ(normalize_math("$$E=mc^2$$ (3)", nullptr, {.infer_equation_numbers = false}), "$$\nE=mc^2\n$$\n\n (3)");
}

// A number after a display goes into that display only, never into one across an earlier display.
TEST(MathNormalisation, EquationNumberStaysWithItsOwnDisplay) {
  EXPECT_EQ(normalize_math("$$a$$ text $$b$$ (3)"), "$$\na\n$$\n\n text \n\n\n\n$$\nb\n\\tag{3}\n$$");
}

TEST(MathNormalisation, UnconfirmedDelimiterReturnsTheTextUntouchedAndReportsIt) {
  Json issues = Json::array({Json{{"type", "earlier"}}});
  // Besides the unclosed $$ this holds a \( x \), an α and outer blanks, each of which would
  // normally be rewritten or stripped; the equality below shows that no partial result gets out.
  const std::string text = "  \\( x \\) and $$ y\n\nα  \n";
  EXPECT_EQ(normalize_math(text, &issues), text);
  // The report is appended, so entries the caller already had keep their place.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["type"], "earlier");
  EXPECT_EQ(issues[1]["type"], "markdown-delimiter-review");
  EXPECT_EQ(issues[1]["line"], 1);

  Json none;
  // Even without a finding, a null value passed in becomes an empty array, so callers can iterate
  // over it.
  EXPECT_EQ(normalize_math("\\( x \\)", &none), "$x$");
  EXPECT_EQ(none, Json::array());
}

TEST(MathNormalisation, KeepMarkerTextInTheInputIsRefused) {
  try {
    normalize_math("a ROVUKEEP000000END and $x$");
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), kMarkersBroken);
  }
}

TEST(ProtectedChunking, ParagraphsStayApartAndLongOnesSplitAtWords) {
  EXPECT_TRUE(chunks("").empty());
  EXPECT_TRUE(chunks(" \n\t \n\n  ").empty());
  EXPECT_EQ(chunks("one\n\ntwo"), (std::vector<std::string>{"one", "two"}));
  // "aaaa bbbb" has 9 characters, and adding " cccc" would make 14, over the limit of 10. The next
  // case is a single word of 15, which is kept whole although it exceeds the limit.
  EXPECT_EQ(chunks("aaaa bbbb cccc", 10), (std::vector<std::string>{"aaaa bbbb", "cccc"}));
  EXPECT_EQ(chunks(std::string(15, 'w'), 10), std::vector<std::string>{std::string(15, 'w')});
  EXPECT_EQ(chunks("aaaa\n\n\n\nbbbbbbbbb", 10), (std::vector<std::string>{"aaaa", "bbbbbbbbb"}));
}

TEST(ProtectedChunking, DefaultLimitIsNineteenHundredCharacters) {
  // 633 pieces of 3 characters make 1,899, and the "x" makes 1,900. In UTF-8 this is 4,432 bytes,
  // so a limit that counted bytes would split it. One more character must force a split.
  const std::string exact = repeat("词语 ", 633) + "x";  // 1,900 characters
  ASSERT_EQ(text::length(exact), 1900u);
  EXPECT_EQ(chunks(exact), std::vector<std::string>{exact});
  const std::vector<std::string> split = chunks(exact + "y");
  ASSERT_GT(split.size(), 1u);
  for (const std::string& chunk : split) EXPECT_LE(text::length(chunk), 1900u);
}

TEST(ProtectedChunking, AtomsStayWholeAndCountAsTheirMarkers) {
  // The blank line inside the display is no paragraph break, and the atom stays whole even though
  // its 17-character marker alone is over the limit of 10.
  const std::string display = "$$\na\n\nb\n$$";
  EXPECT_EQ(chunks(display + " tail", 10), (std::vector<std::string>{display, "tail"}));
  std::string formulas;
  for (int i = 0; i < 10; ++i) formulas += (i ? " $" : "$") + std::string(48, 'x') + "$";
  // Ten formulas of 50 characters with 9 blanks are 509 characters, but they count as 10 markers
  // of 17 plus the blanks, 179, and just fit. One less in the limit gives two chunks.
  EXPECT_EQ(chunks(formulas, 10 * 17 + 9), std::vector<std::string>{formulas});
  EXPECT_EQ(chunks(formulas, 10 * 17 + 8).size(), 2u);
}

// Inputs that a backtracking search handles in quadratic time or not at all.
TEST(PathologicalInput, UnclosedDelimitersInALargeTextFinishWithTheirFallback) {
  const std::string prose = repeat("Some prose words here and there. ", 9000);  // ~300 KB

  Json issues = Json::array();
  const std::string display = "$$ x\n" + prose;
  EXPECT_EQ(normalize_math(display, &issues), display);
  EXPECT_EQ(issues.size(), 1u);
  Protected p = protect(display);
  EXPECT_EQ(restore(p.text, p.saved), display);

  const std::string fence = "```\n\\(x\\) " + prose;
  // A fence that is never closed is not code, so the formula after it is still rewritten. The 8
  // characters compared are the fence line and "$x$ ".
  EXPECT_EQ(normalize_math(fence).substr(0, 8), "```\n$x$ ");
  p = protect(fence);
  EXPECT_EQ(restore(p.text, p.saved), fence);

  const std::string table = "<table" + prose;
  // An unclosed tag is plain text: only the outer blanks are stripped, here the one that ends the
  // prose.
  EXPECT_EQ(normalize_math(table), text::strip(table));
  p = protect(table);
  EXPECT_EQ(restore(p.text, p.saved), table);
}

TEST(PathologicalInput, ManyUnclosedOpenersStayLinear) {
  // No time is asserted, so a quadratic search shows up only as a very long run. The texts are
  // about 250 to 306 KB each.
  for (const std::string& text : {repeat("\\[ x ", 50000), repeat("\\( x ", 50000),
                                  repeat("\\begin{equation} ", 18000), repeat("$x ", 100000),
                                  repeat("```\n", 75000), repeat("\n", 300000) + "```\nx\n```"}) {
    const Protected p = protect(text);
    EXPECT_EQ(restore(p.text, p.saved), text);
    chunks(text, 500);
    normalize_math(text);
  }
}

TEST(PathologicalInput, CodeCutIsLinearOnBlankRunsAndLongFences) {
  std::vector<std::string> code;
  const std::string blanks = repeat(" \n", 150000) + "```\ncode\n```";
  // The blank lines ahead of the fence are cut out together with the code, as one entry. The
  // placeholder has its own prefix, distinct from the keep markers.
  EXPECT_EQ(detail::cut_code(blanks, code), "ROVUCODEKEEP0END");
  EXPECT_EQ(code.front(), blanks);
  code.clear();
  const std::string unclosed = std::string(100000, '`') + "\n" + repeat("```\n", 1000);
  detail::cut_code(unclosed, code);
  // The long opener is matched shorter, by the first closing fence; the rest pair up.
  ASSERT_EQ(code.size(), 500u);
  EXPECT_EQ(code.front(), std::string(100000, '`') + "\n```");
}

}  // namespace
}  // namespace rovuqx::engine
