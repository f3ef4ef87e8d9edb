/*
 * Pins down the abstract repair with two tables of page Markdown, one where it must rewrite the
 * page and one where it must return it untouched. Both tables draw on one sample abstract, held in
 * a front matter record, and compare whole strings, so a moved blank line fails a case as surely
 * as a lost word. The first table also feeds its results back in, since a repaired page has to
 * count as whole.
 */
#include <gtest/gtest.h>

#include "platform/outside/paper_scrub/paper_scrub.h"

namespace rovuqx::paper_scrub {
namespace {

// The two formulas are written in TeX here while most cases spell them as plain α and x, or as
// $α$, so word matching has to see through the spelling. A repaired page shows which text is
// written out: the record's, with $\alpha$, not the page's.
const std::string kAbstract =
    "We read the first page of a paper from its character layer and keep the title, the abstract and the "
    "history fields only when the whole layout is verified, so that a page we cannot prove gives an empty "
    "record with rate $\\alpha$ and size $x$ instead of a guess.";

// Must stay below kAbstract, as must kWhole: objects at namespace scope in one file are
// initialised in the order of their definition, so an earlier place would copy a string not yet
// built.
const Json kFront = {{"page", 1}, {"title", "Reading"}, {"abstract", kAbstract}, {"sidebar", Json::object()}};

const std::string kWhole = "# Reading\n\nAbstract\n\n" + kAbstract + "\n\n1 Introduction The body begins.";

// What is left of a paragraph once the abstract's words are out follows the abstract. In the
// interleaved case three lines shrink to "Received: 3 May 2020", "Accepted: 9 June 2021" and "DOI:
// 10.1/x" and stay one paragraph. Pieces may stand in the wrong order, as in the label case, and
// words in a later sentence that merely repeats the abstract must not be taken as pieces.
TEST(RepairColumnAbstract, PutsASplitOrInterleavedAbstractBackWhole) {
  const struct {
    const char* name;
    // Where the input has a heading or label, expected keeps it as written, even "**Abstract.**"
    // cut from its paragraph; "## Abstract" appears just in the case that has none.
    std::string markdown, expected;
  } cases[] = {
      {"split by the side column",
       "# Reading\n\nAbstract\n\nWe read the first page of a paper from its character layer and keep the title, the "
       "abstract and the history\n\nReceived: 3 May 2020 Accepted: 9 June 2021\n\nfields only when the whole layout is "
       "verified, so that a page we cannot prove gives an empty record with rate α and size x instead of a guess.\n\n"
       "1 Introduction The body begins.",
       "# Reading\n\nAbstract\n\n" + kAbstract + "\n\nReceived: 3 May 2020 Accepted: 9 June 2021\n\n1 Introduction The body begins."},
      {"interleaved line by line",
       "Abstract\n\nReceived: 3 May 2020 We read the first page of a paper from its character layer\nAccepted: 9 June 2021 "
       "and keep the title, the abstract and the history fields only when the whole\nDOI: 10.1/x layout is verified, so "
       "that a page we cannot prove gives an empty record with rate α and size x instead of a guess.",
       "Abstract\n\n" + kAbstract + "\n\nReceived: 3 May 2020\nAccepted: 9 June 2021\nDOI: 10.1/x"},
      {"pieces without a heading",
       "Intro text.\n\nWe read the first page of a paper from its character layer and keep the title, the abstract\n\n"
       "Sidebar line.\n\nand the history fields only when the whole layout is verified, so that a page we cannot prove "
       "gives an empty record with rate $α$ and size $x$ instead of a guess.",
       "Intro text.\n\n## Abstract\n\n" + kAbstract + "\n\nSidebar line."},
      {"label in the same paragraph, second half before the first",
       "**Abstract.** fields only when the whole layout is verified, so that a page we cannot prove gives an empty record "
       "with rate α and size x instead of a guess.\n\nWe read the first page of a paper from its character layer and "
       "keep the title, the abstract and the history",
       "**Abstract.**\n\n" + kAbstract},
      {"a later sentence repeating its words keeps them",
       "Abstract\n\nWe read the first page of a paper from its character layer and keep the title, the abstract and the "
       "history\n\nReceived: 3 May 2020\n\nfields only when the whole layout is verified, so that a page we cannot prove "
       "gives an empty record with rate α and size x instead of a guess.\n\n1 Introduction We keep the title, the "
       "abstract and the history in mind.",
       "Abstract\n\n" + kAbstract + "\n\nReceived: 3 May 2020\n\n1 Introduction We keep the title, the abstract and the "
       "history in mind."},
  };
  for (const auto& c : cases) {
    // Kept in a variable because it is both the value checked and the input of the second repair.
    const std::string repaired = repair_column_abstract(c.markdown, kFront);
    EXPECT_EQ(repaired, c.expected) << c.name;
    // The second repair of the job finds the abstract whole and changes nothing.
    EXPECT_EQ(repair_column_abstract(repaired, kFront), repaired) << c.name;
  }
}

// Each case stops the repair for its own reason. The abstract may already stand in one paragraph,
// and then a title or later sentence that shares its phrases must not set off a move. The record
// may lack an abstract or hold an empty one. The page may hold too little: 12 of the 50 words, 24
// %, against the 80 % needed. Words inside code or display math do not count as found.
TEST(RepairColumnAbstract, LeavesTheMarkdownAloneWhenThereIsNothingToMend) {
  const struct {
    const char* name;
    std::string markdown;
    Json front;
  } cases[] = {
      {"abstract already whole", kWhole, kFront},
      {"whole with its label and other math spelling",
       "**Abstract:** We read the first page of a paper from its character layer and keep the title, the abstract and "
       "the history fields only when the whole layout is verified, so that a page we cannot prove gives an empty "
       "record with rate α and size x instead of a guess.",
       kFront},
      {"a title and a later sentence repeat its phrases",
       "# The First Page of a Paper\n\nAbstract\n\n" + kAbstract +
           "\n\nWe keep the title, the abstract and the history fields here.",
       kFront},
      {"no abstract in the record", kWhole, Json::object()},
      {"an empty abstract", "Text one.\n\nText two.", {{"abstract", ""}}},
      {"the Markdown holds too little of it",
       "We read the first page of a paper.\n\nSomething else entirely.\n\ninstead of a guess.", kFront},
      {"abstract words only inside code and math",
       "```\nWe read the first page of a paper from its character layer and keep the title, the abstract and the\n```\n\n"
       "$$\nhistory fields only when the whole layout is verified, so that a page we cannot prove gives an empty record "
       "with rate and size instead of a guess.\n$$",
       kFront},
  };
  // The input doubles as the expected value, so even a tidied blank line or a respelled α would
  // fail.
  for (const auto& c : cases) EXPECT_EQ(repair_column_abstract(c.markdown, c.front), c.markdown) << c.name;
}

}  // namespace
}  // namespace rovuqx::paper_scrub
