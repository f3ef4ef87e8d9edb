// A job's folders, the data root and its file names beyond the ANSI code page on Windows
// (Chinese, and characters outside the Basic Multilingual Plane).
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/outside/result_tree/result_tree.h"

namespace fs = std::filesystem;
using namespace rovuqx;

namespace {

TEST(ResultTreeWin32Test, AJobPublishesBetweenFoldersNamedBeyondTheCodePage) {
  rovuqx::testing::DataRoot data;
  const fs::path root = data.path() / files::path_from_utf8("数据 \xF0\x9D\x84\x9E");
  const fs::path output = root / "jobs" / files::path_from_utf8("任务 \xF0\x9D\x84\x9E");
  const fs::path published = data.path() / files::path_from_utf8("发布 \xF0\xA0\x80\x80");
  fs::create_directories(output);
  rovuqx::testing::set_environment("ROVUQX_ROOT", files::utf8(root));
  const std::string pdf = "论文 \xF0\x9D\x84\x9E.pdf";
  rovuqx::testing::write_file(output / files::path_from_utf8(pdf), "%PDF-1.7\n");
  rovuqx::testing::write_file(output / "paper.en.md", "# 标题\n");
  rovuqx::testing::write_file(output / "status.json", "{}");
  const Json job = {{"source", files::utf8(data.path() / files::path_from_utf8(pdf))},
                    {"output", files::utf8(output)},
                    {"public_output", files::utf8(published)}};
  result_tree::check_locations(job);
  result_tree::publish_job(job);
  EXPECT_EQ(rovuqx::testing::read_file(published / files::path_from_utf8(pdf)), "%PDF-1.7\n");
  EXPECT_EQ(rovuqx::testing::read_file(published / "paper.en.md"), "# 标题\n");
  EXPECT_TRUE(result_tree::is_job_file(job, pdf));
  // The data root itself stays refused, and the message names it as the job wrote it.
  rovuqx::testing::expect_error<ValueError>(
      [&] { result_tree::check_locations(Json{{"output", files::utf8(root)}}); },
      "输出文件夹不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" + files::utf8(root), 400);
}

}  // namespace
