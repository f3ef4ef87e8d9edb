#pragma once
// Imposition arithmetic of the system print options: how many job pages a PDF makes, how a sheet
// is divided into cells, which PDF page lands in which cell, and how a page is scaled into its
// cell. The preview and the final print both use it, so they can never disagree.

#include <string_view>

namespace rovuqx::printing {

struct CellGrid {
  int cells = 1;
  int columns = 1;
  int rows = 1;
};

// A rectangle in the page description's units (1/96 inch), single precision as Windows gives it.
struct RectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

struct SheetLayout {
  int mode = 0;           // 0 single page, 1 several pages per sheet, 2 booklet
  int scale = 0;          // 0 shrink oversized pages, 1 fit, 2 actual size (single mode only)
  int bookletSides = 0;   // 0 both sides, 1 front sides only, 2 back sides only
  int pagesPerSheet = 2;  // 2, 4, 6 or 9
  bool rightBinding = false;

  // Job pages (what the dialog counts and the printer receives) for a PDF of n pages.
  int CountSheets(int n) const;
  CellGrid SheetGrid() const;
  // 0-based PDF page for cell i of 1-based job page j, or -1 for an empty cell.
  int PageForCell(int j, int i, int n) const;
  // Cell i of the imageable area; an empty imageable area falls back to the whole page.
  RectF CellRect(RectF imageable, float pageWidth, float pageHeight, int i) const;
  double FitScale(double cellWidth, double cellHeight, double pageWidth, double pageHeight) const;
  // The job page that shows the 1-based PDF page p.
  int JobPageForPdfPage(int p, int n) const;
};

// Sets the layout field of one of the program's options from its chosen value; returns false, and
// changes nothing, when the id is not one of them.
bool ApplyLayoutOption(SheetLayout& layout, std::wstring_view id, std::wstring_view value);

}  // namespace rovuqx::printing
