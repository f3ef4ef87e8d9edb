/*
 * Checks the printing of PDF pages by PrintPagesGdi, and the page choice of ChosenPages, without a
 * printer or a real PDF. The fake document paints pixels that encode their page and position; the
 * fake printer logs the document, page and drawing calls and copies what is drawn into a bitmap.
 * Tests can therefore compare the order of the calls as well as the place of the pixels. Failures
 * are injected by the name of a call, and a cancel is raised through the progress object that the
 * job shares with the test.
 */
#include "printing/gdi_pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace rovuqx::printing {
namespace {

// Pages whose pixels tell where on the laid-out page they come from.
class PatternPages : public PdfPages {
 public:
  // Sizes are in points, 1/72 inch, and PageCount follows the list, so a test changes the document
  // by replacing it.
  std::vector<std::pair<double, double>> sizes = {{595, 842}, {595, 842}, {595, 842}, {595, 842}};
  // The page index starts at bit 20, x fills bits 10 to 19 and y bits 0 to 9, under an opaque
  // alpha. Pixel(1, 1025, 3) is 0xFF100403: x wraps to 1, which becomes 0x400.
  static std::uint32_t Pixel(int index, int x, int y) {
    return 0xFF000000u | (static_cast<std::uint32_t>(index) << 20) |
           (static_cast<std::uint32_t>(x % 1024) << 10) | static_cast<std::uint32_t>(y % 1024);
  }
  int PageCount() const override { return static_cast<int>(sizes.size()); }
  bool PageSize(int index, double& width, double& height) override {
    // Indexes count from 0 here, while the page ranges given to PrintPagesGdi count from 1.
    if (index < 0 || index >= PageCount()) return false;
    std::tie(width, height) = sizes[index];
    return true;
  }
  // x and y place the wanted rectangle on the laid-out page, so the pixels depend on page
  // coordinates and not on how the page was cut into tiles.
  bool RenderToBuffer(int index, int, int, int x, int y, int width, int height, void* pixels,
                      int stride, bool) override {
    for (int row = 0; row < height; ++row) {
      // The stride is in bytes, hence the step through a char pointer before the cast to pixels.
      auto* line = reinterpret_cast<std::uint32_t*>(static_cast<char*>(pixels) + static_cast<std::ptrdiff_t>(row) * stride);
      for (int col = 0; col < width; ++col) line[col] = Pixel(index, x + col, y + row);
    }
    return true;
  }
};

// A printer that is a memory bitmap and a log.
class MemoryPrinter : public GdiPrintTarget {
 public:
  // Resolution, printable size in pixels, then whether the device draws vectors: 4800 x 6600 at
  // 600 dpi is 8 x 11 inches.
  Caps caps{600, 600, 4800, 6600, true};
  std::vector<std::string> log;
  std::vector<std::uint32_t> bitmap;
  // The viewport origin shifts RenderPage, while StretchTile takes its coordinates as they are.
  Point origin;
  bool renderPageWorks = true;
  // Asked with the name of the call; true makes that call fail. The logged calls enter the log
  // first, so a refused one still shows there. Some tests use it as a probe and return false.
  std::function<bool(const std::string& call)> fails = [](const std::string&) { return false; };
  // ClearLastError resets this, so a test sets its code inside the failing call and not
  // beforehand.
  std::uint32_t error = 0;
  std::wstring docName;
  std::function<void()> onTile;

