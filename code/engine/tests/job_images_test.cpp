// The job's page-image threads: every queued image is whole under its name once waited for, and a
// failed render stops the rest and reaches the page loop.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "code/engine/job_internal.h"
#include "platform/pdf/testing/pdf_builder.h"

namespace rovuqx::engine::detail {
namespace {

using rovuqx::testing::TempDir;

pdf::Document pages(int count) {
  pdf::Builder b;
  for (int p = 0; p < count; ++p) b.page(300, 400, "0 g 20 20 " + std::to_string(10 + p) + " 30 re f\n");
  return pdf::Document::from_bytes(b.bytes());
}

TEST(JobPageImages, EveryQueuedImageIsWholeOnceWaitedFor) {
  TempDir dir;
  const pdf::Document doc = pages(12);
  PageImages images;
  for (int n = 1; n <= 12; ++n)
    images.add(n, doc.page(n - 1), dir.path() / ("page-" + std::to_string(n) + ".png"), 1.0);
  images.wait(3);
  EXPECT_EQ(pdf::load_image(dir.path() / "page-3.png").width, 300);
  images.wait(99);  // never queued: nothing to wait for
  images.wait_all();
  for (int n = 1; n <= 12; ++n) {
    const pdf::Raster image = pdf::load_image(dir.path() / ("page-" + std::to_string(n) + ".png"));
    EXPECT_EQ(image.height, 400) << n;
  }
}

TEST(JobPageImages, AFailedRenderReachesTheWaitsAndTheNextPage) {
  TempDir dir;
  const pdf::Document doc = pages(3);
  PageImages images;
  images.add(1, doc.page(0), dir.path() / "missing" / "page-1.png", 1.0);
  EXPECT_THROW(images.wait_all(), OSError);
  EXPECT_THROW(images.wait(1), OSError);
  EXPECT_THROW(images.add(2, doc.page(1), dir.path() / "page-2.png", 1.0), OSError);
  images.stop();
  EXPECT_FALSE(fs::exists(dir.path() / "page-2.png"));
}

}  // namespace
}  // namespace rovuqx::engine::detail
