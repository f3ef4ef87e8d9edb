/*
 * Computes how PDF pages are arranged on sheets, using nothing but the layout's fields and the
 * arguments. CountSheets, PageForCell and JobPageForPdfPage each work out the same page order, so
 * a change to one must be carried through to the others. CellRect and FitScale then place and size
 * a page in its cell.
 */
#include "printing/sheet_layout.h"

#include <algorithm>

namespace rovuqx::printing {

int SheetLayout::CountSheets(int n) const {
  if (n <= 0) return 0;
  if (mode == 2) {
    const int q = (n - 1) / 4;
    // A booklet sheet holds four pages: n = 10 gives q = 2, so 3 job pages for one side or 6 for
    // both.
    return bookletSides != 0 ? q + 1 : 2 * q + 2;
  }
  if (mode == 1) return (n - 1) / pagesPerSheet + 1;
  return n;
}

CellGrid SheetLayout::SheetGrid() const {
  if (mode == 2) return {2, 2, 1};
  if (mode == 1) {
    const int cells = pagesPerSheet;
    const int columns = cells < 2 ? 1 : cells < 6 ? 2 : 3;
    return {cells, columns, cells / columns};
  }
  return {1, 1, 1};
}

int SheetLayout::PageForCell(int j, int i, int n) const {
  int p;
  if (mode != 2) {
    p = SheetGrid().cells * (j - 1) + i;
  } else {
    int sheet;
    bool back;
    if (bookletSides == 0) {
      sheet = (j - 1) / 2;
      back = (j - 1) % 2 != 0;
    } else {
      sheet = j - 1;
      back = bookletSides == 2;
    }
    // Pads to a multiple of four and takes pages from both ends. With n = 6, slots is 8: the first
    // front holds 7 and 0, its back 1 and 6, and 6 and 7 end as -1.
    const int slots = 4 * ((n - 1) / 4) + 4;
    const bool first_cell = i == (rightBinding ? 0 : 1);
    if (!back) {
      p = first_cell ? 2 * sheet : slots - 2 * sheet - 1;
    } else {
      p = first_cell ? slots - 2 * sheet - 2 : 2 * sheet + 1;
    }
  }
  return p >= 0 && p < n ? p : -1;
}

RectF SheetLayout::CellRect(RectF imageable, float pageWidth, float pageHeight, int i) const {
  if (!(imageable.width > 0) || !(imageable.height > 0)) imageable = {0, 0, pageWidth, pageHeight};
  const CellGrid grid = SheetGrid();
  const float cell_width = imageable.width / static_cast<float>(grid.columns);
  const float cell_height = imageable.height / static_cast<float>(grid.rows);
  const int column = i % grid.columns;
  const int row = i / grid.columns;
  return {static_cast<float>(column) * cell_width + imageable.x,
          static_cast<float>(row) * cell_height + imageable.y, cell_width, cell_height};
}

double SheetLayout::FitScale(double cellWidth, double cellHeight, double pageWidth,
                             double pageHeight) const {
  const double fit = std::min(cellHeight / pageHeight, cellWidth / pageWidth);
  if (mode != 0) return fit;
  if (scale == 2) return 1.0;
  if (scale == 1) return fit;
  return std::min(fit, 1.0);
}

int SheetLayout::JobPageForPdfPage(int p, int n) const {
  const int u = std::min(p, n) - 1;
  if (mode == 2) {
    // The lower of the two pages on the same sheet side.
    const int m = std::min(u, 4 * ((n - 1) / 4) + 3 - u);
    // For n = 8, page 6 has u = 5 and m = min(5, 2) = 2: job page 3 with both sides, 2 with one.
    return bookletSides != 0 ? m / 2 + 1 : m + 1;
  }
  if (mode == 1) return u / pagesPerSheet + 1;
  return u + 1;
}

bool ApplyLayoutOption(SheetLayout& layout, std::wstring_view id, std::wstring_view value) {
  if (id == L"RovuPrintMode") {
    // Here and below, an unknown value selects the field's initial value.
    layout.mode = value == L"booklet" ? 2 : value == L"multiple" ? 1 : 0;
  } else if (id == L"RovuPrintScale") {
    layout.scale = value == L"fit" ? 1 : value == L"actual" ? 2 : 0;
  } else if (id == L"RovuPagesPerSheet") {
    layout.pagesPerSheet = value == L"4" ? 4 : value == L"6" ? 6 : value == L"9" ? 9 : 2;
  } else if (id == L"RovuBookletBinding") {
    layout.rightBinding = value == L"right";
  } else if (id == L"RovuBookletSides") {
    layout.bookletSides = value == L"front" ? 1 : value == L"back" ? 2 : 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace rovuqx::printing
