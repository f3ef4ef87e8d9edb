/*
 * Exercises the remembered model folders on real directories: choices go in through select(), and
 * the tests look at the returned record, at state() and at the raw bytes of the state file. The
 * fixture points ROVUQX_ROOT at a data folder inside a temporary tree, so state_file() lands there
 * unless a test names another file. The probe hook and the environment belong to the whole
 * process, so a test that changes them has to put them back. Refusals are checked for what they
 * leave on disk as well as for the error.
 */
#include "code/weights_folders/weights_folders.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>

#include "base/errors.h"
#include "base/files.h"

namespace fs = std::filesystem;
using namespace rovuqx;
namespace wf = rovuqx::weights_folders;

namespace {

class WeightsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test program apart, and the test name keeps tests of
    // one run apart. A tree left by a crashed run with the same id is removed first.
    dir_ = fs::temp_directory_path() /
           ("rovuqx-wf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    // select() returns resolved paths and the tests compare them as text, so a temporary directory
    // reached through a link has to be resolved here as well. The folders must exist by then for
    // their links to be followed.
    dir_ = files::resolve(dir_);
    ::setenv("ROVUQX_ROOT", (dir_ / "data").c_str(), 1);
    ::unsetenv("ROVUQX_MODEL_PATHS_FILE");
    // Only named, not created: select() records the default folder as text and makes just the
    // chosen one.
    def_ = dir_ / "default";
  }
  void TearDown() override {
    // A test that ends early on a failed assertion may leave its hook set, which would then act on
    // the next test's probes.
    wf::testing::set_probe_hook({});
    ::unsetenv("ROVUQX_MODEL_PATHS_FILE");
    fs::remove_all(dir_);
  }

  std::string p(const char* name) const { return (dir_ / name).string(); }
  // Raw bytes, so that a rewrite giving equal JSON in another layout would show up too.
  std::string file_text() const { return files::read_bytes(wf::state_file()); }

  fs::path dir_, def_;
};

TEST_F(WeightsFolders, SelectionsBuildTheRememberedList) {
  EXPECT_EQ(wf::state_file(), dir_ / "data" / "weights-folders.json");
  EXPECT_EQ(wf::state(), Json::object());

  // With no record yet, the default stands in for the previous current folder, and adding it a
  // second time changes nothing: the list is A, default.
  Json a = wf::select(p("A"), def_);
  EXPECT_EQ(a.dump(), Json({{"path", p("A")}, {"roots", {p("A"), def_.string()}}}).dump());
  EXPECT_TRUE(fs::is_directory(dir_ / "A"));
  wf::select(p("B"), def_);
  // The record now holds B, A, default with B current. Choosing A puts it in front, B follows, and
  // the later A and default are skipped as already present, giving A, B, default.
  Json again = wf::select(p("A"), def_);
  EXPECT_EQ(again["roots"], Json({p("A"), p("B"), def_.string()}));
  EXPECT_EQ(wf::state().dump(), Json({{"current", p("A")}, {"roots", {p("A"), p("B"), def_.string()}}}).dump());
  // The probe file is gone again.
  for (const auto& entry : fs::directory_iterator(dir_ / "A")) ADD_FAILURE() << entry.path();
}

TEST_F(WeightsFolders, SelectTrimsBlanksAndQuotesAndResolvesLinks) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "alias");
  // Blanks come off first, then the quotes they enclosed, and only then is the link followed; in
  // another order the quote marks would end up in the path.
  Json chosen = wf::select("  \"" + p("alias") + "\" ", def_);
  EXPECT_EQ(chosen["path"], p("real"));
  EXPECT_EQ(wf::state()["current"], p("real"));
}

