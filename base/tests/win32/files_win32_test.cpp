#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/errors.h"

namespace rovuqx::files {
namespace {

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NewFileWin32, ClaimsANewNameOnceAndWritesEveryByte) {
  const fs::path dir = fs::temp_directory_path() / ("rovuqx-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / u8"新的.part";
  std::optional<NewFile> file = create_new(path, kPrivateFile);
  ASSERT_TRUE(file.has_value());
  // Taken while open, and after it.
  EXPECT_FALSE(create_new(path, kPrivateFile).has_value());
  const std::string bytes = std::string("%PDF-") + std::string(70000, '\0') + "end";
  file->write(bytes);
  NewFile moved = std::move(*file);
  moved.close();
  EXPECT_THROW(moved.write("x"), OSError);
  EXPECT_EQ(Read(path), bytes);
  EXPECT_FALSE(create_new(path, kPrivateFile).has_value());
  EXPECT_THROW(create_new(dir / "missing" / "file", kPrivateFile), OSError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rovuqx::files
