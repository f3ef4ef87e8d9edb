#include <gtest/gtest.h>

#include "base/errors.h"
#include "code/engine_native/engine_native.h"
#include "code/engine_native/tests/native_fixtures.h"

namespace rovuqx::engine {
namespace {

using namespace testing;

// A page image made by rendering `content` on a page of `w` × `h` points at `scale`.
fs::path image_of(const TempDir& dir, const std::string& name, double w, double h, const std::string& content,
                  double scale) {
  pdf::Builder b = builder();
  b.page(w, h, content);
  const fs::path file = dir.path() / name;
  pdf::Document::from_bytes(b.bytes()).page(0).save_png(file, scale);
  return file;
}

std::string rect_pts(double x0, double y0, double x1, double y1, double g, double page_h) {
  return fill_rect(x0, y0, x1, y1, g, page_h);
}

TEST(VisionBoxes, OneColumnStripsCutOnBlankRows) {
  TempDir dir;
  const pdf::Document blank = one_page("");
  // 400 × 694.5 points at scale 2: 800 × 1389 pixels, cut into three strips near rows 463 and 926.
  const double H = 694.5;
  const std::string ink = rect_pts(0, 0, 400, H, 0, H) + rect_pts(0, 220, 400, 223, 1, H) + rect_pts(0, 475, 400, 478, 1, H);
  const struct {
    const char* name;
    std::string content;
    std::vector<Box> boxes;
  } cases[] = {
      // Black everywhere but two 6-row white bands: each cut takes the clean row nearest its ideal row.
      {"banded", ink, {{0, 0, 800, 443}, {0, 443, 800, 950}, {0, 950, 800, 1389}}},
      // All white: only the distance counts, so the cuts land on the ideal rows.
      {"white", "", {{0, 0, 800, 463}, {0, 463, 800, 926}, {0, 926, 800, 1389}}},
  };
  for (const auto& c : cases) {
    const fs::path image = image_of(dir, std::string(c.name) + ".png", 400, H, c.content, 2.0);
    EXPECT_EQ(vision_boxes(blank.page(0), image), c.boxes) << c.name;
  }
  EXPECT_EQ(vision_boxes(blank.page(0), image_of(dir, "short.png", 300, 250, "", 2.0)), (std::vector<Box>{{0, 0, 600, 500}}));
  EXPECT_TRUE(vision_boxes(blank.page(0), image_of(dir, "thin.png", 100, 5, "", 2.0)).empty());
  EXPECT_THROW(vision_boxes(blank.page(0), dir.path() / "missing.png"), FileNotFoundError);
}

std::string columns(int per_side, double top, double step = 60) {
  std::string c;
  for (int i = 0; i < per_side; ++i) {
    c += paragraph(72, top + step * i, {"Left column paragraph " + std::to_string(i), "with a second line"});
    c += paragraph(320, top + step * i, {"Right column paragraph " + std::to_string(i), "with a second line"});
  }
  return c;
}

TEST(VisionBoxes, TwoColumnPagesGetHeaderBandThenColumns) {
  TempDir dir;
  const fs::path image = image_of(dir, "page.png", PAGE_W, PAGE_H, "", 1.5);  // 918 × 1188
  const std::string title =
      line(72, 80, "A Title Wide Enough To Span Both Of The Columns Below", 18);  // wider than 0.6 of the page
  const pdf::Document doc = one_page(title + columns(4, 150));
  double title_bottom = 0;
  for (const pdf::Block& b : doc.page(0).text().blocks)
    if (b.bbox.width() > 0.6 * PAGE_W) title_bottom = b.bbox.y1;
  ASSERT_GT(title_bottom, 0);
  const int header = static_cast<int>(title_bottom * 1.5);
  const std::vector<Box> boxes = vision_boxes(doc.page(0), image);
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], (Box{0, 0, 918, header}));
  // Left column from the header down, cut into strips, then the right column from the middle.
  std::size_t k = 1;
  int top = header;
  for (; k < boxes.size() && boxes[k].left == 0; ++k) {
    EXPECT_EQ(boxes[k], (Box{0, top, 459, boxes[k].bottom}));
    top = boxes[k].bottom;
  }
  EXPECT_EQ(top, 1188);
  EXPECT_EQ(k, 4u);  // 1188 - header rows in three strips
  top = header;
  for (; k < boxes.size(); ++k) {
    EXPECT_EQ(boxes[k], (Box{459, top, 918, boxes[k].bottom}));
    top = boxes[k].bottom;
  }
  EXPECT_EQ(top, 1188);

  // No spanning block and the columns start near the top: no header band at all.
  const auto high = vision_boxes(one_page(columns(4, 20)).page(0), image);
  EXPECT_EQ(high[0].left, 0);
  EXPECT_EQ(high[0].right, 459);
  EXPECT_LE(high[0].top, 35);

  // A tall spanning block near the top is cut off at 35 % of the image.
  const std::string tall = paragraph(
      72, 100,
      std::vector<std::string>(40, "A long wide block of text that runs across the whole width of the page, above both columns"));
  const auto capped = vision_boxes(one_page(tall + columns(4, 600, 45)).page(0), image);
  EXPECT_EQ(capped[0], (Box{0, 0, 918, static_cast<int>(0.35 * 1188)}));

  // Three blocks on each side are not two columns here.
  EXPECT_EQ(vision_boxes(one_page(columns(3, 150)).page(0), image).front().right, 918);
}

}  // namespace
}  // namespace rovuqx::engine