  Caps Capabilities() override { return caps; }
  int StartDoc(const std::wstring& name, const std::wstring& output) override {
    docName = name;
    log.push_back(output.empty() ? "StartDoc" : "StartDoc FILE");
    // Zero means failure, as with the GDI functions of the same names.
    return fails("StartDoc") ? 0 : 1;
  }
  int StartPage() override {
    log.push_back("StartPage");
    // Each page starts on white paper, so after a job the bitmap holds its last page.
    bitmap.assign(static_cast<std::size_t>(caps.width) * caps.height, 0xFFFFFFFFu);
    return fails("StartPage") ? 0 : 1;
  }
  int EndPage() override {
    log.push_back("EndPage");
    return fails("EndPage") ? 0 : 1;
  }
  int EndDoc() override {
    log.push_back("EndDoc");
    return fails("EndDoc") ? 0 : 1;
  }
  void AbortDoc() override { log.push_back("AbortDoc"); }
  bool OffsetViewport(int dx, int dy, Point& previous) override {
    // Hands back the old origin, which the caller needs to undo the shift through SetViewport.
    previous = origin;
    origin = {origin.x + dx, origin.y + dy};
    return true;
  }
  bool SetViewport(Point o) override {
    origin = o;
    return !fails("SetViewport");
  }
  bool RenderPage(PdfPages& pdf, int index, int width, int height) override {
    log.push_back("RenderPage " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                  std::to_string(origin.x) + "," + std::to_string(origin.y));
    // Declining comes after the log entry and before any drawing, so the caller can still print
    // the page in tiles.
    if (!renderPageWorks) return false;
    std::vector<std::uint32_t> page(static_cast<std::size_t>(width) * height);
    pdf.RenderToBuffer(index, width, height, 0, 0, width, height, page.data(), 4 * width, true);
    Blit(origin.x, origin.y, width, height, page.data());
    return true;
  }
  bool StretchTile(int x, int y, int width, int height, const std::uint32_t* pixels) override {
    log.push_back("Tile " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                  std::to_string(height));
    // Runs before the tile is judged or drawn, which lets a test raise a cancel in the middle of a
    // page.
    if (onTile) onTile();
    if (fails("Tile")) return false;
    Blit(x, y, width, height, pixels);
    return true;
  }
  void ClearLastError() override { error = 0; }
  std::uint32_t LastError() override { return error; }
  std::wstring SystemText(std::uint32_t code) override { return code == 5 ? L"拒绝访问。" : L""; }

 private:
  void Blit(int x, int y, int width, int height, const std::uint32_t* pixels) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // at() throws if a tile runs past the end of the bitmap, so a misplaced last band does not
        // go unseen.
        bitmap.at(static_cast<std::size_t>(y + row) * caps.width + x + col) =
            pixels[static_cast<std::size_t>(row) * width + col];
      }
    }
  }
};

TEST(GdiPrinting, VectorPageShrunkAndCentred) {
  PatternPages pdf;
  MemoryPrinter printer;
  printer.caps = {600, 600, 4800, 7200, true};
  PrintProgress progress;
  const SystemPrintResult result = PrintPagesGdi(pdf, printer, L"", {{1, 1}}, L"", progress);
  EXPECT_EQ(result.status, 0);
  // An empty title gives way to this default document name.
  EXPECT_EQ(printer.docName, L"罗甫·启翔");
  // A4 at 600 dpi is 4958 px wide, more than the 4800 printable: shrunk, never enlarged.
  const double scale = 4800 / (600 * 595 / 72.0);
  // The height shrinks by the same factor as the width: 842 pt is 7016.67 px, times 0.968 gives
  // 6793, and (7200 - 6793) / 2 puts the page 203 px down.
  const int th = static_cast<int>(std::lround(scale * 600 * 842 / 72.0));
  EXPECT_EQ(printer.log, (std::vector<std::string>{"StartDoc", "StartPage",
                                                   "RenderPage 4800x" + std::to_string(th) + " at 0," + std::to_string((7200 - th) / 2),
                                                   "EndPage", "EndDoc"}));
  EXPECT_EQ(printer.origin.y, 0);  // the viewport is put back

  // A small page on a large printable area is centred at its own size.
  pdf.sizes = {{72, 72}};
  printer.log.clear();
  PrintPagesGdi(pdf, printer, L"论文", {{1, 1}}, L"FILE:", progress);
  EXPECT_EQ(printer.log.at(0), "StartDoc FILE");
  // 72 pt is 600 px, so the margins are (4800 - 600) / 2 = 2100 and (7200 - 600) / 2 = 3300.
  EXPECT_EQ(printer.log.at(2), "RenderPage 600x600 at 2100,3300");
}

