/*
 * Passes requests from a preview window to a render thread and images back, through one slot each
 * way under a single mutex. Request and Clear raise the generation and wake the thread, which
 * copies the state out, renders with the lock released and offers the image under the generation
 * it took. An image whose generation is out of date is refused on storing or withheld on taking.
 * Stop ends the loop at its next wait or store, not in the middle of a page.
 */
#include "printing/render_queue.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace rovuqx::printing {
namespace {

constexpr double kMaxPageSide = 8388608;
// Limits the part in view, not the whole page; at four bytes a pixel the buffer stops at 160 MiB.
constexpr std::int64_t kMaxVisiblePixels = 41943040;

// Windows' MulDiv: the product in 64 bits, rounded to the nearest, halves away from zero.
int MulDivRounded(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  // Two ints multiplied in 64 bits can't overflow. For the margin of 14 at 120 dpi this is 14 *
  // 120 / 96 = 17.5, which becomes 18.
  return static_cast<int>(std::llround(static_cast<double>(static_cast<std::int64_t>(number) *
                                                           numerator) /
                                       denominator));
}

int RoundClamped(double value, double low, double high) {
  return static_cast<int>(std::lround(std::clamp(value, low, high)));
}

}  // namespace

void RenderQueue::Request(const std::filesystem::path& path, const ViewValues& view) {
  {
    std::lock_guard lock(mutex_);
    path_ = path;
    ++generation_;
    view_ = view;
  }
  wake_.notify_one();
}

void RenderQueue::Clear() {
  {
    std::lock_guard lock(mutex_);
    result_.reset();
    // The empty path is what the render thread reads as the order to close its document.
    path_.clear();
    ++generation_;
  }
  wake_.notify_one();
}

void RenderQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
}

std::shared_ptr<const Surface> RenderQueue::TakeResult() {
  std::lock_guard lock(mutex_);
  // A stale image is left in its slot; the next store or Clear removes it.
  if (!result_ || resultGeneration_ != generation_) return nullptr;
  return std::move(result_);
}

bool RenderQueue::WaitForRequest(std::uint64_t taken, RenderRequest& out) {
  std::unique_lock lock(mutex_);
  // Testing for a difference, not for the next number, skips what was overwritten: after taking 3,
  // five more requests give 8 at once. It also catches a request made before the wait began.
  wake_.wait(lock, [&] { return stop_ || generation_ != taken; });
  if (stop_) return false;
  out.path = path_;
  out.generation = generation_;
  out.view = view_;
  return true;
}

bool RenderQueue::StoreResult(std::shared_ptr<const Surface> surface, std::uint64_t generation,
                              bool& stopped) {
  std::lock_guard lock(mutex_);
  stopped = stop_;
  if (stop_ || generation_ != generation) return false;
  result_ = std::move(surface);
  resultGeneration_ = generation;
  return true;
}

Surface RenderPreviewSurface(PdfPages& document, const RenderRequest& request) {
  const ViewValues& view = request.view;
  Surface surface;
  surface.pageCount = document.PageCount();
  surface.page = std::clamp(view.page, 1, std::max(1, surface.pageCount));
  double w = 0, h = 0;
  if (!document.PageSize(surface.page - 1, w, h)) throw std::runtime_error("page size");

  const int margin = MulDivRounded(14, view.dpi, 96);
  const double per_point = view.dpi / 72.0;
  double s;
  if (view.zoom != 0) {
    s = view.zoom * per_point / 100;
  } else {
    s = std::min(std::max(1, view.viewWidth - 2 * margin) / w,
                 std::max(1, view.viewHeight - 2 * margin) / h);
  }
  // Worked back from the scale, so a fitted page reports a percentage too.
  surface.zoom = RoundClamped(s / per_point * 100, 1, 100000);
  surface.pageWidth = RoundClamped(s * w, 1, kMaxPageSide);
  surface.pageHeight = RoundClamped(s * h, 1, kMaxPageSide);
  surface.contentWidth = surface.pageWidth + 2 * margin;
  surface.contentHeight = surface.pageHeight + 2 * margin;
  surface.scrollX = std::clamp(view.scrollX, 0, std::max(0, surface.contentWidth - view.viewWidth));
  surface.scrollY =
      std::clamp(view.scrollY, 0, std::max(0, surface.contentHeight - view.viewHeight));

  // A page smaller than the view is centred; a larger one starts at the margin and scrolls.
  const int left = std::max(margin, (view.viewWidth - surface.pageWidth) / 2) - surface.scrollX;
  const int top = std::max(margin, (view.viewHeight - surface.pageHeight) / 2) - surface.scrollY;
  // In an 800 pixel view, a 1224 pixel page with margin 14 and scroll 100 has left = -86. It is
  // then drawn from 0, shows 800 pixels and starts 86 pixels into the page.
  surface.destinationX = std::max(0, left);
  surface.destinationY = std::max(0, top);
  surface.visibleWidth =
      std::min(left + surface.pageWidth, view.viewWidth) - surface.destinationX;
  surface.visibleHeight =
      std::min(top + surface.pageHeight, view.viewHeight) - surface.destinationY;

  // With nothing in view the surface keeps its measurements and has no pixels.
  if (surface.visibleWidth > 0 && surface.visibleHeight > 0) {
    const std::int64_t count =
        static_cast<std::int64_t>(surface.visibleWidth) * surface.visibleHeight;
    if (count > kMaxVisiblePixels) throw std::runtime_error("preview too large");
    surface.pixels.assign(static_cast<std::size_t>(count), 0);
    if (!document.RenderToBuffer(surface.page - 1, surface.pageWidth, surface.pageHeight,
                                 surface.destinationX - left, surface.destinationY - top,
                                 surface.visibleWidth, surface.visibleHeight,
                                 surface.pixels.data(), 4 * surface.visibleWidth, true)) {
      throw std::runtime_error("render page");
    }
  }
  return surface;
}

void PreviewRenderThread(std::shared_ptr<RenderQueue> queue, PdfOpener open,
                         std::function<void()> notify) {
  std::uint64_t taken = 0;
  std::unique_ptr<PdfPages> document;
  std::filesystem::path opened;
  RenderRequest request;
  while (queue->WaitForRequest(taken, request)) {
    taken = request.generation;
    if (request.path.empty()) {
      document.reset();
      opened.clear();
      continue;
    }
    auto surface = std::make_shared<Surface>();
    try {
      if (!document || request.path != opened) {
        auto next = open(request.path);
        if (!next) throw std::runtime_error("open");
        // After a failed open the previous document stays under its own path.
        document = std::move(next);
        opened = request.path;
      }
      *surface = RenderPreviewSurface(*document, request);
    } catch (const std::exception&) {
      *surface = Surface{};
      surface->message = kPreviewPageMessage;
      // Page numbers are filled in only from a document opened for this very path, since
      // `document` may still be the previous one.
      if (document && opened == request.path) {
        surface->pageCount = document->PageCount();
        surface->page = std::clamp(request.view.page, 1, std::max(1, surface->pageCount));
      }
    }
    bool stopped = false;
    if (queue->StoreResult(std::move(surface), request.generation, stopped)) {
      if (notify) notify();
    } else if (stopped) {
      break;
    }
  }
}

}  // namespace rovuqx::printing
