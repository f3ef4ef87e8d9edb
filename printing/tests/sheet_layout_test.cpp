/*
 * Checks the arithmetic that places document pages on printed sheets: the number of job pages, the
 * page in a cell, the cell's rectangle, the scale of a page and the effect of option strings. Two
 * builders set up booklet and several-per-sheet layouts, and Sides turns a layout into cell pairs
 * that can be compared with an imposition written out by hand. The cases share no state. Job pages
 * and PDF pages count from 1, while cells and the pages that PageForCell returns count from 0, so
 * the tests convert between them.
 */
#include "printing/sheet_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovuqx::printing {
namespace {

// In the cases below, sides 0 prints both sides of the sheets, 1 the fronts and 2 the backs.
SheetLayout Booklet(int sides, bool right = false) {
  SheetLayout layout;
  layout.mode = 2;
  layout.bookletSides = sides;
  layout.rightBinding = right;
  return layout;
}

SheetLayout PerSheet(int pages) {
  SheetLayout layout;
  layout.mode = 1;
  layout.pagesPerSheet = pages;
  return layout;
}

// Both cells of a booklet job page as 1-based pages, left to right; 0 is a blank cell.
std::vector<std::pair<int, int>> Sides(const SheetLayout& layout, int n) {
  std::vector<std::pair<int, int>> sides;
  for (int j = 1; j <= layout.CountSheets(n); ++j) {
    // PageForCell counts from 0 and gives -1 for a blank cell, so adding 1 yields both the page
    // number and the 0 that marks a blank.
    sides.emplace_back(layout.PageForCell(j, 0, n) + 1, layout.PageForCell(j, 1, n) + 1);
  }
  return sides;
}

TEST(SheetLayout, JobPageCounts) {
  struct Case {
    const char* name;
    SheetLayout layout;
    std::vector<int> counts;  // for n = 1, 4, 5, 9
  } cases[] = {
      {"single", SheetLayout{}, {1, 4, 5, 9}},
      {"4 per sheet", PerSheet(4), {1, 1, 2, 3}},
      {"6 per sheet", PerSheet(6), {1, 1, 1, 2}},
      {"booklet both", Booklet(0), {2, 2, 4, 6}},
      {"booklet front", Booklet(1), {1, 1, 2, 3}},
      {"booklet back", Booklet(2), {1, 1, 2, 3}},
  };
  // Same order as the counts above. Five booklet pages need two sheets: 4 job pages with both
  // sides, 2 with one.
  const int pages[] = {1, 4, 5, 9};
  for (const Case& c : cases) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.layout.CountSheets(pages[k]), c.counts[k]) << c.name << " n=" << pages[k];
    // Zero needs its own check: a round-up like 4 * ((n - 1) / 4) + 4 gives 4 slots for n = 0,
    // because -1 / 4 truncates to 0.
    EXPECT_EQ(c.layout.CountSheets(0), 0) << c.name;
  }
}

TEST(SheetLayout, BookletImposition) {
  using Sheet = std::vector<std::pair<int, int>>;
  // The two pages of a side add up to 9, one more than the 8 slots.
  EXPECT_EQ(Sides(Booklet(0), 8), (Sheet{{8, 1}, {2, 7}, {6, 3}, {4, 5}}));
  // Five pages are padded to 8 slots, so the places of pages 6, 7 and 8 stay blank.
  EXPECT_EQ(Sides(Booklet(0), 5), (Sheet{{0, 1}, {2, 0}, {0, 3}, {4, 5}}));
  EXPECT_EQ(Sides(Booklet(0, true), 4), (Sheet{{1, 4}, {3, 2}}));
  EXPECT_EQ(Sides(Booklet(1), 8), (Sheet{{8, 1}, {6, 3}}));
  EXPECT_EQ(Sides(Booklet(2), 8), (Sheet{{2, 7}, {4, 5}}));

  // Every page of a booklet lands in exactly one cell, on the job page that claims it.
  for (int sides : {0, 1, 2}) {
    for (int n : {1, 3, 8, 9, 13}) {
      const SheetLayout layout = Booklet(sides);
      std::vector<int> seen(n, 0);
      for (int j = 1; j <= layout.CountSheets(n); ++j) {
        for (int i = 0; i < 2; ++i) {
          const int p = layout.PageForCell(j, i, n);
          if (p < 0) continue;
          ++seen[p];
          EXPECT_EQ(layout.JobPageForPdfPage(p + 1, n), j) << "sides " << sides << " n " << n;
        }
      }
      // Rounds up to whole sheets of four slots: n = 8 gives 8, n = 9 gives 12.
      const int slots = 4 * ((n - 1) / 4) + 4;
      for (int p = 0; p < n; ++p) {
        // With p counted from 0, fronts hold the even p of the first half and the odd p of the
        // second: of 8 slots, p = 0 and p = 7 share a front.
        const bool front = (p < slots / 2) == (p % 2 == 0);
        const bool printed_side = sides == 0 || front == (sides == 1);
        EXPECT_EQ(seen[p], printed_side ? 1 : 0) << "sides " << sides << " n " << n << " p " << p;
      }
    }
  }
}

