/*
 * Checks how the first page's headings are rewritten around a title, and how a generated or
 * masthead heading is recognised. The first test runs a table of whole Markdown inputs and
 * compares the output exactly, blank lines included. The second asks has_legacy_pdf_heading about
 * short openings.
 */
#include <gtest/gtest.h>

#include "code/paper_facts/paper_facts.h"

namespace rovuqx::paper_facts {
namespace {

struct HeadingCase {
  std::string name, markdown, title, expected;
};

TEST(PaperFactsHeading, FormatPdfTitle) {
  // In "title over two headings" the two lines that together spell the title become one heading.
  // It keeps the page's capitals, not those of the given title, and the masthead line moves below
  // it. Where no title is given and no Abstract follows, "Some Title" drops to level 2, while the
  // numbered Introduction, where the body starts, keeps its level.
  const std::vector<HeadingCase> cases = {
      {"moves the title up", "# foo.pdf\n\n# Real Title\n\nAbstract text\n", "Real Title",
       "# Real Title\n\n## foo.pdf\n\n\nAbstract text\n"},
      {"title over two headings",
       "Journal of Applied Things 12 (2020)\n# Deep Learning for\n# Queue Networks\nJ. Smith\n\nAbstract: x",
       "Deep learning for queue networks",
       "# Deep Learning for Queue Networks\n\nJournal of Applied Things 12 (2020)\nJ. Smith\n\nAbstract: x"},
      {"no abstract, no promotion", "# Research Article\n# Some Title\nA. Author\n# 1. Introduction\ntext", "",
       "Research Article\n## Some Title\nA. Author\n# 1. Introduction\ntext"},
      {"promoted and unchanged", "# Some Title of Things\n\nA. Author\n\nAbstract\nbody\n", "",
       "# Some Title of Things\n\nA. Author\n\nAbstract\nbody\n"},
      {"title twice", "# A Title\n# A Title\nrest\n", "A Title", "# A Title\n\nrest\n"},
      {"inline markup kept", "# Deep Learning<sup>1</sup>\nx", "Deep Learning", "# Deep Learning<sup>1</sup>\n\nx"},
      {"bold title", "# **Bold Title**\nx", "Bold Title", "# Bold Title\n\nx"},
      {"code fence first", "```\ncode\n```\n", "T", "# T\n\n```\ncode\n```\n"},
      {"normalised without title", "\n\nx\r\ny", "", "x\ny"},
      {"empty without title", "", "", ""},
      {"empty with title", "", "T", "# T"},
      {"empty key", "x\n", "\u2014", "# \u2014\n\nx\n"},
      // Titles and head lines are Markdown whose text was made inert: it stays so in the heading.
      {"inert title", "# A &lt;img src=x> Study of Queue Networks\n\nAbstract\nx",
       "A &lt;img src=x> Study of Queue Networks", "# A &lt;img src=x> Study of Queue Networks\n\nAbstract\nx"},
      {"inert heading promoted", "# A &lt;img src=x> Study of Queue Networks\n\nA. Author\n\nAbstract\nbody\n", "",
       "# A &lt;img src=x> Study of Queue Networks\n\nA. Author\n\nAbstract\nbody\n"},
  };
  for (const HeadingCase& c : cases) EXPECT_EQ(format_pdf_title(c.markdown, c.title), c.expected) << c.name;
}

TEST(PaperFactsHeading, LegacyHeading) {
  // Blank lines and comments may stand before the heading, and letter case does not matter.
  EXPECT_TRUE(has_legacy_pdf_heading("\n<!-- page 1 -->\n# paper_2021_final\ntext", "Paper_2021_Final"));
  // A masthead counts whatever the file is called.
  EXPECT_TRUE(has_legacy_pdf_heading("# Journal of Foo Studies\n", "x"));
  EXPECT_FALSE(has_legacy_pdf_heading("## foo\n", "foo"));
  EXPECT_FALSE(has_legacy_pdf_heading("# Real Title\n", "foo"));
  EXPECT_FALSE(has_legacy_pdf_heading("", "foo"));
  // Ordinary text in front means the Markdown does not open with the heading, even if it spells
  // the stem.
  EXPECT_FALSE(has_legacy_pdf_heading("text\n# foo\n", "foo"));
}

}  // namespace
}  // namespace rovuqx::paper_facts
