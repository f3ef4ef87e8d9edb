// Paths from and to UTF-8 text: names outside any ANSI code page (Chinese, and a character
// beyond the Basic Multilingual Plane) survive every road through base's file calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/testing/testing.h"

namespace rovuqx::files {
namespace {

using rovuqx::testing::TempDir;

// UTF-8 as bytes in a std::string, the form the worker's records and messages carry.
const std::string kChinese = "\xE8\xAE\xBA\xE6\x96\x87\xE7\xAC\x94\xE8\xAE\xB0";  // 论文笔记
// Each character takes four bytes in UTF-8 and a surrogate pair in a 16-bit wide path, so a
// conversion unit by unit would break them.
const std::string kAstral = "\xF0\x9F\x93\x84\xF0\xA0\x80\x80";                  // U+1F4C4 U+20000

// A folder is listed in no fixed order, so the names are sorted, by their UTF-8 bytes, to be
// comparable with a fixed list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesUtf8, TextAndPathRoundTripWithTheWidePathTheCompilerMakes) {
  // The empty string is included: it has to become an empty path and come back as empty text.
  for (const std::string& name : {kChinese + ".md", kAstral + ".json", std::string("plain.txt"), std::string()}) {
    const fs::path path = path_from_utf8(name);
    EXPECT_EQ(utf8(path), name);
  }
  // The literal's own path (converted by the library from char8_t) is the same path.
  EXPECT_EQ(path_from_utf8(kChinese), fs::path(u8"论文笔记"));
  EXPECT_EQ(path_from_utf8(kAstral), fs::path(u8"\U0001F4C4\U00020000"));
  // Counted in bytes: 12 for the four Chinese characters, 1 for the separator and 8 for the other
  // two make 21.
  EXPECT_EQ(utf8(path_from_utf8(kChinese) / path_from_utf8(kAstral)).size(),
            kChinese.size() + 1 + kAstral.size());
}

TEST(FilesUtf8, NamesOutsideTheCodePageCreateListReadAndReplace) {
  TempDir dir(false);
  const fs::path folder = dir / path_from_utf8(kChinese);
  make_folders(folder);
  for (const std::string& name : {kChinese + ".md", kAstral + ".json"}) {
    const fs::path path = folder / path_from_utf8(name);
    std::optional<NewFile> file = create_new(path, kSharedFile);
    ASSERT_TRUE(file.has_value()) << name;
    file->write("first");
    // Closed before the name is replaced below, since an open file can block its own replacement
    // on Windows.
    file->close();
    // The separator is a wide character on Windows, hence the cast to build a narrow string from
    // it.
    EXPECT_EQ(utf8(file->path()), utf8(folder) + std::string(1, static_cast<char>(fs::path::preferred_separator)) + name);
    atomic_text(path, "second " + name);
    EXPECT_EQ(read_text(path, json::Bom::Forbidden), "second " + name);
    copy_whole(path, folder / path_from_utf8(name + ".copy"));
    EXPECT_EQ(read_bytes(folder / path_from_utf8(name + ".copy"), Links::Refuse), "second " + name);
  }
  // Byte order puts the Chinese names first, as 0xE8 is below 0xF0, and a name comes before the
  // longer one that starts with it.
  EXPECT_EQ(Names(folder), (std::vector<std::string>{kChinese + ".md", kChinese + ".md.copy", kAstral + ".json",
                                                     kAstral + ".json.copy"}));
  EXPECT_TRUE(is_within(folder / path_from_utf8(kAstral + ".json"), dir.path()));
  // A lock beside a file of such a name.
  {
    // Passes when constructing the lock does not throw; the block ends its life before the
    // temporary folder is removed.
    locks::FileLock lock(folder / path_from_utf8(kChinese + ".md"));
  }
}

TEST(FilesUtf8, TemporariesOfSuchNamesAreSweptByTheirTargetsName) {
  TempDir dir(false);
  const fs::path target = dir / path_from_utf8(kAstral + kChinese + ".json");
  const fs::path temporary = temporary_path(target);
  EXPECT_TRUE(is_temporary_name(utf8(temporary.filename())));
  // The target's full name, followed by a dot, starts the temporary's name, which lets a sweep
  // recover it.
  EXPECT_TRUE(utf8(temporary.filename()).starts_with(kAstral + kChinese + ".json."));
  ASSERT_TRUE(create_new(temporary, kSharedFile).has_value());
  std::string seen;
  const std::vector<fs::path> removed = sweep_temporaries(dir.path(), std::chrono::hours(1), [&](std::string_view name) {
    // Copied into a string that outlives the call, because the argument is a view.
    seen = std::string(name);
    // Accepting the name makes age irrelevant: the file was made a moment ago and goes despite the
    // limit of one hour.
    return true;
  });
  // The predicate receives the target's name, without the digits and ending that the temporary
  // adds.
  EXPECT_EQ(seen, kAstral + kChinese + ".json");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], temporary);
}

TEST(FilesUtf8, MessagesNameThePathInUtf8) {
  TempDir dir(false);
  const fs::path missing = dir / path_from_utf8(kChinese + kAstral + ".pdf");
  try {
    read_bytes(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    // Searching for the name alone keeps the check independent of the message's wording and of the
    // temporary folder's path.
    EXPECT_NE(std::string(e.what()).find(kChinese + kAstral + ".pdf"), std::string::npos) << e.what();
  }
  const fs::path bad = dir / path_from_utf8(kChinese + ".txt");
  // The write takes bytes as they are; this one is not valid UTF-8, so the failure comes when it
  // is read as text.
  atomic_text(bad, "\xFF");
  try {
    read_text(bad, json::Bom::Forbidden);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(kChinese + ".txt"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace rovuqx::files
