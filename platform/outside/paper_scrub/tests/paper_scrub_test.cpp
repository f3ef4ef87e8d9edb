#include "platform/outside/paper_scrub/paper_scrub.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::paper_scrub {
namespace {

TEST(Watermark, MatchesWholeStampLinesOnly) {
  const struct {
    const char* line;
    bool watermark;
  } cases[] = {
      {"Downloaded from https://academic.example.org/ by guest on 3 May 2024", true},
      {"Authorized licensed use limited to: Example University. Downloaded on May 01,2023 at 10:00:00 UTC from IEEE "
       "Xplore.  Restrictions apply.",
       true},
      {"This article is protected by copyright. All rights reserved.", true},
      {"Preprint. Under review.", true},
      {"DRAFT", true},
      {"CONFIDENTIAL", true},
      // Stamps are told by their place too: they are ignored lines, not watermarks.
      {"arXiv:2101.01234v2 [cs.CL] 5 Jan 2021", false},
      {"arXiv:1706.03762", false},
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

std::string line(double x, double y, std::string_view text, double size = 9) {
  return "BT /F1 " + std::to_string(size) + " Tf 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm " +
         pdf::pdf_string(text) + " Tj ET\n";
}

std::string vertical(double x, double y, std::string_view text) {
  return "BT /F1 14 Tf 0 1 -1 0 " + std::to_string(x) + " " + std::to_string(y) + " Tm " + pdf::pdf_string(text) +
         " Tj ET\n";
}

// The texts of the page's lines that the page's ignored entry covers, top to bottom.
std::vector<std::string> ignored_texts(const pdf::Document& doc, int index, const IgnoredLines& ignored) {
  std::vector<std::string> out;
  for (const pdf::Block& b : doc.page(index).text().blocks)
    for (const pdf::Line& l : b.lines)
      if (overlaps_ignored(l.bbox, ignored)) out.push_back(text::strip(l.text()));
  return out;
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

  // Two pages are enough for a head to recur; one page has nothing to compare with.
  pdf::Builder two;
  two.font("F1", "Times-Roman");
  two.page(612, 792, line(72, 760, "Head")).page(612, 792, line(72, 760, "Head"));
  const auto both = ignored_pdf_lines(pdf::Document::from_bytes(two.bytes()));
  EXPECT_EQ(both[0].size(), 1u);
  EXPECT_EQ(both[1].size(), 1u);
  pdf::Builder one;
  one.font("F1", "Times-Roman");
  one.page(612, 792, line(72, 760, "Head") + line(300, 30, "1"));
  EXPECT_EQ(ignored_pdf_lines(pdf::Document::from_bytes(one.bytes())), (std::vector<IgnoredLines>{{}}));
}

// A manual heads each chapter's pages with the chapter's title: each head stands on fewer than
// 30 % of the pages, on every other page of its chapter (the book's title on the others). A line
// that tops a few pages far apart is no head.
TEST(IgnoredPdfLines, EachChaptersOwnHeadIsAHeadToo) {
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  const int pages = 24, chapters = 4;
  for (int n = 1; n <= pages; ++n) {
    const int chapter = (n - 1) / (pages / chapters) + 1;
    std::string content = line(72, 400, "Body text that differs on page " + std::to_string(n) + ".");
    content += n % 2 ? line(72, 760, "Chapter " + std::to_string(chapter) + " Setting up part " +
                                         std::string(1, static_cast<char>('A' + chapter)))
                     : line(72, 760, "The Fixture Manual");
    if (n == 3 || n == 12 || n == 21) content += line(72, 740, "Notes on the method");
    b.page(612, 792, content);
  }
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  const auto ignored = ignored_pdf_lines(doc);
  EXPECT_EQ(ignored_texts(doc, 0, ignored[0]), (std::vector<std::string>{"Chapter 1 Setting up part B"}));
  EXPECT_EQ(ignored_texts(doc, 1, ignored[1]), (std::vector<std::string>{"The Fixture Manual"}));
  EXPECT_EQ(ignored_texts(doc, 2, ignored[2]), (std::vector<std::string>{"Chapter 1 Setting up part B"}));
  EXPECT_EQ(ignored_texts(doc, 22, ignored[22]), (std::vector<std::string>{"Chapter 4 Setting up part E"}));
}

// Classes that alternate their heads (author on even pages, title on odd ones) set the folio in
// the head, and the first page's folio at the foot, higher than 85 % of the page.
TEST(IgnoredPdfLines, FoliosCountThePagesAndTakeTheirHeadsAlong) {
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  for (int n = 1; n <= 4; ++n) {
    const std::string folio = std::to_string(n + 6);  // the paper starts on page 7 of its issue
    std::string content = line(72, 500, "Body line " + folio + " of the paper, which says something new.");
    content += line(72, 480, "Section " + folio);
    if (n == 1) content += line(300, 140, folio);
    if (n % 2 == 0) content += line(72, 740, folio) + line(250, 740, "A. AUTHOR");
    if (n % 2 == 1 && n > 1) content += line(200, 740, "A SHORT TITLE " + std::to_string(n)) + line(540, 740, folio);
    b.page(612, 792, content);
  }
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  const auto ignored = ignored_pdf_lines(doc);
  EXPECT_EQ(ignored_texts(doc, 0, ignored[0]), (std::vector<std::string>{"7"}));
  EXPECT_EQ(ignored_texts(doc, 1, ignored[1]), (std::vector<std::string>{"8", "A. AUTHOR"}));
  // Once only, yet on the folio's row.
  EXPECT_EQ(ignored_texts(doc, 2, ignored[2]), (std::vector<std::string>{"A SHORT TITLE 3", "9"}));
  EXPECT_EQ(ignored_texts(doc, 3, ignored[3]), (std::vector<std::string>{"10", "A. AUTHOR"}));
}

TEST(IgnoredPdfLines, MarginLineNumbersAndVerticalStampsButNotTheirLookalikes) {
  std::string c;
  for (int i = 0; i < 5; ++i) {
    const double y = 700 - 12.0 * i;
    c += line(60, y, std::to_string(i + 1), 7);  // line numbers, smaller than the text
    c +=
        line(72, y,
             "A line of running prose in the body of the page, long enough to be a text line " + std::to_string(i), 10);
  }
  for (int i = 0; i < 3; ++i) {
    const double y = 600 - 20.0 * i;
    c += line(72, y, std::to_string(i + 1), 12) + line(90, y, "Heading", 12);              // section numbers
    c += line(72, y - 100, std::to_string(2019 + i), 10) + line(120, y - 100, "0.5", 10);  // a table column
  }
  c += vertical(30, 200, "arXiv:2101.01234v2 [cs.CL] 5 Jan 2021");
  c += vertical(580, 200, "arXiv:2101.01234 [cs.CL]");              // no version or date: no stamp
  c += line(72, 300, "arXiv:2101.01234v2 [cs.CL] 5 Jan 2021", 10);  // a reference line, set across
  c += line(72, 288, "arXiv:1706.03762", 10);
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  b.page(612, 792, c);
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  EXPECT_EQ(ignored_texts(doc, 0, ignored_pdf_lines(doc)[0]),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "arXiv:2101.01234v2 [cs.CL] 5 Jan 2021"}));
}

// Two columns whose section numbers stand at the column's edge, rising down the page and set
// apart from their long headings: paragraphs stand between them, so they are no number column,
// on this page or on the next.
TEST(IgnoredPdfLines, SectionNumbersAtAColumnEdgeStay) {
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  const char* const title[] = {"TEMPLATE", "MODEL", "RESULT", "METHOD"};
  int section = 1;
  for (int p = 0; p < 2; ++p) {
    std::string c;
    for (const double x : {54.0, 318.0}) {
      double y = 650;
      for (int h = 0; h < 3; ++h, ++section) {
        c += line(x, y, std::to_string(section), 9);
        c += line(x + 12, y, std::string(title[section % 4]) + " OVERVIEW OF THE ARTICLE CLASS", 9);
        y -= 14;
        for (int i = 0; i < 6; ++i, y -= 11)
          c += line(x + (i == 0 ? 10 : 0), y, std::string(title[(section + i) % 4]) + " text of the section runs across.", 9);
        y -= 6;
      }
    }
    b.page(612, 792, c);
  }
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  const auto ignored = ignored_pdf_lines(doc);
  EXPECT_EQ(ignored_texts(doc, 0, ignored[0]), std::vector<std::string>{});
  EXPECT_EQ(ignored_texts(doc, 1, ignored[1]), std::vector<std::string>{});
}

// A review copy numbers each line of a justified column, the first line of each paragraph
// indented; the numbers go, the text beside them stays.
TEST(IgnoredPdfLines, NumbersOnEveryLineOfAManuscript) {
  std::string c;
  for (int i = 0; i < 12; ++i) {
    const double y = 700 - 24.0 * i;  // double spaced
    c += line(50, y, std::to_string(i + 1), 8);
    c += line(i % 4 == 0 ? 90 : 72, y, "Running prose of the manuscript that is set to the full measure", 12);
  }
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  b.page(612, 792, c);
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  const auto texts = ignored_texts(doc, 0, ignored_pdf_lines(doc)[0]);
  ASSERT_EQ(texts.size(), 12u);
  EXPECT_EQ(texts.front(), "1");
  EXPECT_EQ(texts.back(), "12");
}

}  // namespace
}  // namespace rovuqx::paper_scrub

namespace rovuqx::paper_scrub {
namespace {

// Each copy takes one run of neighbours, and the runs cover the range once, in order, evenly.
TEST(CopyShare, RunsCoverTheRangeOnceInOrder) {
  struct Case {
    int begin, end, copies;
  };
  for (const Case c : {Case{0, 1000, 8}, Case{0, 3, 8}, Case{4, 4, 3}, Case{2, 9, 3}, Case{0, 1, 1}}) {
    int next = c.begin;
    for (int k = 0; k < c.copies; ++k) {
      const auto [from, to] = copy_share(c.begin, c.end, c.copies, k);
      EXPECT_EQ(from, next) << c.begin << ".." << c.end << " copy " << k;
      EXPECT_LE(to - from, (c.end - c.begin + c.copies - 1) / c.copies);
      EXPECT_GE(to - from, (c.end - c.begin) / c.copies);
      next = to;
    }
    EXPECT_EQ(next, c.end);
  }
}

}  // namespace
}  // namespace rovuqx::paper_scrub
