/*
 * Takes one target file through successive saves and refusals, each step relying on the content
 * the one before it left.
 */
#include "platform/outside/files/files.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace rovuqx::files {
namespace {

using rovuqx::testing::expect_error;

TEST(SaveAsMarkdown, WritesTheTextWholeAndRefusesWhatIsNoDocumentText) {
  rovuqx::testing::TempDir dir;
  const auto target = dir / "paper.en.md";
  rovuqx::testing::write_file(target, "older text");
  save_as_markdown(target, "# 标题\n\n$x$ and text\n", dir / "notes.md");
  EXPECT_EQ(rovuqx::testing::read_file(target), "# 标题\n\n$x$ and text\n");
  save_as_markdown(target, "", dir / "notes.md");
  EXPECT_EQ(rovuqx::testing::read_file(target), "") << "an empty document is a document";

  expect_error<ValueError>([&] { save_as_markdown(target, "x", ""); }, "缺少文稿路径");
  // The byte 0xFF cannot occur in UTF-8, and the source is named here, so only the encoding check
  // can refuse.
  expect_error<ValueError>([&] { save_as_markdown(target, "\xff\xfe", dir / "notes.md"); },
                           "文稿内容不是有效的 UTF-8 文本：" + target.string());
  // The last accepted save left the file empty, so any byte from either refused call would show.
  EXPECT_EQ(rovuqx::testing::read_file(target), "") << "a refused text leaves the file as it was";
}

}  // namespace
}  // namespace rovuqx::files
