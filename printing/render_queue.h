#pragma once
// The own print preview's render queue: a single-slot mailbox between the preview window and its
// render thread. The newest request always replaces the older one; generation numbers make sure
// that only an image for the latest request is ever shown, however many requests came meanwhile.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rovuqx::printing {

// What the render thread needs of an open PDF; the PDFium document implements it on Windows.
class PdfPages {
 public:
  virtual ~PdfPages() = default;
  virtual int PageCount() const = 0;
  // Width and height in points; false (outputs untouched) for a bad index or size.
  virtual bool PageSize(int index, double& width, double& height) = 0;
  // The rectangle (x, y, width, height) of the page laid out at pageWidth x pageHeight pixels,
  // into 32-bit BGRA top-down rows of `stride` bytes.
  virtual bool RenderToBuffer(int index, int pageWidth, int pageHeight, int x, int y, int width,
                              int height, void* pixels, int stride, bool printing) = 0;
};

// Opens a PDF for the render thread; throws a std::exception on failure.
using PdfOpener = std::function<std::unique_ptr<PdfPages>(const std::filesystem::path& pdf)>;

struct ViewValues {
  int page = 1;       // 1-based
  int zoom = 0;       // percent; 0 fits the page
  int dpi = 96;
  int viewWidth = 0;  // client size of the page view in pixels
  int viewHeight = 0;
  int scrollX = 0;
  int scrollY = 0;
};

struct RenderRequest {
  std::filesystem::path path;
  std::uint64_t generation = 0;
  ViewValues view;
};

// Immutable once handed over.
struct Surface {
  int pageCount = 0;
  int page = 0;
  int zoom = 0;
  int pageWidth = 0;
  int pageHeight = 0;
  int visibleWidth = 0;
  int visibleHeight = 0;
  int destinationX = 0;
  int destinationY = 0;
  int scrollX = 0;
  int scrollY = 0;
  int contentWidth = 0;
  int contentHeight = 0;
  std::wstring message;  // empty for a good image
  std::vector<std::uint32_t> pixels;
};

inline constexpr wchar_t kPreviewPageMessage[] =
    L"此页无法显示。请检查 PDF 是否完整，或重新打开打印预览。";

class RenderQueue {
 public:
  // The window's request: a whole-state overwrite that raises the generation.
  void Request(const std::filesystem::path& path, const ViewValues& view);
  // Drops the waiting result and asks the thread to close its document.
  void Clear();
  void Stop();
  // The newest result, only when it was made for the newest request; the slot is emptied.
  std::shared_ptr<const Surface> TakeResult();

  // Render thread side.
  // Waits for a request newer than `taken`; false once stopped.
  bool WaitForRequest(std::uint64_t taken, RenderRequest& out);
  // Stores the surface when no newer request came meanwhile; false when it was dropped.
  // `stopped` tells the thread to end.
  bool StoreResult(std::shared_ptr<const Surface> surface, std::uint64_t generation,
                   bool& stopped);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::filesystem::path path_;
  std::uint64_t generation_ = 0;
  ViewValues view_;
  std::shared_ptr<const Surface> result_;
  std::uint64_t resultGeneration_ = 0;
  bool stop_ = false;
};

// Renders the visible part of one request; throws std::runtime_error on failure.
Surface RenderPreviewSurface(PdfPages& document, const RenderRequest& request);

// The body of a preview window's render thread. `notify` posts the rendered notice to the window
// (with its serial); it may fail when the window is gone, and the result then stays queued.
void PreviewRenderThread(std::shared_ptr<RenderQueue> queue, PdfOpener open,
                         std::function<void()> notify);

}  // namespace rovuqx::printing
