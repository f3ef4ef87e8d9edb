/*
 * Checks by exact comparison that a figure caption moves up directly under its image line, and
 * that look-alikes stay where they are.
 */
#include <gtest/gtest.h>

#include "platform/outside/paper_scrub/paper_scrub.h"

namespace rovuqx::paper_scrub {
namespace {

TEST(FigureCaptions, KeepEachCaptionUnderItsFigure) {
  const struct {
    // The second case has two blank lines to drop, yet the image line's two trailing spaces
    // survive: just the gap goes, and the final line end stays too.
    const char* markdown;
    const char* grouped;
  } cases[] = {
      {"![plot](a.png)\n\nFigure 1: Cost.\n", "![plot](a.png)\nFigure 1: Cost.\n"},
      {"![plot](a.png)  \n\n\n图 2 成本\n", "![plot](a.png)  \n图 2 成本\n"},
      {"![plot](a.png)\n\nFig. 3. Cost.\n\nText.", "![plot](a.png)\nFig. 3. Cost.\n\nText."},
      {"![plot](a.png)\n\nThe figure shows cost.\n", "![plot](a.png)\n\nThe figure shows cost.\n"},  // no caption
      {"See ![plot](a.png)\n\nFigure 1: Cost.\n", "See ![plot](a.png)\n\nFigure 1: Cost.\n"},      // not an image line
      {"```\n![plot](a.png)\n\nFigure 1: x\n```\n", "```\n![plot](a.png)\n\nFigure 1: x\n```\n"},  // code stays
  };
  for (const auto& c : cases) EXPECT_EQ(group_figure_captions(c.markdown), c.grouped) << c.markdown;
}

}  // namespace
}  // namespace rovuqx::paper_scrub
