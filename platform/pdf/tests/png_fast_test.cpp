// The fast page-image setting of save_pngs: a grey page stored as grey, a coloured one as RGB, and
// either way the pixels of the ordinary render.
#include <gtest/gtest.h>

#include <random>

#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/pdf/pdf.h"
#include "platform/pdf/pdf_internal.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::pdf {
namespace {

using rovuqx::testing::TempDir;

TEST(PdfFastPng, KeepsThePixelsAndStoresGreyPagesAsGrey) {
  struct Case {
    const char* name;
    std::string content;
    int channels;
  };
  const Case cases[] = {
      {"grey", "0 g 0 50 100 50 re f\n0.5 g 120 10 40 30 re f\n", 1},
      {"one red box", "0 g 0 50 100 50 re f\n1 0 0 rg 120 10 40 30 re f\n", 3},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Builder b;
    b.page(200, 100, c.content);
    const Page page = Document::from_bytes(b.bytes()).page(0);
    const fs::path plain = dir.path() / "plain.png", fast = dir.path() / "fast.png";
    files::atomic_text(plain, page.render_png(1.65));
    const std::vector<PngResult> saved =
        page.save_pngs({PngJob{.file = fast, .scale = 1.65, .clip = {}, .sync = false, .fast = true}}, 1);
    ASSERT_TRUE(saved[0].written) << c.name;

    const Raster expected = load_image(plain), got = load_image(fast);
    ASSERT_EQ(got.channels, c.channels) << c.name;
    ASSERT_EQ(got.width, expected.width) << c.name;
    ASSERT_EQ(got.height, expected.height) << c.name;
    std::vector<unsigned char> want = expected.samples;
    if (c.channels == 1) {
      want.clear();
      for (std::size_t i = 0; i < expected.samples.size(); i += 3) want.push_back(expected.samples[i]);
    }
    EXPECT_EQ(got.samples, want) << c.name;
  }
}

// The written file decodes (with MuPDF's reader) to exactly the pixels given: noise, which the "Up"
// filter wraps around, type-like runs on white, rows handed in with padding, single rows and
// columns, and an RGB image of grey pixels stored as grey.
TEST(PdfPng, DecodesToThePixelsItWasGiven) {
  struct Case {
    const char* name;
    int width, height, channels;
    int padding;  // bytes after each row in the caller's buffer
    bool fast;
    bool noise;  // random bytes; else runs of white with dark strokes
    bool grey_rgb = false;  // RGB samples with R = G = B
  };
  const Case cases[] = {
      {"grey noise", 97, 61, 1, 0, false, true},  {"colour noise", 83, 57, 3, 0, false, true},
      {"grey runs", 640, 480, 1, 0, true, false}, {"colour runs padded", 301, 203, 3, 5, true, false},
      {"one row", 1000, 1, 3, 0, true, true},     {"one column", 1, 777, 1, 3, false, true},
      {"grey in rgb", 211, 150, 3, 7, true, false, true},
  };
  TempDir dir;
  std::mt19937 random(11);
  for (const Case& c : cases) {
    const std::size_t row = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.channels);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(row) + c.padding;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(stride) * static_cast<std::size_t>(c.height), 0xAB);
    std::vector<unsigned char> packed;
    for (int y = 0; y < c.height; ++y) {
      for (std::size_t i = 0; i < row; ++i) {
        const std::size_t pixel = i / static_cast<std::size_t>(c.channels);
        unsigned char v = 255;
        if (c.noise) {
          v = static_cast<unsigned char>(random());
        } else if ((pixel / 7 + static_cast<std::size_t>(y) / 5) % 4 == 0) {
          v = static_cast<unsigned char>(pixel * 3 + static_cast<std::size_t>(y) + (c.grey_rgb ? 0 : i % 3 * 40));
        }
        if (c.grey_rgb && i % 3 != 0) v = packed.back();
        buffer[static_cast<std::size_t>(y * stride) + i] = v;
        packed.push_back(v);
      }
    }
    const std::string png = detail::encode_png(c.width, c.height, c.channels, buffer.data(), stride, c.fast);
    const fs::path file = dir.path() / "image.png";
    files::atomic_text(file, png);
    const Raster got = load_image(file);
    ASSERT_EQ(got.width, c.width) << c.name;
    ASSERT_EQ(got.height, c.height) << c.name;
    std::vector<unsigned char> want = packed;
    if (c.grey_rgb) {
      ASSERT_EQ(got.channels, 1) << c.name;
      want.clear();
      for (std::size_t i = 0; i < packed.size(); i += 3) want.push_back(packed[i]);
    } else {
      ASSERT_EQ(got.channels, c.channels) << c.name;
    }
    EXPECT_EQ(got.samples, want) << c.name;
  }
}

}  // namespace
}  // namespace rovuqx::pdf
