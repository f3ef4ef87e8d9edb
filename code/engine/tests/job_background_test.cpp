// The job's background writers. Page images: every queued image is whole under its name once
// waited for, also when the last was queued before they were rendered, and a failed render stops
// the rest and reaches the page loop. The status file: the
// newest report wins, a waiting one never overwrites a later one, and a failed write is raised.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "code/engine/job_internal.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::engine::detail {
namespace {

using rovuqx::testing::TempDir;

fs::path pages(const TempDir& dir, int count) {
  pdf::Builder b;
  for (int p = 0; p < count; ++p) b.page(300, 400, "0 g 20 20 " + std::to_string(10 + p) + " 30 re f\n");
  b.save(dir.path() / "pages.pdf");
  return dir.path() / "pages.pdf";
}

TEST(JobPageImages, EveryQueuedImageIsWholeOnceWaitedFor) {
  TempDir dir;
  const fs::path doc = pages(dir, 12);
  PageImages images;
  for (int n = 1; n <= 12; ++n)
    images.add(n, doc, dir.path() / ("page-" + std::to_string(n) + ".png"), 1.0);
  images.wait(3);
  EXPECT_EQ(pdf::load_image(dir.path() / "page-3.png").width, 300);
  // The last image queued: the threads still render every queued one before they end.
  images.queued_all();
  images.wait_through(7);
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(pdf::load_image(dir.path() / ("page-" + std::to_string(n) + ".png")).width, 300) << n;
  images.wait(99);  // never queued: nothing to wait for
  images.wait_all();
  for (int n = 1; n <= 12; ++n) {
    const pdf::Raster image = pdf::load_image(dir.path() / ("page-" + std::to_string(n) + ".png"));
    EXPECT_EQ(image.height, 400) << n;
  }
  EXPECT_THROW(images.add(13, doc, dir.path() / "page-13.png", 1.0), RuntimeError);
}

TEST(JobPageImages, AFailedRenderReachesTheWaitsAndTheNextPage) {
  TempDir dir;
  const fs::path doc = pages(dir, 3);
  PageImages images;
  images.add(1, doc, dir.path() / "missing" / "page-1.png", 1.0);
  EXPECT_THROW(images.wait_all(), OSError);
  EXPECT_THROW(images.check(), OSError);
  EXPECT_THROW(images.wait(1), OSError);
  EXPECT_THROW(images.add(2, doc, dir.path() / "page-2.png", 1.0), OSError);
  images.stop();
  EXPECT_FALSE(fs::exists(dir.path() / "page-2.png"));
}

std::string read(const fs::path& file) { return files::read_text(file, json::Bom::Forbidden); }

TEST(JobStatusFile, TheNewestReportWinsAndAWrittenOneIsNeverOverwrittenByAnOlder) {
  TempDir dir;
  const fs::path file = dir.path() / "status.json";
  StatusFile status;
  for (int k = 0; k < 50; ++k) status.post(file, "posted " + std::to_string(k) + "\n");
  status.write(file, "final\n", true);
  EXPECT_EQ(read(file), "final\n");
  status.drain();
  EXPECT_EQ(read(file), "final\n");
  status.post(file, "later\n");
  status.drain();
  EXPECT_EQ(read(file), "later\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"status.json"});
}

TEST(JobStatusFile, AFailedWriteIsRaisedByTheNextReportOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "status.json";
  {
    StatusFile status;
    status.post(dir.path() / "missing" / "status.json", "lost\n");
    status.drain();
    EXPECT_THROW(status.post(file, "next\n"), OSError);
    status.post(file, "next\n");
    status.drain();
    EXPECT_EQ(read(file), "next\n");
    status.post(dir.path() / "missing" / "status.json", "lost\n");
    status.drain();
    EXPECT_THROW(status.write(file, "end\n", false), OSError);
    status.write(file, "end\n", false);
    EXPECT_EQ(read(file), "end\n");
    status.post(file, "pending at the end\n");
  }
  EXPECT_EQ(read(file), "pending at the end\n");
}

}  // namespace
}  // namespace rovuqx::engine::detail
