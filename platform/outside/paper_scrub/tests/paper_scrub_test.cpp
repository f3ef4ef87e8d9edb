#include "platform/outside/paper_scrub/paper_scrub.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/pdf/testing/pdf_builder.h"

namespace rovuqx::paper_scrub {
namespace {

TEST(Watermark, MatchesWholeStampLinesOnly) {
  const struct {
    const char* line;
    bool watermark;
  } cases[] = {
      {"arXiv:2101.01234v2 [cs.CL] 5 Jan 2021", true},
      {"arXiv:hep-th/9901001v1 1 Jan 1999", true},
      {"arXiv:1706.03762", true},
      {"Downloaded from https://academic.example.org/ by guest on 3 May 2024", true},
      {"Authorized licensed use limited to: Example University. Downloaded on May 01,2023 at 10:00:00 UTC from IEEE Xplore.  Restrictions apply.", true},
      {"This article is protected by copyright. All rights reserved.", true},
      {"Preprint. Under review.", true},
      {"DRAFT", true},
      {"CONFIDENTIAL", true},
      {"We build on arXiv:2101.01234 in this section.", false},
      {"Drafting the model took two weeks.", false},
      {"The preprint server hosts many papers.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WATERMARK().fullmatch(c.line).has_value(), c.watermark) << c.line;
}

TEST(OverlapsIgnored, NeedsHalfOfTheLineInsideOneBox) {
  const IgnoredLines ignored = {{100, 20, 300, 32}};
  EXPECT_TRUE(overlaps_ignored({100, 20, 300, 32}, ignored));
  EXPECT_TRUE(overlaps_ignored({150, 22, 350, 30}, ignored));   // 150 of 200 inside
  EXPECT_FALSE(overlaps_ignored({250, 22, 450, 30}, ignored));  // 50 of 200 inside
  EXPECT_FALSE(overlaps_ignored({100, 40, 300, 52}, ignored));
  EXPECT_FALSE(overlaps_ignored({100, 20, 300, 32}, {}));
}

std::string line(double x, double y, std::string_view text) {
  return "BT /F1 9 Tf 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm " + pdf::pdf_string(text) + " Tj ET\n";
}

TEST(IgnoredPdfLines, RecurringMarginLinesOfEachPage) {
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  for (int i = 1; i <= 4; ++i) {
    std::string content = line(72, 760, "Journal of Tests, Vol. " + std::to_string(10 + i));
    content += line(72, 400, "Body text that differs on page " + std::to_string(i) + ".");
    if (i == 2) content += line(72, 770, "Only once at the top");
    content += line(300, 30, std::to_string(i));
    b.page(612, 792, content);
  }
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  const auto ignored = ignored_pdf_lines(doc);
  ASSERT_EQ(ignored.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ignored[i].size(), 2u) << i;
    const pdf::TextPage t = doc.page(i).text();
    for (const pdf::Block& blk : t.blocks) {
      for (const pdf::Line& l : blk.lines) {
        const bool margin = l.text().find("Journal") != std::string::npos || text::strip(l.text()) == std::to_string(i + 1);
        EXPECT_EQ(overlaps_ignored(l.bbox, ignored[i]), margin) << l.text();
      }
    }
  }

  pdf::Builder two;
  two.font("F1", "Times-Roman");
  two.page(612, 792, line(72, 760, "Head")).page(612, 792, line(72, 760, "Head"));
  const auto none = ignored_pdf_lines(pdf::Document::from_bytes(two.bytes()));
  EXPECT_EQ(none, (std::vector<IgnoredLines>{{}, {}}));
}

}  // namespace
}  // namespace rovuqx::paper_scrub
