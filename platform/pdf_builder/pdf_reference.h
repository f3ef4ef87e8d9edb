// A region of a page rendered by MuPDF alone, each time from nothing: the page recorded anew and
// the region drawn by MuPDF's own draw device, with nothing of the pdf layer's in between. For
// tests that hold the pdf layer's renders (shared, cut, glyphs passed over) to it.
#pragma once

#include <string>

#include "platform/pdf/pdf.h"

namespace rovuqx::pdf::testing {

// Page `index` of the PDF in `bytes`, the part of `clip` on the page at `scale`, on white, as RGB.
// Raises RuntimeError when MuPDF fails.
Raster reference_render(const std::string& bytes, int index, double scale, const Rect& clip);

}  // namespace rovuqx::pdf::testing
