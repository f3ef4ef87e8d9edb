#include "code/weights_folders/weights_folders.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/errors.h"
#include "base/files.h"

namespace fs = std::filesystem;
using namespace rovuqx;
namespace wf = rovuqx::weights_folders;

namespace {

class WeightsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rovuqx-wf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    dir_ = files::resolve(dir_);
    ::setenv("ROVUQX_ROOT", (dir_ / "data").c_str(), 1);
    ::unsetenv("ROVUQX_MODEL_PATHS_FILE");
    def_ = dir_ / "default";
  }
  void TearDown() override {
    wf::testing::set_probe_hook({});
    ::unsetenv("ROVUQX_MODEL_PATHS_FILE");
    fs::remove_all(dir_);
  }

  std::string p(const char* name) const { return (dir_ / name).string(); }
  std::string file_text() const { return files::read_bytes(wf::state_file()); }

  fs::path dir_, def_;
};

TEST_F(WeightsFolders, SelectionsBuildTheRememberedList) {
  EXPECT_EQ(wf::state_file(), dir_ / "data" / "weights-folders.json");
  EXPECT_EQ(wf::state(), Json::object());

  Json a = wf::select(p("A"), def_);
  EXPECT_EQ(a.dump(), Json({{"path", p("A")}, {"roots", {p("A"), def_.string()}}}).dump());
  EXPECT_TRUE(fs::is_directory(dir_ / "A"));
  wf::select(p("B"), def_);
  Json again = wf::select(p("A"), def_);
  EXPECT_EQ(again["roots"], Json({p("A"), p("B"), def_.string()}));
  EXPECT_EQ(wf::state().dump(), Json({{"current", p("A")}, {"roots", {p("A"), p("B"), def_.string()}}}).dump());
  // The probe file is gone again.
  for (const auto& entry : fs::directory_iterator(dir_ / "A")) ADD_FAILURE() << entry.path();
}

TEST_F(WeightsFolders, SelectTrimsBlanksAndQuotesAndResolvesLinks) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "alias");
  Json chosen = wf::select("  \"" + p("alias") + "\" ", def_);
  EXPECT_EQ(chosen["path"], p("real"));
  EXPECT_EQ(wf::state()["current"], p("real"));
}

TEST_F(WeightsFolders, ApplyFillsModelRootAndRoots) {
  Json cfg = {{"model_root", def_.string()}, {"other", 1}};
  wf::apply(cfg);
  EXPECT_EQ(cfg.dump(), Json({{"model_root", def_.string()}, {"other", 1}, {"model_roots", {def_.string()}}}).dump());

  fs::create_directories(wf::state_file().parent_path());
  files::atomic_json(wf::state_file(), {{"current", p("B")}, {"roots", {p("B"), p("A"), def_.string()}}});
  Json second = {{"model_root", def_.string()}};
  EXPECT_EQ(&wf::apply(second), &second);
  EXPECT_EQ(second["model_root"], p("B"));
  EXPECT_EQ(second["model_roots"], Json({p("B"), p("A"), def_.string()}));

  files::atomic_json(wf::state_file(), {{"current", ""}, {"roots", {p("A")}}});
  Json third = {{"model_root", def_.string()}};
  wf::apply(third);
  EXPECT_EQ(third["model_root"], def_.string());
  EXPECT_EQ(third["model_roots"], Json({def_.string(), p("A")}));

  Json missing = Json::object();
  EXPECT_THROW(wf::apply(missing), ValueError);
}

TEST_F(WeightsFolders, UnwritableFolderIsRefusedAndNothingIsWritten) {
  wf::select(p("A"), def_);
  const std::string before = file_text();

  // /proc takes no new files, even from root.
  try {
    wf::select("/proc", def_);
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "模型文件夹不可写，请选择其他位置");
  }
  EXPECT_EQ(file_text(), before);

  // A probe that cannot be created, by fault injection.
  wf::testing::set_probe_hook([](const fs::path& probe) {
    EXPECT_EQ(probe.filename().string().rfind(".rovu-write-", 0), 0u);
    EXPECT_EQ(probe.filename().string().size(), 12u + 16u);
    throw fs::filesystem_error("injected", probe, std::make_error_code(std::errc::read_only_file_system));
  });
  EXPECT_THROW(wf::select(p("B"), def_), ValueError);
  wf::testing::set_probe_hook({});
  EXPECT_EQ(file_text(), before);

  // A folder that cannot be created (its parent is a file): the file-system error, nothing written.
  std::ofstream(dir_ / "plain") << "x";
  try {
    wf::select(p("plain") + "/models", def_);
    ADD_FAILURE() << "no refusal";
  } catch (const OSError& error) {
    EXPECT_NE(std::string(error.what()).find((dir_ / "plain" / "models").string()), std::string::npos);
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(WeightsFolders, BrokenStateFileFailsAndStaysAsItIs) {
  fs::create_directories(wf::state_file().parent_path());
  const std::string bom = "\xEF\xBB\xBF{\"current\": \"x\", \"roots\": []}";
  std::ofstream(wf::state_file(), std::ios::binary) << bom;
  EXPECT_THROW(wf::state(), ValueError);
  Json cfg = {{"model_root", def_.string()}};
  EXPECT_THROW(wf::apply(cfg), ValueError);
  EXPECT_THROW(wf::select(p("A"), def_), ValueError);
  EXPECT_EQ(file_text(), bom);
  // The lock was given back: a later choice goes through.
  std::ofstream(wf::state_file(), std::ios::binary | std::ios::trunc) << "[]";
  EXPECT_THROW(wf::state(), ValueError);
  fs::remove(wf::state_file());
  EXPECT_EQ(wf::select(p("A"), def_)["roots"], Json({p("A"), def_.string()}));
}

TEST_F(WeightsFolders, EnvironmentNamesTheFileAndMissingFoldersAreCreated) {
  const fs::path file = dir_ / "elsewhere" / "deeper" / "paths.json";
  ::setenv("ROVUQX_MODEL_PATHS_FILE", file.c_str(), 1);
  EXPECT_EQ(wf::state_file(), file);
  wf::select(p("A"), def_);
  EXPECT_EQ(files::read_json(file, json::Bom::Forbidden)["current"], p("A"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "weights-folders.json"));
}

TEST_F(WeightsFolders, ConcurrentSelectionsFromSeveralProcessesAreAllKept) {
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        for (int round = 0; round < 5; ++round) wf::select(p("F") + std::to_string(i) + "-" + std::to_string(round), def_);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json roots = wf::state()["roots"];
  EXPECT_EQ(roots.size(), kProcesses * 5u + 1u);
  for (int i = 0; i < kProcesses; ++i) {
    for (int round = 0; round < 5; ++round) {
      const std::string folder = p("F") + std::to_string(i) + "-" + std::to_string(round);
      EXPECT_NE(std::find(roots.begin(), roots.end(), Json(folder)), roots.end()) << folder;
    }
  }
  EXPECT_EQ(roots.back(), def_.string());
}

}  // namespace
