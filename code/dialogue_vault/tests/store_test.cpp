// The conversation files: names, revisions, limits, archives and two processes saving at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/dialogue_vault/dialogue_vault.h"

namespace rovuqx::dialogue_vault {
namespace {

using rovuqx::testing::expect_error;
using namespace std::chrono_literals;

// A wall clock the test sets by hand, also backwards.
class SetClock : public clock::Clock {
 public:
  // The steady time is derived from the hand-set wall time, so both move together, and setting the
  // wall clock back moves this one back as well.
  clock::SteadyTime now() override { return clock::SteadyTime{} + (wall_ - clock::WallTime{}); }
  clock::WallTime wall_now() override { return wall_; }
  // Returns at once and does not advance the time; only set() moves this clock.
  void sleep_for(clock::Duration) override {}
  void set(double seconds) {
    wall_ = clock::WallTime{} + std::chrono::duration_cast<clock::WallTime::duration>(std::chrono::duration<double>(seconds));
  }

 private:
  clock::WallTime wall_{};
};

class Vault : public ::testing::Test {
 protected:
  fs::path folder() const { return root_ / "conversations"; }
  Json user(const std::string& text) const { return {{"role", "user"}, {"content", text}}; }
  Json read(const fs::path& path) const { return files::read_json(path, json::Bom::Optional); }
  // A missing archive folder counts as no archives. Directory iteration has no guaranteed order,
  // so the tests compare sets of texts, not positions.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> out;
    if (fs::exists(folder() / "archive")) {
      for (const auto& entry : fs::directory_iterator(folder() / "archive")) out.push_back(entry.path());
    }
    return out;
  }
  // A new fixture object is built for each test, so each test starts with its own data root.
  rovuqx::testing::DataRoot root_;
};

TEST_F(Vault, NamesOneFilePerDocumentIdentityUnderTheConversationsFolder) {
  // The empty document still needs a file name, so the word "untitled" is hashed in place of its
  // empty identity.
  EXPECT_EQ(location(""), folder() / (hash::sha256_hex("untitled") + ".json"));
  EXPECT_TRUE(fs::is_directory(folder()));
  const fs::path paper = root_ / "papers" / "a.pdf";
#ifdef _WIN32
  const std::string identity = text::casefold(files::utf8(paper));
#else
  const std::string identity = paper.string();
#endif
  EXPECT_EQ(location(paper.string()), folder() / (hash::sha256_hex(identity) + ".json"));
  // A relative form and one with "." and ".." steps name the same document.
  const fs::path here = fs::current_path();
  // Relative documents resolve against the working directory, which belongs to the whole process.
  // It is put back right after a non-fatal check, so a mismatch cannot leave later tests in the
  // wrong folder.
  fs::current_path(root_.path());
  EXPECT_EQ(location("papers/./x/../a.pdf"), location(paper.string()));
  fs::current_path(here);
#ifdef _WIN32
  // Windows file names ignore case: one document whatever the case it is named in.
  EXPECT_EQ(location((root_ / "papers" / "A.pdf").string()), location(paper.string()));
#else
  // Linux file names keep their case: two such documents are two conversations.
  EXPECT_NE(location((root_ / "papers" / "A.pdf").string()), location(paper.string()));
#endif

  // The leading slash counts: 1 + 4095 characters is exactly the limit of 4096, and the next call
  // is one over. The wide path below also has 4096 characters but 12286 bytes in UTF-8, so a byte
  // count would refuse it.
  EXPECT_NO_THROW(location("/" + std::string(4095, 'x')));
  expect_error<ValueError>([] { location("/" + std::string(4096, 'x')); }, "文稿路径过长");
  std::string wide = "/";
  for (int i = 0; i < 4095; ++i) wide += "文";
  EXPECT_NO_THROW(location(wide));  // characters, not bytes, are counted

  // The variable takes effect on the very next call because the folder is looked up each time, and
  // both missing folder levels are created.
  rovuqx::testing::set_environment("ROVUQX_CHAT_DIR", rovuqx::files::utf8(root_ / "elsewhere" / "chats"));
  EXPECT_EQ(location("").parent_path(), root_ / "elsewhere" / "chats");
  EXPECT_TRUE(fs::is_directory(root_ / "elsewhere" / "chats"));
#ifndef _WIN32
  // Windows keeps no empty variable: setting one to "" removes it.
  rovuqx::testing::set_environment("ROVUQX_CHAT_DIR", "");
  EXPECT_EQ(location("").parent_path(), fs::path("."));
#endif
}

TEST_F(Vault, SavesLoadsAndRefusesAStaleRevision) {
  const std::string doc = (root_ / "paper.pdf").string();
  EXPECT_EQ(load(doc), (Json{{"document", doc}, {"messages", Json::array()}, {"updated", nullptr}}));
  // Without a file the current revision is null, so expecting 12.5 is a conflict. The refusal must
  // come before anything is written, which the next check confirms.
  expect_error<ValueError>([&] { save(doc, Json::array({user("问")}), Json(12.5)); }, std::string(CONFLICT_MESSAGE), 409);
  EXPECT_FALSE(fs::exists(location(doc)));

  // Json() is a null value, meaning "there must be no file yet"; leaving the argument out would
  // skip the check altogether. The system message is not stored, so the count is 1.
  const Json first = save(doc, Json::array({user("第一问"), {{"role", "system"}, {"content", "x"}}}), Json());
  EXPECT_EQ(first["saved"], true);
  EXPECT_EQ(first["messages"], 1);
  EXPECT_EQ(first["path"], location(doc).string());
  const Json stored = read(location(doc));
  EXPECT_EQ(stored, (Json{{"document", doc}, {"messages", Json::array({user("第一问")})}, {"updated", first["updated"]}}));
  const Json loaded = load(doc);
  EXPECT_EQ(loaded["updated"], first["updated"]);
  EXPECT_EQ(loaded["messages"], Json::array({user("第一问")}));

  const Json second = save(doc, Json::array({user("第二问")}), first["updated"]);
  expect_error<ValueError>([&] { save(doc, Json::array({user("第三问")}), first["updated"]); },
                           std::string(CONFLICT_MESSAGE), 409);
  EXPECT_EQ(read(location(doc))["messages"], Json::array({user("第二问")}));
  // Without an expected revision the save overwrites.
  EXPECT_EQ(save(doc, Json::array({{{"role", "tool"}}}))["messages"], 0);
  EXPECT_EQ(read(location(doc))["messages"], Json::array());
  EXPECT_NE(second["updated"], first["updated"]);
}

TEST_F(Vault, EveryNewRevisionDiffersFromTheOneItReplacesWhateverTheClockDoes) {
  SetClock wall;
  clock::Override use(wall);
  // The clock stands still for the first two saves. If the stamp were simply the time, both
  // revisions would be equal and the outdated save below would be accepted.
  wall.set(1700000000.0);
  const Json a = save("", Json::array({user("一")}), Json());
  const Json b = save("", Json::array({user("二")}), a["updated"]);  // same second
  EXPECT_GT(b["updated"].get<double>(), a["updated"].get<double>());
  expect_error<ValueError>([&] { save("", Json::array({user("旧")}), a["updated"]); }, std::string(CONFLICT_MESSAGE));
  // The clock now stands 100000000 seconds before the stored stamp, so the new revision has to be
  // derived from the previous one to come out later.
  wall.set(1600000000.0);  // set back
  const Json c = save("", Json::array({user("三")}), b["updated"]);
  EXPECT_GT(c["updated"].get<double>(), b["updated"].get<double>());
  expect_error<ValueError>([&] { save("", Json::array({user("旧")}), b["updated"]); }, std::string(CONFLICT_MESSAGE));
  EXPECT_TRUE(read(location(""))["updated"].is_number_float());
  // Once the clock is ahead of the stored stamp, its reading is used as it is. The half second is
  // exact in binary, so comparing for equality is sound.
  wall.set(1800000000.5);
  EXPECT_EQ(save("", Json::array(), c["updated"])["updated"], 1800000000.5);
}

TEST_F(Vault, RevisionsFallBackToArchivedThenTheModificationTime) {
  const fs::path path = location("");
  // The file starts with a byte order mark and has neither "archived" nor "updated", which leaves
  // the modification time as revision. The file is not touched between load and save, so that
  // value still matches when it is passed back.
  rovuqx::testing::write_file(path, "\xEF\xBB\xBF{\"document\": \"\", \"messages\": [{\"role\": \"user\", \"content\": \"q\"}]}");
  const Json loaded = load("");
  ASSERT_TRUE(loaded["updated"].is_number_float());
  EXPECT_EQ(loaded["updated"], revision(read(path), path));
  EXPECT_EQ(save("", Json::array({user("q2")}), loaded["updated"])["messages"], 1);

  // "archived" wins over "updated", so 17.25 is the revision for both load and the save check.
  // Load passes unknown keys on and does not add a missing document, while save writes a fresh
  // record and thereby loses "extra".
  rovuqx::testing::write_file(path, R"({"messages": [], "archived": 17.25, "updated": 3.0, "extra": [1]})");
  const Json carrying = load("");
  EXPECT_EQ(carrying["updated"], 17.25);
  EXPECT_EQ(carrying["extra"], Json::array({1}));
  EXPECT_FALSE(carrying.contains("document"));
  EXPECT_EQ(save("", Json::array(), Json(17.25))["saved"], true);
  EXPECT_FALSE(read(path).contains("extra"));
}

TEST_F(Vault, HoldsItsLimits) {
  Json many = Json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(user("m"));
  EXPECT_EQ(save("", many)["messages"], 5000);
  EXPECT_EQ(load("")["messages"].size(), 5000u);
  // With 5001 messages both save and archive refuse, each with its own sentence, and the file
  // keeps the 5000 written before.
  many.push_back(user("m"));
  expect_error<ValueError>([&] { save("", many); }, "对话记录过长，请建立新对话");
  expect_error<ValueError>([&] { save("", Json::object()); }, "对话记录过长，请建立新对话");
  expect_error<ValueError>([&] { archive("", many); }, "对话记录格式无效或过长");
  EXPECT_EQ(read(location(""))["messages"].size(), 5000u);

  const std::string longest(100000, 'x');
  EXPECT_EQ(save("", Json::array({user(longest)}))["messages"], 1);
  // One character before the 100000 makes the message too long for save. The archive call below
  // takes the same text, since the archived form has no length limit for a single message.
  expect_error<ValueError>([&] { save("", Json::array({user("好" + longest)})); }, "单条消息过长");
  EXPECT_EQ(read(location(""))["messages"][0]["content"], longest);
  EXPECT_EQ(archive("", Json::array({user("好" + longest)})), (Json{{"saved", true}}));

  // A stored list of more than 5000 messages cannot be loaded.
  Json stored = {{"document", ""}, {"messages", many}, {"updated", 1.0}};
  // Writing the file directly gets round the limit in save, the only way here to place 5001
  // messages on disk and reach the check in load.
  files::atomic_json(location(""), stored);
  expect_error<ValueError>([] { load(""); }, "对话记录格式无效或过长");
}

TEST_F(Vault, ABrokenActiveFileFailsReadsAndChecksButNotAnUncheckedSave) {
  rovuqx::testing::write_file(location(""), "{broken");
  EXPECT_THROW(load(""), ValueError);
  // Even an expected null requires the current revision, so the broken file has to be read and its
  // parse error comes through. The save without an expected revision succeeds and replaces the
  // file. Valid JSON that is not an object also fails to load.
  EXPECT_THROW(save("", Json::array(), Json()), ValueError);
  EXPECT_EQ(save("", Json::array({user("新")}))["messages"], 1);
  EXPECT_EQ(load("")["messages"], Json::array({user("新")}));
  rovuqx::testing::write_file(location(""), "[1]");
  EXPECT_THROW(load(""), ValueError);
}

TEST_F(Vault, ArchivesWithinOneSecondLandInDistinctFilesAndLeaveTheActiveOne) {
  SetClock wall;
  clock::Override use(wall);
  // With the clock frozen, the 20 archive names share key and time stamp and can differ only in
  // their six hex digits.
  wall.set(1700000000.0);
  const Json saved = save("", Json::array({user("活动")}));
  const std::string before = rovuqx::testing::read_file(location(""));
  for (int i = 0; i < 20; ++i) archive("", Json::array({user("归档 " + std::to_string(i)), {{"role", "x"}}}));
  const auto files = archives();
  ASSERT_EQ(files.size(), 20u);
  const std::string key = location("").stem().string();
  std::set<std::string> texts;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    EXPECT_EQ(name.substr(0, 65), key + "-");
    // The parts are the 64-digit key, a dash, 15 characters of date and time (8 + dash + 6), a
    // dash, 6 hex digits and ".json", 92 in all.
    EXPECT_EQ(name.size(), 64u + 1 + 15 + 1 + 6 + 5) << name;
    const Json record = read(file);
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(record["document"], "");
    EXPECT_EQ(record["archived"], 1700000000.0);
    ASSERT_EQ(record["messages"].size(), 1u);
    texts.insert(record["messages"][0]["content"]);
  }
  // A set drops repeats, so 20 distinct texts prove that no archive replaced another.
  EXPECT_EQ(texts.size(), 20u);
  EXPECT_EQ(rovuqx::testing::read_file(location("")), before);
}

