// Rendering one page or region: display lists, renders on the calling thread's context (or an
// isolated document's own), and the PNG bytes of their pixels.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "platform/pdf/mupdf_internal.h"

namespace rovuqx::pdf {

using namespace detail;  // the adapter's shared pieces (mupdf_internal.h)

namespace detail {

// Builds the page's display list on first use and caches it in `s.list`; the mutex covers both the
// check and the build, so two threads cannot build it twice.
fz_display_list* keep_display_list(detail::PageState& s) {
  std::lock_guard lock(s.doc->mutex);
  rq_err err;
  if (!s.list && rq_display_list(s.doc->ctx, s.page, to_fz(s.bounds), &s.list, &err))
    raise<RuntimeError>(err, "无法渲染 " + page_label(s) + "。");
  // The extra reference belongs to the caller, who must drop it; the cached one stays with the
  // page.
  return fz_keep_display_list(s.doc->ctx, s.list);
}

// The pixel box to render, with the clip cut to the page's bounds first. Throws when nothing is
// left or the box exceeds MAX_RENDER_PIXELS, so later steps can allocate from its size.
PixelBox render_box(const detail::PageState& s, double scale, const std::optional<Rect>& clip) {
  const Rect region = clip ? clip->intersect(s.bounds) : s.bounds;
  const PixelBox box = pixel_box(region, scale);
  if (box.is_empty()) throw ValueError("渲染区域为空：" + page_label(s) + "。");
  // Widened before multiplying: 50000 × 50000 is 2.5 billion, too much for a 32-bit int.
  if (static_cast<std::int64_t>(box.width()) * box.height() > MAX_RENDER_PIXELS) {
    throw ValueError("渲染区域过大（" + std::to_string(box.width()) + " × " + std::to_string(box.height()) +
                     " 像素）：" + page_label(s) + "。");
  }
  return box;
}

std::int64_t pixels_in(const PixelBox& b) { return b.is_empty() ? 0 : std::int64_t{b.width()} * b.height(); }

std::unique_ptr<Pixels> render_pixels(fz_context* ctx, const detail::PageState& s, fz_display_list* list,
                                      double scale, const PixelBox& box) {
  auto out = std::make_unique<Pixels>();
  out->box = box;
  out->samples = Buffers::instance().take(static_cast<std::size_t>(pixels_in(box)) * 3);
  fz_pixmap* pix = nullptr;
  rq_err err;
  if (rq_render_pixmap(ctx, list, static_cast<float>(scale), fz_irect{box.x0, box.y0, box.x1, box.y1},
                       out->samples.data.get(), &pix, &err))
    raise<RuntimeError>(err, "无法渲染 " + page_label(s) + "。");
  // The samples were drawn into the buffer `out` holds, so they outlive the pixmap.
  fz_drop_pixmap(ctx, pix);
  return out;
}

// `part` must lie inside `pixels.box`; nothing here checks it.
std::string encode_part(const Pixels& pixels, const PixelBox& part, bool fast) {
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(pixels.box.width()) * 3;
  // With a box 100 wide from (10, 0) and a part from (30, 5), the offset is 5 × 300 + 20 × 3 =
  // 1560 bytes.
  const unsigned char* first = pixels.samples.data.get() + (part.y0 - pixels.box.y0) * stride + (part.x0 - pixels.box.x0) * 3;
  return detail::encode_png(part.width(), part.height(), 3, first, stride, fast);
}

// Holds the document's mutex through the rendering too, because that runs on the document's own
// context. The list is built in place since keep_display_list takes the same mutex.
std::unique_ptr<Pixels> render_isolated(detail::PageState& s, double scale, const PixelBox& box) {
  std::lock_guard lock(s.doc->mutex);
  rq_err err;
  if (!s.list && rq_display_list(s.doc->ctx, s.page, to_fz(s.bounds), &s.list, &err))
    raise<RuntimeError>(err, "无法渲染 " + page_label(s) + "。");
  return render_pixels(s.doc->ctx, s, s.list, scale, box);
}

}  // namespace detail

double fitting_scale(const Rect& clip, double scale) {
  const PixelBox box = pixel_box(clip, scale);
  const double pixels = static_cast<double>(box.width()) * box.height();
  if (box.is_empty() || pixels <= static_cast<double>(MAX_RENDER_PIXELS)) return scale;
  // Pixels grow with the square of the scale: four times the limit halves it.
  double fit = scale * std::sqrt(static_cast<double>(MAX_RENDER_PIXELS) / pixels);
  // Rounding outwards adds up to a pixel on each edge: step down until the render fits.
  while (fit > 0) {
    const PixelBox b = pixel_box(clip, fit);
    if (static_cast<std::int64_t>(b.width()) * b.height() <= MAX_RENDER_PIXELS) break;
    fit *= 0.999;
  }
  return fit;
}

std::string Page::render_png(double scale, std::optional<Rect> clip) const {
  const PixelBox box = render_box(*state_, scale, clip);
  if (state_->doc->isolated) return encode_part(*render_isolated(*state_, scale, box), box, false);
  const ListRef ref{*state_};
  return encode_part(*render_pixels(thread_context(), *state_, ref.list, scale, box), box, false);
}

void Page::save_png(const fs::path& file, double scale, std::optional<Rect> clip) const {
  // The PNG is complete before the file is touched, so a failed render writes nothing.
  files::atomic_text(file, render_png(scale, clip));
}

}  // namespace rovuqx::pdf
