// The unit plan: exact unit tables for the rules' own examples, and its invariants on random Markdown.
#include <gtest/gtest.h>

#include <random>

#include "base/errors.h"
#include "base/text.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::paper_translation {
namespace {

// A unit without its index and offsets, so that expected tables can be written as plain text
// without counting characters.
struct Row {
  std::string source, section, kind;
};

std::vector<Row> rows(std::string_view text, std::int64_t limit = 1800) {
  std::vector<Row> out;
  for (const Unit& unit : plan(text, limit)) out.push_back({unit.source, unit.section, unit.kind});
  return out;
}

// Needed by EXPECT_EQ, also for whole vectors of rows. It must stay in the namespace of Row, where
// argument-dependent lookup finds it from inside the standard library and GoogleTest.
bool operator==(const Row& a, const Row& b) {
  return a.source == b.source && a.section == b.section && a.kind == b.kind;
}
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. Through
// JSON, line breaks in a source show up as \n instead of breaking the message.
void PrintTo(const Row& r, std::ostream* os) { *os << json::dumps(Json::array({r.source, r.section, r.kind})); }

TEST(Plan, CutsBlocksAndGapsWithCodePointOffsets) {
  // Empty text gives an empty plan, not one empty unit.
  EXPECT_TRUE(plan("").empty());
  const std::vector<Unit> units = plan("A\n\nB");
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (Unit{0, 0, 1, "A", "", "prose"}));
  EXPECT_EQ(units[1], (Unit{1, 1, 3, "\n\n", "", "gap"}));
  EXPECT_EQ(units[2], (Unit{2, 3, 4, "B", "", "prose"}));
  // Offsets count characters, not bytes.
  const std::vector<Unit> chinese = plan("中文。\n\n𝐱 y");
  // Three characters and two line breaks come before the last block, so it starts at 5, and its
  // three characters end at 8. In UTF-8 bytes the same block would run from 11 to 17.
  EXPECT_EQ(chinese[2].start, 5);
  EXPECT_EQ(chinese[2].end, 8);
  // Compares the dumped text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(units[0].to_json().dump(), R"({"index":0,"start":0,"end":1,"source":"A","section":"","kind":"prose"})");
}

TEST(Plan, SplitsOverLongProseAfterSentenceEnds) {
  // The limit counts characters, trailing white space included. In the first case "Aaaa. " takes 6
  // and the next cut would make 12, over the limit of 10, so each sentence stands alone. In "one
  // two three four" the piece "one two " fills the limit of 8 exactly, while "three four" would
  // need 10. In "x $a. b$ c. d" the sentence end at 6 lies within the formula, so the cut waits
  // until 12.
  const struct {
    std::string text;
    std::int64_t limit;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Aaaa. Bbbb. Cccc. Dddd.", 10, {"Aaaa. ", "Bbbb. ", "Cccc. ", "Dddd."}},
      {"Aaaaaaaaaaaaaaa. Bb", 10, {"Aaaaaaaaaaaaaaa. ", "Bb"}},     // the nearest cut beyond the limit
      {"12345678", 8, {"12345678"}},                                // exactly the limit stays whole
      {"one two three four", 8, {"one two ", "three ", "four"}},    // no sentence end: white space
      {std::string(30, 'x'), 10, {std::string(30, 'x')}},           // no white space: one over-long unit
      {"Intro. | a |\n| b |", 8, {"Intro. ", "| a |\n", "| b |"}},  // a table row begins a piece
      {"x $a. b$ c. d", 5, {"x $a. b$ c. ", "d"}},                  // never inside a formula
      {"中文句子。 第二句！ 第三句？", 4, {"中文句子。 ", "第二句！ ", "第三句？"}},
      {"中文句子。第二句！", 4, {"中文句子。第二句！"}},  // a cut needs white space after the sentence end
      {"a. b. c.", -5, {"a. ", "b. ", "c."}},             // a limit below 0 still ends
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    // Collects sources alone. None of the cases has a blank line, so no gap units appear among the
    // pieces.
    for (const Unit& unit : plan(c.text, c.limit)) pieces.push_back(unit.source);
    EXPECT_EQ(pieces, c.pieces) << c.text << " / " << c.limit;
  }
}