TEST_F(WeightsFolders, ApplyFillsModelRootAndRoots) {
  Json cfg = {{"model_root", def_.string()}, {"other", 1}};
  // No state file exists here, so "model_root" keeps its value and is also the single entry of
  // "model_roots".
  wf::apply(cfg);
  EXPECT_EQ(cfg.dump(), Json({{"model_root", def_.string()}, {"other", 1}, {"model_roots", {def_.string()}}}).dump());

  fs::create_directories(wf::state_file().parent_path());
  files::atomic_json(wf::state_file(), {{"current", p("B")}, {"roots", {p("B"), p("A"), def_.string()}}});
  Json second = {{"model_root", def_.string()}};
  // The record is changed in place and handed back by reference, so both addresses must be equal.
  EXPECT_EQ(&wf::apply(second), &second);
  EXPECT_EQ(second["model_root"], p("B"));
  EXPECT_EQ(second["model_roots"], Json({p("B"), p("A"), def_.string()}));

  // An empty "current" counts as no choice: the default stays "model_root" and leads the list, and
  // the remembered A follows it.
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
    // The folder exists, so making it succeeds and the refusal comes from the probe file.
    wf::select("/proc", def_);
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "模型文件夹不可写，请选择其他位置");
  }
  EXPECT_EQ(file_text(), before);

  // A probe that cannot be created, by fault injection.
  wf::testing::set_probe_hook([](const fs::path& probe) {
    EXPECT_EQ(probe.filename().string().rfind(".rovu-write-", 0), 0u);
    // The prefix has 12 characters and the 8 random bytes give 16 hex digits.
    EXPECT_EQ(probe.filename().string().size(), 12u + 16u);
    throw fs::filesystem_error("injected", probe, std::make_error_code(std::errc::read_only_file_system));
  });
  // The hook runs after the folder has been made, so B exists by now; what must not change is the
  // state file.
  EXPECT_THROW(wf::select(p("B"), def_), ValueError);
  wf::testing::set_probe_hook({});
  EXPECT_EQ(file_text(), before);

  // A folder that cannot be created (its parent is a file): the file-system error, nothing written.
  std::ofstream(dir_ / "plain") << "x";
  try {
    // Making the folder fails before any probe is tried, which is why this is an OSError and not
    // the "not writable" ValueError.
    wf::select(p("plain") + "/models", def_);
    ADD_FAILURE() << "no refusal";
  } catch (const OSError& error) {
    EXPECT_NE(std::string(error.what()).find((dir_ / "plain" / "models").string()), std::string::npos);
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(WeightsFolders, BrokenStateFileFailsAndStaysAsItIs) {
  fs::create_directories(wf::state_file().parent_path());
  // The JSON behind the mark is valid, so the three bytes in front are the one reason for the
  // refusal.
  const std::string bom = "\xEF\xBB\xBF{\"current\": \"x\", \"roots\": []}";
  std::ofstream(wf::state_file(), std::ios::binary) << bom;
  EXPECT_THROW(wf::state(), ValueError);
  Json cfg = {{"model_root", def_.string()}};
  EXPECT_THROW(wf::apply(cfg), ValueError);
  // This one throws while select() holds the lock, since the previous record is read under it.
  EXPECT_THROW(wf::select(p("A"), def_), ValueError);
  EXPECT_EQ(file_text(), bom);
  // The lock was given back: a later choice goes through.
  std::ofstream(wf::state_file(), std::ios::binary | std::ios::trunc) << "[]";
  // An array parses as JSON but is no object, and that counts as damage too.
  EXPECT_THROW(wf::state(), ValueError);
  fs::remove(wf::state_file());
  EXPECT_EQ(wf::select(p("A"), def_)["roots"], Json({p("A"), def_.string()}));
}

TEST_F(WeightsFolders, ChoicesThatNameNoFolderAreRefused) {
  // Two quote marks alone would otherwise choose the process's working folder.
  for (const std::string& path : {std::string(""), std::string("   "), std::string("\"\""), std::string(" \" \" "),
                                  std::string("\"\"\"")}) {
    // Blanks between quotes need the second trim: after the outer blanks and the quotes are gone
    // one blank is left, and it still names no folder.
    try {
      wf::select(path, def_);
      ADD_FAILURE() << "not refused: [" << path << "]";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "请选择模型文件夹");
      EXPECT_EQ(error.http_status(), 400);
    }
  }
  // The refusal comes before the state file or its lock is touched.
  EXPECT_FALSE(fs::exists(wf::state_file()));
}

