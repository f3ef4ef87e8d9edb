#include "base/testing/testing.h"
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/errors.h"

namespace rovuqx::files {
namespace {

using rovuqx::testing::TempDir;

void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int leftover_temp_files(const fs::path& folder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") ++n;
  }
  return n;
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class ScopedFault {
 public:
  explicit ScopedFault(std::string step) {
    testing::set_fault_hook([step](std::string_view at, const fs::path&) {
      if (at == step) throw std::runtime_error("injected " + step + " failure");
    });
  }
  ~ScopedFault() { testing::set_fault_hook({}); }
};

TEST(AtomicFile, ReplacesTheWholeContent) {
  TempDir dir;
  fs::path file = dir.path() / "notes.md";
  atomic_text(file, "a much longer first version\n");
  atomic_text(file, "短\n");
  EXPECT_EQ(read_bytes(file), "短\n");
  EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(AtomicFile, WritesIndentedJsonWithNonAsciiKeptAndNoByteOrderMark) {
  TempDir dir;
  fs::path file = dir.path() / "state.json";
  Json data = Json::object();
  data["b"] = "中文";
  data["a"] = Json::array({1, 2});
  data["c"] = Json::object();
  atomic_json(file, data);
  EXPECT_EQ(read_bytes(file), "{\n  \"b\": \"中文\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}\n");
  EXPECT_EQ(read_json(file, json::Bom::Forbidden), data);
}

TEST(AtomicFile, GivesANewFileTheUsualPermissions) {
  TempDir dir;
  ScopedUmask mask(022);
  atomic_text(dir.path() / "a.txt", "x");
  EXPECT_EQ(mode_of(dir.path() / "a.txt"), 0644u);
  ::umask(077);
  atomic_text(dir.path() / "b.txt", "x");
  EXPECT_EQ(mode_of(dir.path() / "b.txt"), 0600u);
}

TEST(AtomicFile, KeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  ScopedUmask mask(022);
  for (mode_t mode : {0600u, 0640u, 0664u}) {
    fs::path file = dir.path() / ("f" + std::to_string(mode));
    write_raw(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    atomic_text(file, "new");
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(read_bytes(file), "new");
  }
}

TEST(AtomicFile, KeepsOldContentAndLeavesNoTempFileWhenAStepFails) {
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    atomic_text(file, "old content");
    {
      ScopedFault fault(step);
      try {
        atomic_text(file, "new content");
        ADD_FAILURE() << "no error";
      } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), "无法写入文件：" + file.string() + "（injected " + step + " failure）");
      }
    }
    EXPECT_EQ(read_bytes(file), "old content");
    EXPECT_EQ(leftover_temp_files(dir.path()), 0);
  }
}

TEST(AtomicFile, FailsWithTheTargetNamedWhenTheFolderIsMissingOrTheTargetIsAFolder) {
  TempDir dir;
  fs::path missing = dir.path() / "no-such-folder" / "x.json";
  try {
    atomic_json(missing, Json::object());
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "无法写入文件：" + missing.string() + "（No such file or directory）");
  }
  fs::create_directory(dir.path() / "folder");
  EXPECT_THROW(atomic_text(dir.path() / "folder", "x"), OSError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_EQ(leftover_temp_files(dir.path()), 0);
}

TEST(AtomicFile, AConcurrentReaderSeesOnlyWholeVersions) {
  TempDir dir;
  fs::path file = dir.path() / "status.json";
  const std::string a(200000, 'a');
  const std::string b(70000, 'b');
  atomic_text(file, a);
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, bad = 0;
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_bytes(file);
      if (seen != a && seen != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 100; ++i) atomic_text(file, i % 2 ? a : b);
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

TEST(Files, ReadingAMissingFileNamesIt) {
  TempDir dir;
  fs::path missing = dir.path() / "gone.txt";
  try {
    read_bytes(missing);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "文件不存在：" + missing.string());
  }
  EXPECT_THROW(read_text(missing, json::Bom::Optional), FileNotFoundError);
  EXPECT_THROW(read_json(missing, json::Bom::Optional), FileNotFoundError);
}

