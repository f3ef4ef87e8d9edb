/*
 * Feeds hand-made first-page rows to title_from_rows and checks which text comes back as the
 * printed title, or that none does. The page height is 792 throughout, and body rows of size 10
 * set the level against which title sizes are judged. The last test goes one step further back: it
 * builds a pdf::TextPage and checks which of its lines title_rows keeps, and with what text, size
 * and font.
 */
#include <gtest/gtest.h>

#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {
namespace {

using detail::title_from_rows;
using detail::TitleRow;

// A row at top y0, x from 72, one text; width grows with the text.
TitleRow row(double y0, double size, std::string text, std::string font = "Times-Bold", double x0 = 72) {
  // Rows that share x0 have aligned left edges, so their grouping offset is 0 however much their
  // widths differ.
  return {{x0, y0, x0 + 6.0 * static_cast<double>(text.size()), y0 + size}, size, std::move(font), std::move(text)};
}

// Being over 40 characters, this text puts its size into the body-size median, which then ignores
// rows of 40 characters or fewer.
const std::string BODY = "A line of body text that is longer than forty characters in all";

TEST(PaperFactsTitle, LargestQualifyingGroup) {
  const std::vector<TitleRow> rows = {row(100, 20, "Reading the Front Matter of Papers"),
                                      row(124, 20, "from Their Character Layer"),
                                      row(160, 11, "Jane Doe and John Roe", "Times-Roman"),
                                      row(300, 10, BODY, "Times-Roman"), row(312, 10, BODY, "Times-Roman")};
  // The second row is 24 below the first, inside the allowed step of 12.4 to 34 for size 20. The
  // author row ends the run by its font.
  EXPECT_EQ(title_from_rows(rows, 792, ""), "Reading the Front Matter of Papers from Their Character Layer");
  // A title line too far below (more than 1.7 sizes) stays out of the group.
  std::vector<TitleRow> apart = rows;
  // The step is now 35, just over 1.7 x 20 = 34, so each row becomes a candidate of its own.
  apart[1].box.y0 = 135;
  EXPECT_EQ(title_from_rows(apart, 792, ""), "");  // two titles of the same size compete
}

TEST(PaperFactsTitle, CompetingCandidatesAndSizes) {
  const std::vector<TitleRow> body = {row(300, 10, BODY, "Times-Roman"), row(312, 10, BODY, "Times-Roman")};
  auto with = [&](std::vector<TitleRow> extra) {
    extra.insert(extra.end(), body.begin(), body.end());
    return title_from_rows(extra, 792, "");
  };
  // 19.5 is at least 0.96 x 20 = 19.2, so the second heading is a rival and no title is chosen.
  EXPECT_EQ(
      with({row(100, 20, "Learning to Read Paper Titles"), row(200, 19.5, "Another Quite Different Heading", "X")}),
      "");
  // 19 falls below 19.2, so the larger heading wins.
  EXPECT_EQ(with({row(100, 20, "Learning to Read Paper Titles"), row(200, 19, "Another Quite Different Heading", "X")}),
            "Learning to Read Paper Titles");
  // At a body size of 10 a title needs 12 points.
  EXPECT_EQ(with({row(100, 11.9, "Learning to Read Paper Titles")}), "");
  EXPECT_EQ(with({row(100, 12, "Learning to Read Paper Titles")}), "Learning to Read Paper Titles");
  // Start rows in the upper 0.65 of the page only (792 x 0.65 = 514.8).
  EXPECT_EQ(with({row(514.8, 14, "Learning to Read Paper Titles")}), "Learning to Read Paper Titles");
  EXPECT_EQ(with({row(514.9, 14, "Learning to Read Paper Titles")}), "");
  // Too few words, an institution, authors, a copyright line: no candidate.
  EXPECT_EQ(with({row(100, 20, "Reading Titles")}), "");
  EXPECT_EQ(with({row(100, 20, "Department of Physics, Example University")}), "");
  EXPECT_EQ(with({row(100, 20, "Jane Doe, John Roe and Ada Lovelace")}), "");
  EXPECT_EQ(with({row(100, 20, "Copyright 2020 by the Authors of This")}), "");
}

TEST(PaperFactsTitle, MetadataTitleWinsInAnyType) {
  const std::vector<TitleRow> rows = {row(100, 10, "Small Type Title Line", "Times-Roman"),
                                      row(112, 10, "and Its Second Line", "Times-Roman"),
                                      row(300, 10, BODY, "Times-Roman")};
  // Size 10 is under the 12-point floor, so only the metadata match can return these rows. One
  // line is tried before two, which lets the metadata decide where the title ends.
  EXPECT_EQ(title_from_rows(rows, 792, "small type title line"), "Small Type Title Line");
  EXPECT_EQ(title_from_rows(rows, 792, "Small Type Title Line and Its Second Line"),
            "Small Type Title Line and Its Second Line");
  EXPECT_EQ(title_from_rows(rows, 792, "—"), "");  // a key without letters never matches
}

TEST(PaperFactsTitle, RowsSkipInvisibleAndTurnedLines) {
  pdf::TextPage page;
  pdf::Block b;
  auto line = [](std::string text, double size, std::uint8_t alpha, pdf::Point dir) {
    pdf::Line l;
    l.dir = dir;
    l.bbox = {72, 100, 300, 100 + size};
    pdf::Span s;
    s.text = std::move(text);
    s.size = size;
    s.alpha = alpha;
    s.font = "F";
    l.spans.push_back(s);
    return l;
  };
  b.lines = {line("Hidden OCR layer", 20, 0, {1, 0}), line("Turned stamp text", 20, 255, {0, 1}),
             line("  Kept   line  ", 9, 255, {1, 0})};
  // The letter of size 30 loses to the longer span of size 10, which gives the row its size and
  // font, yet it stays in the joined text.
  pdf::Line mixed = line("T", 30, 255, {1, 0});
  pdf::Span rest;
  rest.text = "he drop cap line";
  rest.size = 10;
  rest.font = "G";
  mixed.spans.push_back(rest);
  b.lines.push_back(mixed);
  page.blocks = {b};
  const std::vector<TitleRow> rows = detail::title_rows(page);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "Kept line");
  EXPECT_EQ(rows[1].text, "The drop cap line");
  EXPECT_EQ(rows[1].size, 10);
  EXPECT_EQ(rows[1].font, "G");
  EXPECT_EQ(title_from_rows({}, 792, ""), "");
}

}  // namespace
}  // namespace rovuqx::paper_facts
