// The fast page-image setting of save_pngs: a grey page stored as grey, a coloured one as RGB, and
// either way the pixels of the ordinary render.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/pdf/pdf.h"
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

}  // namespace
}  // namespace rovuqx::pdf