TEST(Files, ReadingAFolderIsAnOSErrorButNotFileNotFound) {
  TempDir dir;
  try {
    read_bytes(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError&) {
    ADD_FAILURE() << "reported as missing";
  } catch (const OSError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("无法读取文件：" + dir.path().string()));
  }
}

TEST(Files, ReadTextDropsAByteOrderMarkOnlyWhenOptional) {
  TempDir dir;
  fs::path file = dir.path() / "t.txt";
  write_raw(file, "\xEF\xBB\xBF中文");
  EXPECT_EQ(read_text(file, json::Bom::Optional), "中文");
  EXPECT_EQ(read_text(file, json::Bom::Forbidden), "\xEF\xBB\xBF中文");
  write_raw(file, "中文");
  EXPECT_EQ(read_text(file, json::Bom::Optional), "中文");
}

TEST(Files, ReadTextRefusesInvalidUtf8) {
  TempDir dir;
  fs::path file = dir.path() / "bad.txt";
  for (std::string bytes : {"abc\xff", "\xEF\xBB\xBF\xC3", "\xED\xA0\x80"}) {
    write_raw(file, bytes);
    EXPECT_THROW(read_text(file, json::Bom::Optional), ValueError);
  }
}

TEST(Files, ReadJsonFollowsTheByteOrderMarkRule) {
  TempDir dir;
  fs::path file = dir.path() / "j.json";
  write_raw(file, "\xEF\xBB\xBF{\"k\": [1, \"二\"]}");
  EXPECT_EQ(read_json(file, json::Bom::Optional), Json::parse("{\"k\": [1, \"二\"]}"));
  EXPECT_THROW(read_json(file, json::Bom::Forbidden), ValueError);
  write_raw(file, "{\"k\": ");
  EXPECT_THROW(read_json(file, json::Bom::Optional), ValueError);
}

// The tree and the expected results come from pathlib.Path.resolve (tools/make_resolve_golden.py).
TEST(Files, ResolveMatchesPythonsPathResolve) {
  TempDir dir;
  const std::string root = dir.path().string();
  auto sub = [&](std::string s) {
    for (std::size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root);
    return s;
  };
  Json golden = read_json(fs::path(ROVUQX_SOURCE_DIR) / "base/tests/files_resolve_golden.json",
                          json::Bom::Forbidden);
  for (const auto& item : golden["tree"]) {
    if (item.contains("dir")) {
      fs::create_directories(dir.path() / item["dir"].get<std::string>());
    } else if (item.contains("file")) {
      write_raw(dir.path() / item["file"].get<std::string>(), "x");
    } else {
      fs::create_symlink(sub(item["to"].get<std::string>()), dir.path() / item["link"].get<std::string>());
    }
  }
  const fs::path old_cwd = fs::current_path();
  for (const auto& c : golden["cases"]) {
    std::string path = sub(c["path"].get<std::string>());
    SCOPED_TRACE(path);
    fs::current_path(c["cwd"].is_null() ? dir.path() : fs::path(sub(c["cwd"].get<std::string>())));
    EXPECT_EQ(resolve(path).string(), sub(c["resolved"].get<std::string>()));
  }
  fs::current_path(old_cwd);
}

TEST(Files, ResolveStopsAtASymlinkLoopWithoutThrowing) {
  TempDir dir;
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  EXPECT_EQ(resolve(dir.path() / "a" / "x"), dir.path() / "a" / "x");
}

TEST(Files, IsWithinComparesResolvedComponents) {
  TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "base" / "inner");
  fs::create_directories(d / "outside");
  fs::create_directories(d / "basement");
  fs::create_symlink(d / "outside", d / "base" / "escape");
  fs::create_symlink(d / "base" / "inner", d / "outside" / "back");
  struct Case {
    fs::path path;
    bool within;
  } cases[] = {
      {d / "base", true},
      {d / "base" / "inner" / "new.txt", true},
      {d / "base" / "missing" / ".." / "inner", true},
      {d / "outside" / "back" / "x", true},
      {d / "basement", false},
      {d / "base" / ".." / "outside", false},
      {d / "base" / "escape" / "x", false},
      {d, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_within(c.path, d / "base"), c.within);
  }
}

}  // namespace
}  // namespace rovuqx::files
