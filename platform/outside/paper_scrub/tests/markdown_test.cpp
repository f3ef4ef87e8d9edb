/*
 * Covers the two steps that make one document of generated pages: cleaning a single page's
 * Markdown, and joining the page texts in order. Both tables mix cases that must change with near
 * misses that must not, and code, math and tables appear in each as blocks to leave alone.
 */
#include <gtest/gtest.h>

#include "platform/outside/paper_scrub/paper_scrub.h"

namespace rovuqx::paper_scrub {
namespace {

// Unwraps the "text" member so that the table can compare plain strings.
std::string cleaned(std::string_view markdown) { return clean_generated_markdown(markdown)["text"].get<std::string>(); }

// Noise is judged by where it stands: "Draft" survives in code, math and a table cell, and
// trailing spaces are kept there too. A block that touches prose still gains a blank line around
// it. In the wrapped page the first bare fence closes the inner python code and the last one the
// wrapper, so the inner pair must remain.
TEST(CleanGeneratedMarkdown, RemovesNoiseAndKeepsCodeMathAndTables) {
  const struct {
    const char* name;
    std::string markdown, expected;
  } cases[] = {
      {"trailing space and blank runs", "\n\nOne line.   \nTwo.\t\n\n\n\n\nThree.\n\n", "One line.\nTwo.\n\nThree."},
      {"line ends", "A\r\nB\r\rC", "A\nB\n\nC"},
      {"watermark lines", "Text one.\nDownloaded from https://example.org by guest\n\nPreprint. Under review.\n\nText two.",
       "Text one.\n\nText two."},
      {"a watermark word inside prose stays", "This draft is confidential.", "This draft is confidential."},
      {"whole-page fence after the marker", "<!-- source-page:2 -->\n\n```markdown\n# Title\n\nBody.  \n```\n",
       "<!-- source-page:2 -->\n\n# Title\n\nBody."},
      {"a fence cut off at the end", "```md\nBody.\n", "Body."},
      {"inner code of a wrapped page", "```markdown\nText.\n\n```python\nx = 1  \n```\n```",
       "Text.\n\n```python\nx = 1  \n```"},
      {"fenced code kept", "Text.\n```\na  \n\n\n\nDraft\n```\nMore.", "Text.\n\n```\na  \n\n\n\nDraft\n```\n\nMore."},
      {"display math kept", "$$\na = b  \n\n\\text{Draft}\n$$", "$$\na = b  \n\n\\text{Draft}\n$$"},
      {"bracket math and environments kept", "\\[\nx  \n\\]\n\n\\begin{align}\na  \n\\end{align}",
       "\\[\nx  \n\\]\n\n\\begin{align}\na  \n\\end{align}"},
      {"table rows kept", "| a  | b |\n|---|---|\n| Draft | 2 |  ", "| a  | b |\n|---|---|\n| Draft | 2 |  "},
      {"an unclosed opener is ordinary text", "$$ x  \n\n\n\ny", "$$ x\n\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.markdown), c.expected) << c.name;
}

// A mended paragraph moves whole to the earlier page: "every page. Next." goes before the second
// marker and "More." stays after it. For "experi-" and "ment" the hyphen is dropped and no space
// put in. The chained case needs the result of one join to be open to the next, since "two" is
// both the end and the start of a cut.
TEST(JoinPages, MendsAParagraphThatAPageBreakCut) {
  const struct {
    const char* name;
    // One string per page; a page of white space counts as empty and leaves no gap.
    std::vector<std::string> pages;
    std::string expected;
  } cases[] = {
      {"cut paragraph", {"<!-- source-page:1 -->\n\nThe method reads", "<!-- source-page:2 -->\n\nevery page. Next.\n\nMore."},
       "<!-- source-page:1 -->\n\nThe method reads every page. Next.\n\n<!-- source-page:2 -->\n\nMore."},
      {"hyphenated word",
       {"<!-- source-page:1 -->\n\nan experi-", "<!-- source-page:2 -->\n\nment ends."},
       "<!-- source-page:1 -->\n\nan experiment ends.\n\n<!-- source-page:2 -->"},
      {"sentence ended", {"<!-- source-page:1 -->\n\nDone.", "<!-- source-page:2 -->\n\nthen more."},
       "<!-- source-page:1 -->\n\nDone.\n\n<!-- source-page:2 -->\n\nthen more."},
      {"closing quote after the stop", {"He said “stop.”", "and went."}, "He said “stop.”\n\nand went."},
      {"upper-case start", {"The method reads", "Every page."}, "The method reads\n\nEvery page."},
      {"heading after the break", {"The method reads", "## next part"}, "The method reads\n\n## next part"},
      {"heading before the break", {"## Results and", "more results."}, "## Results and\n\nmore results."},
      {"math after the break", {"so that", "$$\nx\n$$"}, "so that\n\n$$\nx\n$$"},
      {"table before the break", {"| a | b", "continued"}, "| a | b\n\ncontinued"},
      {"unclosed fence", {"```\ncode and", "more code"}, "```\ncode and\n\nmore code"},
      {"empty pages left out", {"  \n", "First.", "", "Second."}, "First.\n\nSecond."},
      {"chained cuts", {"one", "two", "three."}, "one two three."},
  };
  for (const auto& c : cases) EXPECT_EQ(join_pages(c.pages), c.expected) << c.name;
}

}  // namespace
}  // namespace rovuqx::paper_scrub