TEST_F(WeightsFolders, DamagedStateFileNamesItselfAndResetSetsItAside) {
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"current\": \"x\", \"roots\": []}",  // a byte-order mark
      "{\"current\": \"/models\", \"ro",                       // cut short
      "{\"current\": \"\xFF\"}",                                // not UTF-8
      "[]",                                                       // not an object
  };
  fs::create_directories(wf::state_file().parent_path());
  // The text ends with the opening bracket because the cause that follows differs from case to
  // case.
  const std::string prefix = "模型文件夹设置文件已损坏，请恢复默认模型文件夹：" + wf::state_file().string() + "（";
  for (const std::string& bytes : cases) {
    std::ofstream(wf::state_file(), std::ios::binary | std::ios::trunc) << bytes;
    Json cfg = {{"model_root", def_.string()}};
    // All four calls reach state(), so each must report the same damage, whichever page asks
    // first.
    for (const std::function<void()>& call : std::initializer_list<std::function<void()>>{
             [] { wf::state(); }, [&] { wf::apply(cfg); }, [&] { wf::select(p("A"), def_); }, [] { wf::live_config(); }}) {
      try {
        call();
        ADD_FAILURE() << "not refused: " << bytes;
      } catch (const wf::DamagedStateError& error) {
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
      }
    }
    // None of the four refused calls may repair or replace the damaged bytes; that is left to
    // reset().
    EXPECT_EQ(file_text(), bytes);

    const auto kept = wf::reset();
    ASSERT_TRUE(kept.has_value()) << bytes;
    EXPECT_EQ(kept->parent_path(), wf::state_file().parent_path());
    EXPECT_EQ(kept->filename().string().rfind("weights-folders.json.bad-", 0), 0u) << *kept;
    // The copy must hold the damaged bytes unchanged, so that a user can still recover folder
    // names from it by hand.
    EXPECT_EQ(files::read_bytes(*kept), bytes);
    EXPECT_FALSE(fs::exists(wf::state_file()));
    // With the file gone the default folder is the single one left.
    EXPECT_EQ(wf::live_config()["model_roots"].size(), 1u);
    // Removed so that the search for ".bad-" names at the end finds only copies made by the later
    // reset() calls, of which there should be none.
    fs::remove(*kept);
  }

  // A usable file, or none, is left as it is.
  EXPECT_FALSE(wf::reset().has_value());
  wf::select(p("A"), def_);
  const std::string good = file_text();
  EXPECT_FALSE(wf::reset().has_value());
  EXPECT_EQ(file_text(), good);
  for (const auto& entry : fs::directory_iterator(wf::state_file().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
  }
}

// The model folders that every page shows come from one rule: the settings' default folder,
// then weights-folders.json; a "model_roots" in settings.json does not count.
TEST_F(WeightsFolders, LiveConfigFillsTheFoldersFromTheStateFile) {
  ::setenv("ROVUQX_PROJECT_ROOT", p("install").c_str(), 1);
  // ROVUQX_PROJECT_ROOT moves the installation into the temporary tree, and its models folder is
  // the default when the settings name none.
  const std::string install = p("install") + "/models";
  // In the case with B chosen and B, A remembered, the settings' folder is still appended, so the
  // list is B, A, default.
  const struct {
    const char* what;
    Json settings;  // null: no settings.json
    Json state;     // null: no weights-folders.json
    Json root;
    Json roots;
  } cases[] = {
      {"no files", nullptr, nullptr, install, {install}},
      {"settings name a folder", {{"model_root", def_.string()}}, nullptr, def_.string(), {def_.string()}},
      {"an empty folder is the installation's", {{"model_root", ""}}, nullptr, install, {install}},
      {"a folder that is no text", {{"model_root", 5}}, nullptr, install, {install}},
      {"settings' own model_roots",
       {{"model_root", def_.string()}, {"model_roots", {p("X")}}}, nullptr, def_.string(), {def_.string()}},
      {"a chosen folder",
       {{"model_root", def_.string()}}, {{"current", p("B")}, {"roots", {p("B"), p("A")}}}, p("B"), {p("B"), p("A"), def_.string()}},
      {"a chosen folder and settings' own model_roots",
       {{"model_root", def_.string()}, {"model_roots", Json::array()}}, {{"current", p("B")}, {"roots", {p("B")}}}, p("B"),
       {p("B"), def_.string()}},
  };
  for (const auto& c : cases) {
    // Both files go before each case, since a null entry means the file is absent and a leftover
    // from the case before would be read instead.
    fs::remove(dir_ / "data" / "settings.json");
    fs::remove(wf::state_file());
    if (!c.settings.is_null()) files::atomic_json(dir_ / "data" / "settings.json", c.settings);
    if (!c.state.is_null()) files::atomic_json(wf::state_file(), c.state);
    const Json cfg = wf::live_config();
    EXPECT_EQ(cfg["model_root"], c.root) << c.what;
    EXPECT_EQ(cfg["model_roots"], c.roots) << c.what;
    std::vector<fs::path> expected;
    for (const auto& root : c.roots) expected.emplace_back(root.get<std::string>());
    // roots() must give the same folders in the same order as the "model_roots" that live_config()
    // filled in.
    EXPECT_EQ(wf::roots(cfg), expected) << c.what;
  }
  ::unsetenv("ROVUQX_PROJECT_ROOT");
}

