#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace rovuqx {
namespace {

// The causes inside an OSError's sentence are Chinese for the failures a user meets, from errno
// values and from std::filesystem's error codes alike; any other value keeps the system's text
// with its number.
TEST(Errors, SystemReasonsAreToldInChinese) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "文件或文件夹不存在"}, {EACCES, "没有访问权限"},   {EEXIST, "同名文件已存在"},
      {ENOTDIR, "路径中有一段不是文件夹"}, {EISDIR, "这是一个文件夹"}, {ENOSPC, "磁盘空间不足"},
      {EROFS, "文件系统为只读"},     {ELOOP, "路径是链接或链接层数过多"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errno_text(c.error), c.text) << c.error;
    EXPECT_EQ(error_text(std::error_code(c.error, std::generic_category())), c.text) << c.error;
    EXPECT_EQ(error_text(std::error_code(c.error, std::system_category())), c.text) << c.error;
  }
  EXPECT_EQ(errno_text(EDOM), "系统错误 " + std::to_string(EDOM) + "：" + std::generic_category().message(EDOM));
}

}  // namespace
}  // namespace rovuqx
