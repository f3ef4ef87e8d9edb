/*
 * Turns a page choice into checked ranges and prints them through a GdiPrintTarget as one job.
 * PrintPagesGdi() sizes each page, tries to draw it directly, and falls back to PrintPageInBands()
 * when that is unavailable or fails. Another thread may set cancelRequested at any time; the code
 * polls it between steps and reports progress through currentPage. Results carry status 0 for
 * printed, 1 for cancelled and 2 for failed with a message.
 */
#include "printing/gdi_pages.h"

#include <algorithm>
#include <cmath>

namespace rovuqx::printing {
namespace {

constexpr std::uint32_t kErrorCancelled = 1223;
constexpr std::uint32_t kErrorPrintCancelled = 63;

SystemPrintResult Failed(std::wstring message) { return {2, std::move(message)}; }

}  // namespace

// A cancel code gives status 1 with no message, so the user is not told of a failure they asked
// for. Code 0 skips the lookup, since the system's text for 0 speaks of success.
SystemPrintResult PrintFailure(GdiPrintTarget& target, const std::wstring& text, std::uint32_t code) {
  if (code == kErrorCancelled || code == kErrorPrintCancelled) return {1, L""};
  std::wstring system = code != 0 ? target.SystemText(code) : std::wstring();
  if (system.size() > 400) system.resize(400);
  return Failed(system.empty() ? text : text + L"  " + system);
}

std::variant<PageRanges, SystemPrintResult> ChosenPages(const DialogChoice& choice, int pageCount) {
  // The clamp needs pageCount to be at least 1, which ShowGdiPrintDialog() checks first. With 5
  // pages, a current page of 9 prints page 5.
  if (choice.currentPage) return PageRanges{{std::clamp(choice.current, 1, pageCount), std::clamp(choice.current, 1, pageCount)}};
  if (!choice.pageNumbers) return PageRanges{{1, pageCount}};
  if (choice.ranges.empty() || choice.ranges.size() > 64) return Failed(L"请输入有效的页码范围。");
  PageRanges ranges;
  for (const auto& [first, last] : choice.ranges) {
    // One bad range rejects the whole request: in a 5-page document, 2-9 fails even beside a valid
    // 1-3. Passing this check also means both numbers fit the int casts below.
    if (first < 1 || first > last || last > static_cast<std::uint32_t>(pageCount)) {
      return Failed(L"页码超出文档范围。");
    }
    ranges.emplace_back(static_cast<int>(first), static_cast<int>(last));
  }
  return ranges;
}

// Returns false both for a cancel and for a failed tile; the caller tells them apart by reading
// cancelRequested again. Width and height must be at least 1, because the band height is found by
// dividing by the tile width.
bool PrintPageInBands(PdfPages& pdf, int index, GdiPrintTarget& target, int x, int y, int width,
                      int height, PrintProgress& progress) {
  const int tile_width = std::min(width, 8192);
  // Keeps one tile within 8 MiB at 4 bytes a pixel. A page 4960 wide gets bands of 8388608 / 19840
  // = 422 rows, so a height of 7016 takes 16 full bands and a last one of 264.
  const int band_height = std::min(height, 8388608 / (4 * tile_width));
  std::vector<std::uint32_t> buffer(static_cast<std::size_t>(tile_width) * band_height, 0);
  for (int band_y = 0; band_y < height; band_y += band_height) {
    const int h = std::min(band_height, height - band_y);
    for (int tile_x = 0; tile_x < width; tile_x += tile_width) {
      if (progress.cancelRequested.load()) return false;
      const int w = std::min(tile_width, width - tile_x);
      // The row pitch follows the actual tile width, not the buffer's, so a narrow tile at the
      // right edge is packed without gaps, as StretchTile() reads it.
      if (!pdf.RenderToBuffer(index, width, height, tile_x, band_y, w, h, buffer.data(), 4 * w, true)) {
        return false;
      }
      if (!target.StretchTile(x + tile_x, y + band_y, w, h, buffer.data())) return false;
    }
  }
  return true;
}

SystemPrintResult PrintPagesGdi(PdfPages& pdf, GdiPrintTarget& target, const std::wstring& title,
                                const PageRanges& ranges, const std::wstring& output,
                                PrintProgress& progress) {
  const GdiPrintTarget::Caps caps = target.Capabilities();
  if (caps.dpiX <= 0 || caps.dpiY <= 0 || caps.width <= 0 || caps.height <= 0) {
    return Failed(L"打印机没有返回有效的纸张尺寸。");
  }
  if (progress.cancelRequested.load()) return {1, L""};
  // Clears any older error, so that the code read after a failed StartDoc() is not a leftover.
  target.ClearLastError();
  if (target.StartDoc(title.empty() ? L"罗甫·启翔" : title, output) <= 0) {
    return PrintFailure(target, L"无法开始打印。", target.LastError());
  }
  // From here every way out but success aborts the job, an exception included.
  struct Abort {
    GdiPrintTarget& target;
    bool armed = true;
    ~Abort() {
      if (armed) target.AbortDoc();
    }
  } abort{target};
  const SystemPrintResult cancelled{1, L""};

  for (const auto& [first, last] : ranges) {
    for (int p = first; p <= last; ++p) {
      if (progress.cancelRequested.load()) return cancelled;
      progress.currentPage.store(p);
      double width = 0, height = 0;
      // Written as !(x > 0) so that NaN is refused as well; the isfinite checks catch infinity.
      if (!pdf.PageSize(p - 1, width, height) || !(width > 0) || !(height > 0) ||
          !std::isfinite(width) || !std::isfinite(height)) {
        return Failed(L"无法读取第 " + std::to_wstring(p) + L" 页的尺寸。");
      }
      // Points to device pixels, then one scale for both axes. At 600 dpi a 595 x 842 point page
      // is about 4958 x 7017; a printable area of 4760 x 6814 gives scale 0.96, a target of 4760 x
      // 6736 and offsets of 0 and 39.
      const double w = caps.dpiX * width / 72, h = caps.dpiY * height / 72;
      const double scale = std::min({1.0, caps.width / w, caps.height / h});
      const int target_width = std::max(1, static_cast<int>(std::lround(scale * w)));
      const int target_height = std::max(1, static_cast<int>(std::lround(scale * h)));
      const int offset_x = (caps.width - target_width) / 2;
      const int offset_y = (caps.height - target_height) / 2;

      if (target.StartPage() <= 0) {
        return PrintFailure(target, L"打印机无法开始新的一页。", target.LastError());
      }
      bool drawn = false;
      GdiPrintTarget::Point previous;
      if (caps.vector && target.OffsetViewport(offset_x, offset_y, previous)) {
        drawn = target.RenderPage(pdf, p - 1, target_width, target_height);
        // The origin must be back before the band fallback, which adds the offsets itself and
        // would otherwise shift the page twice.
        if (!target.SetViewport(previous)) {
          return PrintFailure(target, L"打印机无法恢复页边距。", target.LastError());
        }
      }
      if (!drawn && !PrintPageInBands(pdf, p - 1, target, offset_x, offset_y, target_width,
                                      target_height, progress)) {
        if (progress.cancelRequested.load()) return cancelled;
        return Failed(L"打印机无法绘制第 " + std::to_wstring(p) + L" 页。");
      }
      if (progress.cancelRequested.load()) return cancelled;
      if (target.EndPage() <= 0) {
        return PrintFailure(target, L"打印机无法完成当前页。", target.LastError());
      }
    }
  }
  if (progress.cancelRequested.load()) return cancelled;
  if (target.EndDoc() > 0) {
    abort.armed = false;
    return {0, L""};
  }
  // The error code is read while building the result, before the guard's AbortDoc() can change it.
  return PrintFailure(target, L"无法向打印机提交文档。", target.LastError());
}

}  // namespace rovuqx::printing
