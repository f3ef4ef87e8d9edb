// OCR region boxes: a page image cut into reading-order regions of at most about 500 rows.
#include <algorithm>
#include <cmath>
#include <limits>

#include "code/engine_native/engine_native.h"

namespace rovuqx::engine {

namespace {

// 8-bit luma as the usual image libraries compute it (ITU-R BT.601, fixed point, rounded).
std::vector<unsigned char> to_gray(const pdf::Raster& r) {
  // Widened before multiplying, so a large image does not overflow int.
  const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
  std::vector<unsigned char> gray(n);
  if (r.channels == 1) {
    std::copy_n(r.samples.begin(), n, gray.begin());
    return gray;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* p = r.samples.data() + i * 3;
    // The weights add up to 65536, so white gives exactly 255 after the shift and no sum leaves
    // the byte range.
    gray[i] = static_cast<unsigned char>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
  }
  return gray;
}

// Python's int() of a float: truncation toward zero.
int trunc_int(double v) { return static_cast<int>(std::trunc(v)); }

}  // namespace

// The page's text blocks decide the columns, and the image's pixels decide where each column is
// cut. Boxes are in image pixels, with right and bottom exclusive.
std::vector<Box> vision_boxes(const pdf::Page& page, const std::filesystem::path& image) {
  const pdf::Raster raster = pdf::load_image(image);
  const std::vector<unsigned char> im = to_gray(raster);
  const int w = raster.width, h = raster.height;
  const double pw = page.rect().width();
  // Pixels per page unit, taken from the width but used for heights too, so the image must keep
  // the page's proportions.
  const double scale = w / pw;

  pdf::TextOptions options;
  options.images = false;
  const pdf::TextPage text = page.text(options);
  std::vector<pdf::Rect> blocks;
  for (const pdf::Block& b : text.blocks)
    if (b.type == pdf::TEXT_BLOCK) blocks.push_back(b.bbox);
  std::vector<pdf::Rect> l, r;
  for (const pdf::Rect& b : blocks) {
    // Wide blocks say nothing about columns, and a block starting between 0.4 and 0.45 of the
    // width counts for neither side.
    if (!(b.x1 - b.x0 < 0.53 * pw)) continue;
    if (b.x0 < 0.4 * pw) l.push_back(b);
    if (b.x0 > 0.45 * pw) r.push_back(b);
  }

  std::vector<Box> columns = {{0, 0, w, h}};
  // Two columns need at least four narrow blocks on each side; otherwise the whole image stays one
  // region.
  if (l.size() > 3 && r.size() > 3) {
    double body = std::numeric_limits<double>::infinity();
    for (const auto* side : {&l, &r})
      for (const pdf::Rect& b : *side) body = std::min(body, b.y0);
    double bottom = -std::numeric_limits<double>::infinity();
    bool spanning = false;
    for (const pdf::Rect& b : blocks) {
      // A wide block starting above the columns' top, or less than 130 below it, belongs to the
      // header, which then reaches down to the lowest such block.
      if (b.x1 - b.x0 > 0.6 * pw && b.y0 < body + 130) {
        bottom = std::max(bottom, b.y1);
        spanning = true;
      }
    }
    int header = trunc_int((spanning ? bottom : body) * scale);
    // The cap keeps a low wide block from taking more than 35% of the image.
    header = std::max(0, std::min(header, trunc_int(0.35 * h)));
    columns.clear();
    if (header > 35) columns.push_back({0, 0, w, header});
    columns.push_back({0, header, trunc_int(0.5 * w), h});
    columns.push_back({trunc_int(0.5 * w), header, w, h});
  }

  std::vector<Box> boxes;
  for (const Box& region : columns) {
    const int x0 = region.left, y0 = region.top, x1 = region.right, y1 = region.bottom;
    const int height = y1 - y0;
    // 1200 rows give three pieces with ideal cuts 400 and 800 rows down; an empty region still
    // counts as one.
    const int n = std::max(1, static_cast<int>(std::ceil(height / 500.0)));
    std::vector<int> cuts = {y0};
    for (int i = 1; i < n; ++i) {
      const double target = y0 + static_cast<double>(height * i) / n;
      // Dark pixels (below gray 210) in the three rows from y, plus a pull towards the ideal row.
      auto ink = [&](int y) {
        std::size_t dark = 0;
        for (int yy = y; yy < y + 3; ++yy) {
          if (yy < 0 || yy >= h) {
            dark += static_cast<std::size_t>(std::max(0, x1 - x0));  // outside the image counts as black
            continue;
          }
          const unsigned char* row = im.data() + static_cast<std::size_t>(yy) * w;
          for (int x = std::max(0, x0); x < std::min(w, x1); ++x) dark += row[x] < 210;
        }
        // The pull is weak: a row 50 away from the target costs as much as 15 dark pixels.
        return static_cast<double>(dark) + 0.3 * std::abs(y - target);
      };
      // Each cut stays within about 50 rows of its target, so a piece can run somewhat past 500
      // rows, and at least 100 from the previous cut and the region's end.
      const int lo = std::max(cuts.back() + 100, trunc_int(target - 50));
      const int hi = std::min(y1 - 100, trunc_int(target + 50));
      if (lo >= hi) continue;  // cannot happen for regions over 500 rows; no cut then
      int best = lo;
      double best_score = ink(lo);
      for (int y = lo + 1; y < hi; ++y) {
        const double s = ink(y);
        if (s < best_score) {
          best_score = s;
          best = y;
        }
      }
      cuts.push_back(best);
    }
    cuts.push_back(y1);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      if (cuts[k + 1] - cuts[k] > 10) boxes.push_back({x0, cuts[k], x1, cuts[k + 1]});
    }
  }
  return boxes;
}

}  // namespace rovuqx::engine
