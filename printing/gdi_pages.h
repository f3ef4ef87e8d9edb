#pragma once
// Classic printing of a PDF's pages into a printer's device context: each page shrunk to the
// printable area (never enlarged) and centred, drawn by the PDF library straight into the device
// where it can, else as bitmap tiles of at most 8 MiB. The device sits behind GdiPrintTarget so
// the same code prints into a memory bitmap in tests.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "printing/print_session.h"
#include "printing/render_queue.h"

namespace rovuqx::printing {

struct PrintProgress {
  std::atomic<bool> cancelRequested{false};
  std::atomic<int> currentPage{0};  // 1-based page being printed, 0 before the first
};

// A printer's device context.
class GdiPrintTarget {
 public:
  struct Caps {
    int dpiX = 0, dpiY = 0;       // LOGPIXELSX, LOGPIXELSY
    int width = 0, height = 0;    // HORZRES, VERTRES: the printable area in pixels
    bool vector = false;          // line or polygon capabilities
  };
  struct Point {
    int x = 0, y = 0;
  };
  virtual ~GdiPrintTarget() = default;
  virtual Caps Capabilities() = 0;
  // The Windows results: above 0 is success.
  virtual int StartDoc(const std::wstring& name, const std::wstring& output) = 0;
  virtual int StartPage() = 0;
  virtual int EndPage() = 0;
  virtual int EndDoc() = 0;
  virtual void AbortDoc() = 0;
  virtual bool OffsetViewport(int dx, int dy, Point& previous) = 0;
  virtual bool SetViewport(Point origin) = 0;
  // Draws the page straight into the device; false when that path is not available.
  virtual bool RenderPage(PdfPages& pdf, int index, int width, int height) = 0;
  // One top-down BGRA tile, one to one; false for a result of 0 or GDI_ERROR.
  virtual bool StretchTile(int x, int y, int width, int height, const std::uint32_t* pixels) = 0;
  virtual void ClearLastError() = 0;
  virtual std::uint32_t LastError() = 0;
  // The system's text for an error code, empty when it has none.
  virtual std::wstring SystemText(std::uint32_t code) = 0;
};

using PageRanges = std::vector<std::pair<int, int>>;

// A Windows error as a print result: cancelled for ERROR_CANCELLED and ERROR_PRINT_CANCELLED,
// else failed with `text` and the system's wording of the code.
SystemPrintResult PrintFailure(GdiPrintTarget& target, const std::wstring& text, std::uint32_t code);

// The pages chosen in the print dialog: the current page, the typed ranges (checked) or all.
struct DialogChoice {
  bool currentPage = false;
  bool pageNumbers = false;
  int current = 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // as the dialog filled them
};
// The ranges to print, or the failure result.
std::variant<PageRanges, SystemPrintResult> ChosenPages(const DialogChoice& choice, int pageCount);

SystemPrintResult PrintPagesGdi(PdfPages& pdf, GdiPrintTarget& target, const std::wstring& title,
                                const PageRanges& ranges, const std::wstring& output,
                                PrintProgress& progress);

bool PrintPageInBands(PdfPages& pdf, int index, GdiPrintTarget& target, int x, int y, int width,
                      int height, PrintProgress& progress);

}  // namespace rovuqx::printing