TEST(Plan, KeepsAtomsWithBlankLinesInOneUnit) {
  for (const std::string atom : {"```\na\n\nb\n```", "$$\na\n\nb\n$$", "<table>\n\n</table>"}) {
    const std::vector<Row> got = rows(atom + "\ntail\n\nnext");
    // The three units are the atom with its tail, the gap and "next". If the blank line inside the
    // atom counted as a separator, there would be five.
    ASSERT_EQ(got.size(), 3u) << atom;
    EXPECT_EQ(got[0].source, atom + "\ntail");
    EXPECT_EQ(got[2].source, "next");
  }
  // A blank line that begins exactly where a code span ends is a boundary.
  EXPECT_EQ(rows("`x`\n\ny").size(), 3u);
}

// A deeper heading keeps the reference list open: "[2] B." under the level 3 heading is still a
// reference, though its section has changed. The next heading of level 2 closes the list, so "C."
// is prose. A gap carries the section of the heading before it.
TEST(Plan, FollowsHeadingsAndTheReferenceList) {
  EXPECT_EQ(
      rows("## 2 Method\n\nText.\n\n## References\n\n[1] A.\n\n### Further reading\n\n[2] B.\n\n## Appendix\n\nC."),
      (std::vector<Row>{{"## 2 Method", "2 Method", "heading"},
                        {"\n\n", "2 Method", "gap"},
                        {"Text.", "2 Method", "prose"},
                        {"\n\n", "2 Method", "gap"},
                        {"## References", "References", "heading"},
                        {"\n\n", "References", "gap"},
                        {"[1] A.", "References", "reference"},
                        {"\n\n", "References", "gap"},
                        {"### Further reading", "Further reading", "heading"},
                        {"\n\n", "Further reading", "gap"},
                        {"[2] B.", "Further reading", "reference"},
                        {"\n\n", "Further reading", "gap"},
                        {"## Appendix", "Appendix", "heading"},
                        {"\n\n", "Appendix", "gap"},
                        {"C.", "Appendix", "prose"}}));
  // A section number before the title is accepted and the heading level does not matter, but a
  // trailing colon or closing marks keep the title from opening a list.
  const struct {
    std::string title;
    bool opens;
  } titles[] = {{"# 7. References", true},
                {"## bibliography", true},
                {"## 参考文献", true},
                {"## References:", false},
                {"## References ##", false}};
  // Each text makes three units, heading, gap and entry, so back() is the entry whose kind depends
  // on the title.
  for (const auto& t : titles)
    EXPECT_EQ(rows(t.title + "\n\n[1] A.").back().kind, t.opens ? "reference" : "prose") << t.title;
  // Document-notes titles and markers end the list; a marker inside code does not.
  EXPECT_EQ(rows("## References\n\n[1] A.\n\n## Footnotes ##\n\nN.").back().kind, "prose");
  EXPECT_EQ(rows("## References\n\n[1] A.\n\n## 脚注与出版信息\n\nN.").back().kind, "prose");
  // Index 2 is the marker's own unit, after the heading and the gap: the list ends at the marker
  // itself, not only after it.
  EXPECT_EQ(rows("## References\n\n<!-- ROVU:Document-Notes -->\n\nN.")[2].kind, "prose");
  // Here the last unit is examined instead, to show that the paragraph after the code span still
  // belongs to the list.
  EXPECT_EQ(rows("## References\n\n`<!-- rovu:document-notes -->`\n\nN.").back().kind, "reference");
}

TEST(Plan, AHeadingTitleStaysOnItsOwnLine) {
  // With no blank line between them, the heading and the text under it form one unit, yet only the
  // first line becomes the section.
  EXPECT_EQ(rows("# Title\ntext under it")[0], (Row{"# Title\ntext under it", "Title", "heading"}));
  EXPECT_EQ(rows("   ## Indented")[0].kind, "heading");
  EXPECT_EQ(rows("> ## Quoted")[0].kind, "prose");
  EXPECT_EQ(rows("#title")[0].kind, "prose");
  // Markdown has six heading levels, so seven marks make ordinary prose.
  EXPECT_EQ(rows("####### seven")[0].kind, "prose");
  // Marks alone on a line do not take the next line as their title.
  EXPECT_EQ(rows("##\nnot a title")[0], (Row{"##\nnot a title", "", "prose"}));
}