TEST(GdiPrinting, BandsReproduceThePage) {
  PatternPages pdf;
  pdf.sizes = {{2400, 100}};  // 20000 x 833 px at 600 dpi: tiles of 8192, 8192 and 3616
  MemoryPrinter printer;
  printer.caps = {600, 600, 20000, 900, false};  // a raster-only device
  PrintProgress progress;
  ASSERT_EQ(PrintPagesGdi(pdf, printer, L"t", {{1, 1}}, L"", progress).status, 0);
  // The page fills the width, and (900 - 833) / 2 leaves 33 rows of paper above it.
  const int w = 20000, h = 833, ox = 0, oy = (900 - h) / 2;
  // A band has as many rows as fit into 8388608 bytes at 4 bytes a pixel and 8192 pixels a row.
  const int band = 8388608 / (4 * 8192);
  ASSERT_EQ(band, 256);
  std::vector<std::string> tiles;
  // Tiles go left to right within a band, then down. The 833 rows make three bands of 256 and a
  // last one of 65, twelve tiles in all.
  for (int y = 0; y < h; y += band) {
    for (const auto& [x, width] : {std::pair{0, 8192}, {8192, 8192}, {16384, 3616}}) {
      tiles.push_back("Tile " + std::to_string(ox + x) + "," + std::to_string(oy + y) + " " + std::to_string(width) +
                      "x" + std::to_string(std::min(band, h - y)));
    }
  }
  // Leaves out StartDoc and StartPage at the front, EndPage and EndDoc at the back.
  EXPECT_EQ(std::vector<std::string>(printer.log.begin() + 2, printer.log.end() - 2), tiles);
  // The mosaic is the whole page: every pixel is the page's own at its place.
  std::size_t wrong = 0;
  for (int y = 0; y < h; ++y) {
    // Mismatches are counted, since an expectation for each of the 16,660,000 pixels would be slow
    // and flood the output.
    for (int x = 0; x < w; ++x) wrong += printer.bitmap[static_cast<std::size_t>(oy + y) * 20000 + ox + x] != PatternPages::Pixel(0, x, y);
  }
  EXPECT_EQ(wrong, 0u);
  // The row just above the page must still be blank paper.
  EXPECT_EQ(printer.bitmap[static_cast<std::size_t>(oy - 1) * 20000 + ox], 0xFFFFFFFFu);

  // A device whose own drawing declines falls back to the same bands.
  printer.caps.vector = true;
  printer.renderPageWorks = false;
  printer.log.clear();
  ASSERT_EQ(PrintPagesGdi(pdf, printer, L"t", {{1, 1}}, L"", progress).status, 0);
  // Entry 3 follows StartDoc, StartPage and the declined RenderPage.
  EXPECT_EQ(printer.log.at(3).rfind("Tile", 0), 0u);
}

TEST(GdiPrinting, RangesInTheirOrder) {
  PatternPages pdf;
  MemoryPrinter printer;
  PrintProgress progress;
  std::vector<int> pages;
  // At 72 dpi a point is a pixel, so A4 fits exactly.
  printer.caps = {72, 72, 595, 842, true};
  // Serves as a probe here: it notes the current page as each page ends and fails nothing.
  printer.fails = [&](const std::string& call) {
    if (call == "EndPage") pages.push_back(progress.currentPage.load());
    return false;
  };
  PrintPagesGdi(pdf, printer, L"t", {{3, 4}, {1, 1}, {4, 3}, {3, 3}}, L"", progress);
  // Ranges print in the order given and a page may come twice; the reversed range 4 to 3 prints
  // nothing.
  EXPECT_EQ(pages, (std::vector<int>{3, 4, 1, 3}));
}

TEST(GdiPrinting, FailuresAbortTheJob) {
  struct Case {
    const char* name;
    std::function<void(PatternPages&, MemoryPrinter&)> setup;
    int status;
    std::wstring message;
    // True when the job must end with AbortDoc: that holds for the failures after StartDoc has
    // succeeded, not for a job that did not start.
    bool aborted;
  } cases[] = {
      {"no paper size", [](PatternPages&, MemoryPrinter& p) { p.caps.dpiY = 0; }, 2, L"打印机没有返回有效的纸张尺寸。", false},
      {"start refused", [](PatternPages&, MemoryPrinter& p) {
         p.fails = [&p](const std::string& c) { if (c == "StartDoc") p.error = 5; return c == "StartDoc"; };
       }, 2, L"无法开始打印。  拒绝访问。", false},
      {"file prompt cancelled", [](PatternPages&, MemoryPrinter& p) {
         // 1223 is ERROR_CANCELLED: the user closed the prompt for a file name, which counts as a
         // cancel without a message and not as an error.
         p.fails = [&p](const std::string& c) { if (c == "StartDoc") p.error = 1223; return c == "StartDoc"; };
       }, 1, L"", false},
      {"page without size", [](PatternPages& pdf, MemoryPrinter&) { pdf.sizes[1] = {595, 0}; }, 2, L"无法读取第 2 页的尺寸。", true},
      {"page not started", [](PatternPages&, MemoryPrinter& p) { p.fails = [](const std::string& c) { return c == "StartPage"; }; },
       2, L"打印机无法开始新的一页。", true},
      {"margins not restored", [](PatternPages&, MemoryPrinter& p) { p.fails = [](const std::string& c) { return c == "SetViewport"; }; },
       2, L"打印机无法恢复页边距。", true},
      {"tile refused", [](PatternPages&, MemoryPrinter& p) {
         // Tiles are used only if the device does not draw the page itself.
         p.caps.vector = false;
         p.fails = [](const std::string& c) { return c == "Tile"; };
       }, 2, L"打印机无法绘制第 1 页。", true},
      {"page not ended", [](PatternPages&, MemoryPrinter& p) { p.fails = [](const std::string& c) { return c == "EndPage"; }; },
       2, L"打印机无法完成当前页。", true},
      {"not submitted", [](PatternPages&, MemoryPrinter& p) { p.fails = [](const std::string& c) { return c == "EndDoc"; }; },
       2, L"无法向打印机提交文档。", true},
  };
  for (const Case& c : cases) {
    PatternPages pdf;
    MemoryPrinter printer;
    // Set before the case's own setup, which may override parts of it.
    printer.caps = {72, 72, 595, 842, true};
    c.setup(pdf, printer);
    PrintProgress progress;
    // Two pages are asked for because one case spoils the size of the second.
    const SystemPrintResult result = PrintPagesGdi(pdf, printer, L"t", {{1, 2}}, L"", progress);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(!printer.log.empty() && printer.log.back() == "AbortDoc", c.aborted) << c.name;
  }
}

