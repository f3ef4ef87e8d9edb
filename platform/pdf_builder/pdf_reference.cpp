/*
 * Records a page into a display list, then replays the list through a draw device into a white RGB
 * pixmap cut to the clipped and scaled region. render() makes the MuPDF calls that can throw and
 * turns a failure into a return code. reference_render() owns the context, turns that code into an
 * exception, and otherwise copies the pixmap into a Raster before dropping both.
 */
#include "platform/pdf_builder/pdf_reference.h"

#include <mupdf/fitz.h>

#include "base/errors.h"

namespace rovuqx::pdf::testing {

namespace {

// Only plain pointers live here, so MuPDF's error jumps skip no destructor.
int render(fz_context* ctx, const std::string& bytes, int index, float scale, fz_rect clip, fz_pixmap** out) {
  fz_stream* stm = nullptr;
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_display_list* list = nullptr;
  fz_device* dev = nullptr;
  fz_pixmap* pix = nullptr;
  int failed = 0;
  // fz_try rests on setjmp, so locals changed inside it are reliable after an error jump only when
  // marked with fz_var.
  fz_var(stm);
  fz_var(doc);
  fz_var(page);
  fz_var(list);
  fz_var(dev);
  fz_var(pix);
  fz_var(failed);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    page = fz_load_page(ctx, doc, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    list = fz_new_display_list(ctx, bounds);
    dev = fz_new_list_device(ctx, list);
    fz_run_page(ctx, page, dev, fz_identity, nullptr);
    fz_close_device(ctx, dev);
    fz_drop_device(ctx, dev);
    // The variable is used again for the draw device. Without the reset, an error in between would
    // make fz_always drop the list device twice.
    dev = nullptr;
    const fz_matrix m = fz_scale(scale, scale);
    // Clipping happens in page units before scaling: at scale 2, an x range of 10 to 20.5 becomes
    // pixels 20 to 41. The pixmap keeps that origin, so the matrix needs no shift.
    const fz_irect box = fz_round_rect(fz_transform_rect(fz_intersect_rect(clip, bounds), m));
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    fz_run_display_list(ctx, list, dev, m, fz_rect_from_irect(box), nullptr);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_display_list(ctx, list);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) {
    // Only a failure drops the pixmap here; on success the caller owns it.
    fz_drop_pixmap(ctx, pix);
    failed = 1;
  }
  *out = failed ? nullptr : pix;
  return failed;
}

}  // namespace

Raster reference_render(const std::string& bytes, int index, double scale, const Rect& clip) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) throw RuntimeError("MuPDF context");
  fz_pixmap* pix = nullptr;
  const fz_rect r = fz_make_rect(static_cast<float>(clip.x0), static_cast<float>(clip.y0), static_cast<float>(clip.x1),
                                 static_cast<float>(clip.y1));
  if (render(ctx, bytes, index, static_cast<float>(scale), r, &pix)) {
    fz_drop_context(ctx);
    throw RuntimeError("MuPDF could not render the reference");
  }
  Raster out;
  out.width = pix->w;
  out.height = pix->h;
  out.channels = 3;
  out.samples.resize(static_cast<std::size_t>(pix->w) * pix->h * 3);
  // Rows are copied singly because the pixmap's stride may exceed three bytes per pixel.
  for (int y = 0; y < pix->h; ++y)
    std::copy_n(pix->samples + static_cast<std::size_t>(y) * pix->stride, static_cast<std::size_t>(pix->w) * 3,
                out.samples.data() + static_cast<std::size_t>(y) * pix->w * 3);
  fz_drop_pixmap(ctx, pix);
  fz_drop_context(ctx);
  return out;
}

}  // namespace rovuqx::pdf::testing