TEST_F(WeightsFolders, RootsOfAGivenConfiguration) {
  const struct {
    Json cfg;
    std::vector<fs::path> expected;
  } cases[] = {
      {{{"model_root", "/d"}}, {"/d"}},
      {{{"model_root", "/d"}, {"model_roots", {"/a", 7, "/b"}}}, {"/a", "/b"}},
      {{{"model_root", "/d"}, {"model_roots", Json::array()}}, {}},
      {{{"model_root", "/d"}, {"model_roots", "/one"}}, {"/one"}},
      {{{"model_root", nullptr}}, {}},
  };
  // Entries that are no text, such as 7, are passed over. An empty "model_roots" yields no folders
  // and does not fall back to "model_root"; a null "model_root" is present, so it yields none
  // rather than an error.
  for (const auto& c : cases) EXPECT_EQ(wf::roots(c.cfg), c.expected) << c.cfg;
  try {
    // "model_root" is required even when "model_roots" alone would answer the question.
    wf::roots(Json{{"model_roots", {"/a"}}});
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "配置缺少默认模型文件夹（model_root）");
  }
}

TEST_F(WeightsFolders, EnvironmentNamesTheFileAndMissingFoldersAreCreated) {
  const fs::path file = dir_ / "elsewhere" / "deeper" / "paths.json";
  ::setenv("ROVUQX_MODEL_PATHS_FILE", file.c_str(), 1);
  EXPECT_EQ(wf::state_file(), file);
  // Neither parent folder of the named file exists yet; select() has to make them before it can
  // lock and write.
  wf::select(p("A"), def_);
  EXPECT_EQ(files::read_json(file, json::Bom::Forbidden)["current"], p("A"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "weights-folders.json"));
}

TEST_F(WeightsFolders, ConcurrentSelectionsFromSeveralProcessesAreAllKept) {
  // 8 processes with 5 choices each give 40 different folders, and the default makes 41 entries.
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, because returning would run TearDown() in it and delete the
    // tree the other processes are still using.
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
  // If two processes read the same previous record, the later write would drop the folder of the
  // earlier one, and the count would fall short.
  const Json roots = wf::state()["roots"];
  EXPECT_EQ(roots.size(), kProcesses * 5u + 1u);
  for (int i = 0; i < kProcesses; ++i) {
    for (int round = 0; round < 5; ++round) {
      const std::string folder = p("F") + std::to_string(i) + "-" + std::to_string(round);
      EXPECT_NE(std::find(roots.begin(), roots.end(), Json(folder)), roots.end()) << folder;
    }
  }
  // New choices go in front and known ones keep their order, so the default recorded by the first
  // choice stays last.
  EXPECT_EQ(roots.back(), def_.string());
}

}  // namespace
