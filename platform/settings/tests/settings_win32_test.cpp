// The installation folder and the data root on Windows, and a data root whose name the ANSI code
// page cannot spell (Chinese and characters beyond the Basic Multilingual Plane).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/settings/settings.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using rovuqx::testing::set_environment;

namespace {

// "数据 𝄞 根" and "安装 𠀀": astral characters need surrogate pairs in the wide names.
const std::string kDataName = "数据 \xF0\x9D\x84\x9E 根";
const std::string kInstallName = "安装 \xF0\xA0\x80\x80";

class SettingsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_root_ = process::environment("ROVUQX_ROOT");
    saved_project_ = process::environment("ROVUQX_PROJECT_ROOT");
    set_environment("ROVUQX_PROJECT_ROOT", std::nullopt);
  }
  void TearDown() override {
    set_environment("ROVUQX_ROOT", saved_root_);
    set_environment("ROVUQX_PROJECT_ROOT", saved_project_);
  }
  rovuqx::testing::TempDir temp_{false};

 private:
  std::optional<std::string> saved_root_, saved_project_;
};

TEST_F(SettingsWin32Test, DataRootIsRovuQXInTheUsersLocalApplicationData) {
  const std::optional<fs::path> local = files::local_app_data();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_absolute()) << files::utf8(*local);
  // The folder the system gives every process as %LOCALAPPDATA%.
  const std::optional<std::string> named = process::environment("LOCALAPPDATA");
  ASSERT_TRUE(named);
  EXPECT_EQ(fs::path(*local).lexically_normal(), files::path_from_utf8(*named).lexically_normal());
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    set_environment("ROVUQX_ROOT", unset);
    EXPECT_EQ(settings::root(), *local / "RovuQX");
  }
}

TEST_F(SettingsWin32Test, ADataRootNamedBeyondTheCodePageReadsAndWritesItsFiles) {
  const fs::path root = temp_.path() / files::path_from_utf8(kDataName);
  fs::create_directories(root);
  set_environment("ROVUQX_ROOT", files::utf8(root));
  ASSERT_EQ(settings::root(), root);
  EXPECT_EQ(files::utf8(settings::root()), files::utf8(temp_.path()) + "\\" + kDataName);

  // The installation's model folders as text, and the user's own settings over them.
  const fs::path install = temp_.path() / files::path_from_utf8(kInstallName);
  set_environment("ROVUQX_PROJECT_ROOT", files::utf8(install));
  EXPECT_EQ(settings::config()["model_root"], files::utf8(install) + "\\models");
  const std::string models = files::utf8(root) + "\\模型 \xF0\x9F\x98\x80";
  settings::atomic_json(root / "settings.json", Json{{"model_root", models}});
  EXPECT_TRUE(fs::is_regular_file(root.wstring() + L"\\settings.json"));
  EXPECT_EQ(settings::config()["model_root"], models);

  const fs::path record = root / files::path_from_utf8("记录 \xF0\x9D\x84\x9E.json");
  settings::atomic_json(record, Json{{"名称", kDataName}});
  EXPECT_EQ(files::read_json(record, json::Bom::Forbidden), (Json{{"名称", kDataName}}));
  EXPECT_EQ(files::utf8(record.filename()), "记录 \xF0\x9D\x84\x9E.json");
}

// The installed worker is <root>\runtime\rovuqx-worker.exe; a build tree's is <root>\bin\.
TEST_F(SettingsWin32Test, ProjectRootIsTheFolderAboveTheWorkersFolder) {
  const fs::path probe = rovuqx::testing::binary_dir() / "settings_probe.exe";
  ASSERT_TRUE(fs::is_regular_file(probe));
  const fs::path install = temp_.path() / files::path_from_utf8(kInstallName);
  // Handed down in the environment, as the desktop program's worker gets it.
  const fs::path root = temp_.path() / files::path_from_utf8(kDataName);
  struct Case {
    const char* folder;
    fs::path root;
  };
  for (const Case& c : {Case{"runtime", install}, Case{"bin", install}, Case{"tools", install / "tools"}}) {
    const fs::path copy = install / c.folder / "rovuqx-worker.exe";
    fs::create_directories(copy.parent_path());
    fs::copy_file(probe, copy, fs::copy_options::overwrite_existing);
    const process::RunResult run =
        process::run({.argv = {files::utf8(copy)}, .env_changes = {{"ROVUQX_ROOT", files::utf8(root)}}}, "",
                     clock::current().now() + std::chrono::seconds(60));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, files::utf8(c.root) + "\r\n" + files::utf8(root) + "\r\n") << c.folder;
  }
}

}  // namespace
