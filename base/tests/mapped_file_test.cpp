/*
 * Checks that MappedFile shows the bytes of a file, whole or up to a cap, and keeps them readable
 * when the file name is removed or the object is moved. Failed opens must give the right error
 * type and a message naming the path.
 */
#include "base/testing/testing.h"
#include "base/mapped_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"

namespace rovuqx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(MappedFile, MapsTheWholeFileOrItsFirstBytes) {
  TempDir dir;
  write_file(dir / "weights.bin", "header and tensors");
  write_file(dir / "empty.bin", "");
  struct Case {
    const char* file;
    // No value maps the whole file, whereas 0 is a real cap that maps nothing. A cap beyond the
    // end is cut to the file's size: 1000 still gives 18 bytes.
    std::optional<std::uint64_t> cap;
    std::string bytes;
    std::uint64_t file_size;
  };
  const Case cases[] = {
      {"weights.bin", std::nullopt, "header and tensors", 18},
      {"weights.bin", 6, "header", 18},
      {"weights.bin", 1000, "header and tensors", 18},
      {"weights.bin", 0, "", 18},
      {"empty.bin", std::nullopt, "", 0},
  };
  for (const Case& c : cases) {
    const MappedFile mapped = MappedFile::open(dir / c.file, c.cap);
    EXPECT_EQ(mapped.view(), c.bytes) << c.file;
    EXPECT_EQ(mapped.size(), c.bytes.size());
    EXPECT_EQ(mapped.empty(), c.bytes.empty());
    // file_size() reports the full length even when the cap shortens size(), so with cap 6 they
    // are 18 and 6.
    EXPECT_EQ(mapped.file_size(), c.file_size);
    EXPECT_EQ(mapped.path(), dir / c.file);
  }
}

TEST(MappedFile, TheViewOutlivesTheFileNameAndMovesWithTheObject) {
  TempDir dir;
  write_file(dir / "model.gguf", "GGUF....");
  MappedFile first = MappedFile::open(dir / "model.gguf");
  // Removing the name leaves the mapped contents in place, since the mapping keeps the file's data
  // alive on Linux.
  fs::remove(dir / "model.gguf");
  MappedFile second = std::move(first);
  // A moved-from object must read as empty with a null pointer, so that only one object owns the
  // mapping.
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(second.view(), "GGUF....");
  MappedFile third;
  third = std::move(second);
  EXPECT_EQ(third.view(), "GGUF....");
}

TEST(MappedFile, FailuresNameTheFile) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  const fs::path missing = dir / "missing.safetensors";
  testing::expect_error<FileNotFoundError>([&] { MappedFile::open(missing); }, "文件不存在：" + missing.string());
  // A missing parent counts as a missing file too.
  testing::expect_error<FileNotFoundError>([&] { MappedFile::open(missing / "below"); },
                                           "文件不存在：" + (missing / "below").string());
  testing::expect_error<OSError>([&] { MappedFile::open(dir / "folder"); },
                                 "不是普通文件，无法映射：" + (dir / "folder").string());
}

}  // namespace
}  // namespace rovuqx
