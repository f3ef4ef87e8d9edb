#include "platform/outside/result_tree/result_tree.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/testing.h"

namespace rovuqx::result_tree {
namespace {

TEST(ResultTree, CopiesTheFoldersFilesButNotTemporariesOrLocks) {
  testing::TempDir dir(false);
  std::filesystem::create_directories(dir / "out");
  files::atomic_text(dir / "out" / "paper.en.md", "# A\n");
  files::atomic_text(dir / "out" / "status.json", "{}");
  files::atomic_text(dir / "out" / "paper.en.md.0123456789abcdef.tmp", "half");
  files::atomic_text(dir / "out" / ".translation-run.lock", "");
  publish_job({{"output", (dir / "out").string()}, {"public_output", (dir / "pub").string()}});
  EXPECT_EQ(files::read_bytes(dir / "pub" / "paper.en.md"), "# A\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "pub" / "status.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pub" / "paper.en.md.0123456789abcdef.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pub" / ".translation-run.lock"));
}

// A later publication writes only the files whose bytes changed since the last one.
TEST(ResultTree, RepublishingWritesOnlyChangedFiles) {
  testing::TempDir dir(false);
  std::filesystem::create_directories(dir / "out");
  const Json job = {{"output", (dir / "out").string()}, {"public_output", (dir / "pub").string()}};
  files::atomic_text(dir / "out" / "page-001.png", "image");
  files::atomic_text(dir / "out" / "paper.en.md", "# A\n");
  publish_job(job);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"page-001.png", "paper.en.md"}) std::filesystem::last_write_time(dir / "pub" / name, old);
  files::atomic_text(dir / "out" / "paper.en.md", "# B\n");  // same size, new bytes
  publish_job(job);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "pub" / "page-001.png"), old);
  EXPECT_EQ(files::read_bytes(dir / "pub" / "paper.en.md"), "# B\n");
}

TEST(ResultTree, NullOrEmptyPublicOutputMeansNone) {
  for (const Json& value : {Json(nullptr), Json(""), Json(3)}) {
    const Json job = {{"output", "/nonexistent"}, {"public_output", value}};
    EXPECT_EQ(public_output(job), "");
    EXPECT_NO_THROW(publish_job(job));
  }
}

}  // namespace
}  // namespace rovuqx::result_tree