TEST(GdiPrinting, CancelStopsBeforeTheNextTile) {
  PatternPages pdf;
  MemoryPrinter printer;
  printer.caps = {600, 600, 4800, 6600, false};
  PrintProgress progress;
  progress.cancelRequested = true;
  EXPECT_EQ(PrintPagesGdi(pdf, printer, L"t", {{1, 4}}, L"", progress).status, 1);
  // A cancel that is already pending is seen before StartDoc, so there is no job to abort.
  EXPECT_TRUE(printer.log.empty());  // nothing started

  progress.cancelRequested = false;
  printer.onTile = [&] { progress.cancelRequested = true; };
  const SystemPrintResult result = PrintPagesGdi(pdf, printer, L"t", {{1, 4}}, L"", progress);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.message.empty());
  // The page would take 15 bands of up to 449 rows; the flag raised during the first one stops the
  // job before the second.
  EXPECT_EQ(std::count_if(printer.log.begin(), printer.log.end(), [](const std::string& s) { return s.rfind("Tile", 0) == 0; }), 1);
  EXPECT_EQ(printer.log.back(), "AbortDoc");
}

TEST(GdiPrinting, DialogChoices) {
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    DialogChoice choice;
    std::variant<PageRanges, SystemPrintResult> expect;
  };
  // The first flag picks the current page, the second the listed ranges; with neither, the whole
  // document prints. The current page is clamped into 1 to 5, while a range outside the document
  // is refused, as are an empty list and one of 65 ranges.
  const Case cases[] = {
      {{false, false, 1, {}}, PageRanges{{1, 5}}},
      {{true, false, 9, {}}, PageRanges{{5, 5}}},
      {{true, false, 0, {}}, PageRanges{{1, 1}}},
      {{false, true, 1, Ranges{{4, 5}, {1, 1}, {4, 4}}}, PageRanges{{4, 5}, {1, 1}, {4, 4}}},
      {{false, true, 1, {}}, SystemPrintResult{2, L"请输入有效的页码范围。"}},
      {{false, true, 1, Ranges(65, {1, 1})}, SystemPrintResult{2, L"请输入有效的页码范围。"}},
      {{false, true, 1, Ranges{{0, 1}}}, SystemPrintResult{2, L"页码超出文档范围。"}},
      {{false, true, 1, Ranges{{3, 2}}}, SystemPrintResult{2, L"页码超出文档范围。"}},
      {{false, true, 1, Ranges{{1, 6}}}, SystemPrintResult{2, L"页码超出文档范围。"}},
  };
  for (const Case& c : cases) {
    const auto got = ChosenPages(c.choice, 5);
    // Must hold before std::get below, which throws on the other alternative.
    ASSERT_EQ(got.index(), c.expect.index());
    if (got.index() == 0) {
      EXPECT_EQ(std::get<0>(got), std::get<0>(c.expect));
    } else {
      EXPECT_EQ(std::get<1>(got).message, std::get<1>(c.expect).message);
    }
  }
}

}  // namespace
}  // namespace rovuqx::printing