TEST(SheetLayout, JobPageForPdfPage) {
  EXPECT_EQ(Booklet(0).JobPageForPdfPage(1, 8), 1);
  EXPECT_EQ(Booklet(0).JobPageForPdfPage(8, 8), 1);
  EXPECT_EQ(Booklet(0).JobPageForPdfPage(2, 8), 2);
  EXPECT_EQ(Booklet(0).JobPageForPdfPage(3, 8), 3);
  // Page 3 is on the second sheet's front, which is job page 2 once the backs are left out.
  EXPECT_EQ(Booklet(1).JobPageForPdfPage(3, 8), 2);
  EXPECT_EQ(PerSheet(4).JobPageForPdfPage(5, 9), 2);
  EXPECT_EQ(SheetLayout{}.JobPageForPdfPage(12, 9), 9);  // beyond the end: the last page
}

TEST(SheetLayout, GridsAndCells) {
  struct Case {
    int pages, columns, rows;
  } grids[] = {{2, 2, 1}, {4, 2, 2}, {6, 3, 2}, {9, 3, 3}};
  for (const Case& c : grids) {
    const CellGrid grid = PerSheet(c.pages).SheetGrid();
    EXPECT_EQ(grid.cells, c.pages);
    EXPECT_EQ(grid.columns, c.columns);
    EXPECT_EQ(grid.rows, c.rows);
  }
  EXPECT_EQ(Booklet(0).SheetGrid().columns, 2);
  EXPECT_EQ(SheetLayout{}.SheetGrid().cells, 1);

  const SheetLayout nine = PerSheet(9);
  // Cells are 300 / 3 by 600 / 3, so x = 10 + 2 * 100 and y = 20 + 200.
  const RectF cell = nine.CellRect({10, 20, 300, 600}, 320, 640, 5);  // row 1, column 2
  EXPECT_FLOAT_EQ(cell.x, 210);
  EXPECT_FLOAT_EQ(cell.y, 220);
  EXPECT_FLOAT_EQ(cell.width, 100);
  EXPECT_FLOAT_EQ(cell.height, 200);
  // With zero width the whole 300 x 600 sheet is divided instead, and the 10, 20 offset is
  // dropped.
  const RectF whole = nine.CellRect({10, 20, 0, 600}, 300, 600, 4);  // no imageable area
  EXPECT_FLOAT_EQ(whole.x, 100);
  EXPECT_FLOAT_EQ(whole.y, 200);
}

TEST(SheetLayout, FitScale) {
  SheetLayout shrink, fit, actual;
  fit.scale = 1;
  actual.scale = 2;
  // A small page in a large cell: shrink keeps it, fit enlarges it, actual never scales.
  EXPECT_DOUBLE_EQ(shrink.FitScale(400, 600, 100, 100), 1.0);
  EXPECT_DOUBLE_EQ(fit.FitScale(400, 600, 100, 100), 4.0);
  EXPECT_DOUBLE_EQ(actual.FitScale(400, 600, 100, 100), 1.0);
  // A large page: shrink and fit take the smaller ratio, actual still does not scale.
  EXPECT_DOUBLE_EQ(shrink.FitScale(100, 300, 200, 200), 0.5);
  EXPECT_DOUBLE_EQ(actual.FitScale(100, 300, 200, 200), 1.0);
  // Several per sheet always fits, whatever the scale option says.
  SheetLayout nine = PerSheet(9);
  nine.scale = 2;
  // The smaller of 100 / 50 and 150 / 100, although scale 2 alone would give 1.
  EXPECT_DOUBLE_EQ(nine.FitScale(100, 150, 50, 100), 1.5);
}

TEST(SheetLayout, OptionValues) {
  struct Case {
    const wchar_t* id;
    const wchar_t* value;
    bool known;
    SheetLayout expect;
  };
  SheetLayout booklet;
  booklet.mode = 2;
  SheetLayout multiple;
  multiple.mode = 1;
  SheetLayout six;
  six.pagesPerSheet = 6;
  SheetLayout right;
  right.rightBinding = true;
  SheetLayout back;
  back.bookletSides = 2;
  SheetLayout actual;
  actual.scale = 2;
  const Case cases[] = {
      {L"RovuPrintMode", L"booklet", true, booklet},
      {L"RovuPrintMode", L"multiple", true, multiple},
      {L"RovuPrintMode", L"Booklet", true, SheetLayout{}},  // compared exactly
      {L"RovuPrintScale", L"actual", true, actual},
      {L"RovuPagesPerSheet", L"6", true, six},
      {L"RovuPagesPerSheet", L"12", true, SheetLayout{}},
      {L"RovuBookletBinding", L"right", true, right},
      {L"RovuBookletSides", L"back", true, back},
      {L"PageMediaSize", L"booklet", false, SheetLayout{}},
  };
  for (const Case& c : cases) {
    SheetLayout layout;
    // The result tells whether the id is a layout option, not whether the value was understood:
    // "12" returns true yet leaves the defaults.
    EXPECT_EQ(ApplyLayoutOption(layout, c.id, c.value), c.known);
    EXPECT_EQ(layout.mode, c.expect.mode);
    EXPECT_EQ(layout.scale, c.expect.scale);
    EXPECT_EQ(layout.pagesPerSheet, c.expect.pagesPerSheet);
    EXPECT_EQ(layout.rightBinding, c.expect.rightBinding);
    EXPECT_EQ(layout.bookletSides, c.expect.bookletSides);
  }
}

}  // namespace
}  // namespace rovuqx::printing