TEST_F(Vault, AnArchiveNameAlreadyTakenIsDrawnAgainNotWrittenOver) {
  SetClock wall;
  clock::Override use(wall);
  wall.set(1700000000.0);
  // The first archive takes "aaaaaa". The second draws it twice more, finds it taken both times
  // and settles on "bbbbbb", so four draws are used. A fifth would make at() throw.
  std::vector<std::string> suffixes = {"aaaaaa", "aaaaaa", "aaaaaa", "bbbbbb"};
  std::size_t next = 0;
  testing::set_archive_suffixes([&] { return suffixes.at(next++); });
  archive("", Json::array({user("第一份")}));
  archive("", Json::array({user("第二份")}));
  // The installed function refers to local variables of this test, so it must be removed before
  // they go out of scope.
  testing::set_archive_suffixes(nullptr);
  EXPECT_EQ(next, 4u);
  const auto files = archives();
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> texts;
  for (const fs::path& file : files) {
    EXPECT_TRUE(file.stem().string().ends_with("aaaaaa") || file.stem().string().ends_with("bbbbbb")) << file;
    texts.insert(read(file)["messages"][0]["content"]);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"第一份", "第二份"}));
}

fs::path helper() { return rovuqx::testing::binary_dir() / "vault_save_once"; }

TEST_F(Vault, TwoProcessesSavingFromOneRevisionHaveOneWinnerAndLoseNothing) {
  const std::string doc = (root_ / "shared.pdf").string();
  const Json base = save(doc, Json::array({user("起点")}));
  const fs::path go = root_ / "go";
  std::vector<process::Process> children;
  for (int i = 0; i < 4; ++i) {
    process::SpawnOptions options;
    // Program, go file, document, revision as JSON and message text make the five arguments the
    // helper insists on. All four children get the same revision, and the shared root makes them
    // compete for one file and one lock file.
    options.argv = {helper().string(), go.string(), doc, json::dumps(base["updated"]), "进程 " + std::to_string(i)};
    options.env_changes["ROVUQX_ROOT"] = root_.path().string();
    options.stdout_mode = process::Stream::Pipe;
    children.push_back(process::spawn(options));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        // This reader takes no lock. A save must therefore appear as a complete replacement: a
        // missing, half-written or empty conversation at any moment counts as bad.
        if (read(location(doc))["messages"].size() != 1) ++bad;
      } catch (const std::exception&) {
        ++bad;
      }
    }
  });
  // The go file is created only after all the children are spawned. They poll for it every
  // millisecond, so their saves start close together.
  std::ofstream(go) << "go";
  int saved = 0, conflicts = 0;
  std::string winner_stamp;
  for (auto& child : children) {
    // The output is drained before waiting, so a child cannot block on a full pipe. A conflict
    // also exits with 0, so any other exit code is a real failure.
    std::string out = child.read_stdout_all();
    EXPECT_EQ(child.wait(30s), 0);
    std::erase(out, '\r');  // a Windows child's text-mode output
    if (out.rfind("saved ", 0) == 0) {
      ++saved;
      // "saved " takes 6 characters and the line break 1, so size - 7 leaves just the revision
      // text.
      winner_stamp = out.substr(6, out.size() - 7);
    }
    conflicts += out == "conflict\n";
  }
  // The reader has to be stopped and joined before its counter is checked, and before the thread
  // object is destroyed, since destroying a joinable thread ends the program.
  stop = true;
  reader.join();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(conflicts, 3);
  EXPECT_EQ(bad, 0);
  const Json now = load(doc);
  // The stored revision must be the one the winner printed, which shows that no refused process
  // wrote after it.
  EXPECT_EQ(json::dumps(now["updated"]), winner_stamp);
  EXPECT_EQ(now["messages"][0]["content"].get<std::string>().rfind("进程 ", 0), 0u);
}

}  // namespace
}  // namespace rovuqx::dialogue_vault