// Random Markdown from pieces that stress the rules: atoms with blank lines and sentence ends
// inside, tables, headings, notes markers, Chinese and astral text.
std::string random_markdown(std::mt19937& rng) {
  // Several blocks carry blank lines or sentence ends inside an atom, places where a careless cut
  // would split it. The heading and the notes marker switch the reference list on and off at
  // random points.
  static const std::vector<std::string> blocks = {"```\ncode. more.\n\nstill code.\n```",
                                                  "$$\nx = y. z.\n\n\\tag{3}\n$$",
                                                  "| a. | b |\n|---|---|\n| c. | $d|e$ |",
                                                  "<table>\n<tr><td>A. B.</td></tr>\n\n</table>",
                                                  "## References",
                                                  "# 2 Method",
                                                  "<!-- rovu:document-notes -->",
                                                  "![fig. 1](a.png) and <sup>a. b</sup> text.",
                                                  "中文句子。第二句！",
                                                  "𝐱 𝐲. 𝐳."};
  // Sentence ends occur both in plain words and inside formulas, code and an address, so that
  // allowed and forbidden cut points lie close together.
  static const std::vector<std::string> words = {"cost",  "we",  "demand.",           "$x_i.$", "`c. d`",    "中文。",
                                                 "word!", "[1]", "https://x.org/a.b", "end;",   "\\(a. b\\)"};
  std::string out;
  const int count = std::uniform_int_distribution<int>(1, 12)(rng);
  for (int i = 0; i < count; ++i) {
    if (rng() % 3 == 0) {
      out += blocks[rng() % blocks.size()];
    } else {
      // Runs of up to 60 words can exceed the limit of 400 used below, which forces cuts within a
      // block; short runs leave blocks whole.
      const int n = std::uniform_int_distribution<int>(1, 60)(rng);
      for (int w = 0; w < n; ++w) out += words[rng() % words.size()] + (rng() % 7 == 0 ? "\n" : " ");
    }
    // The lone "\n" is no blank line, so neighbouring blocks then run together into one. The
    // second form checks that a line of only spaces and tabs counts as blank.
    static const char* separators[] = {"\n\n", "\n \t\n", "\n", "\n\n\n"};
    out += separators[rng() % 4];
  }
  return out;
}

TEST(Plan, RandomMarkdownIsCoveredContiguouslyWithoutCutsInsideAtoms) {
  // The fixed seed repeats the same texts on each run with one standard library. Another library
  // may give different texts, as the standard does not fix the algorithm of
  // uniform_int_distribution.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_markdown(rng);
    // Reaches below 1 on purpose: a limit of 0 or less cuts at every candidate, and the plan must
    // still end and cover the text.
    const std::int64_t limit = std::uniform_int_distribution<std::int64_t>(-3, 400)(rng);
    const std::vector<Unit> units = plan(text, limit);
    // Units count code points while atom_regions() gives byte spans, so a start has to be
    // converted before the two are compared.
    const text::CodePointIndex index(text);
    const auto regions = atom_regions(text);
    std::string joined;
    std::int64_t expected_start = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Unit& u = units[i];
      ASSERT_EQ(u.index, static_cast<std::int64_t>(i));
      // Each unit must begin where the one before it ended, which rules out both holes and
      // overlaps.
      ASSERT_EQ(u.start, expected_start) << json::dumps(text);
      ASSERT_LT(u.start, u.end) << "empty unit in " << json::dumps(text);
      EXPECT_EQ(text::length(u.source), static_cast<std::size_t>(u.end - u.start));
      // Checking the starts is enough: units are contiguous, so the end of one is the start of the
      // next. A start on the very edge of an atom passes.
      EXPECT_TRUE(detail::outside(index.to_byte(static_cast<std::size_t>(u.start)), regions))
          << "cut inside an atom at " << u.start << " in " << json::dumps(text);
      joined += u.source;
      expected_start = u.end;
    }
    // The loop alone would accept a plan that stops early, or an empty one; this requires the last
    // unit to reach the end of the text.
    EXPECT_EQ(expected_start, static_cast<std::int64_t>(index.code_points()));
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace rovuqx::paper_translation
