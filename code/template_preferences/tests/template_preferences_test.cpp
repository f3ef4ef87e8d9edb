/*
 * Drives the template settings from outside: a request goes in through save_settings or an
 * override through snapshot, and the result is checked in the page record, the bytes on disk or
 * the rendered prompt. The fixture points the data root at an empty temporary folder for each
 * test, so a first save has no file behind it and must quote the revision of the defaults. Later
 * saves must pass on the revision that the previous one returned. The last test leaves the process
 * and races several helper programs against a reading thread.
 */
#include "code/template_preferences/template_preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "base/text.h"

namespace fs = std::filesystem;
using namespace rovuqx;
namespace tp = rovuqx::template_preferences;
using rovuqx::testing::expect_error;
using Refusal = tp::TemplatePreferencesError;

namespace {

// Revision of the unedited defaults, kept as a literal so that a changed built-in text or a
// changed serialisation shows up as a failure instead of moving along with the code.
const char* const kDefaultRevision = "5a0ff713e79647df18dcdeefee31b3be8af7366ff73cee9ec9ebbdb7bd39d79a";

// The environment variables set here belong to the whole process, so tests of this fixture must
// not run on parallel threads. Separate processes are fine.
class TemplatePreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("rovuqx-tp-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run skips TearDown, and its process id can come round again; leftovers would then
    // pose as stored settings.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("ROVUQX_ROOT", root_.c_str(), 1);
    ::unsetenv("ROVUQX_PROMPT_TEMPLATES_FILE");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The default location, which holds only while ROVUQX_PROMPT_TEMPLATES_FILE is unset.
  fs::path file() const { return root_ / ".private" / "prompt-templates.json"; }
  // Plants raw bytes past the lock and the validation, which is how tests get files that
  // save_settings would refuse to produce. The temporary stream closes at the end of its
  // statement, so the next call reads the full content.
  void write_file(const std::string& bytes) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string file_bytes() const { return files::read_bytes(file()); }

  fs::path root_;
};

TEST_F(TemplatePreferences, DefaultsCarryTheirKnownRevisionAndFingerprints) {
  Json page = tp::get_settings();
  EXPECT_EQ(page["revision"], kDefaultRevision);
  EXPECT_EQ(page["templates"], tp::DEFAULTS());
  // This length is in code points, while size() on the next line counts UTF-8 bytes; the two
  // numbers are not comparable.
  EXPECT_EQ(text::length(tp::DEFAULTS()["translation"].get<std::string>()), 315u);
  EXPECT_EQ(tp::DEFAULTS()["translation_repair"].get<std::string>().size(), 612u);
  EXPECT_EQ(tp::stage_fingerprint("translation"),
            "97c62966a1e1a5c4100441e6e641b546c495e707db606256544b3c41359644dc");
  EXPECT_EQ(tp::stage_fingerprint("translation_repair"),
            "39aea69182083337804597d662cf5c805b1dd01eb0d8312839de39fac848ef79");
  // Keys are gathered in iteration order, so the comparison pins their sequence as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& item : page.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "revision", "templates", "defaults", "stages", "variables",
                                            "limits", "scope", "applies_to"}));
  EXPECT_EQ(page["stages"][1], (Json{{"id", "translation_repair"}, {"title", "自动重译与修复"}}));
  EXPECT_EQ(page["variables"].size(), 8u);
  // Reading falls back to the defaults without creating the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TemplatePreferences, SaveWritesBothStagesAndKeepsTheOtherText) {
  // Just one stage is sent; the text of the other has to come from the stored set, here the
  // defaults.
  Json page = tp::save_settings({{"revision", kDefaultRevision}, {"templates", {{"translation_repair", "修复 {{section}}"}}}});
  // Forbidding a byte order mark here also checks that the save did not write one.
  Json stored = files::read_json(file(), json::Bom::Forbidden);
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["revision"], page["revision"]);
  EXPECT_EQ(stored["templates"]["translation"], tp::DEFAULTS()["translation"]);
  EXPECT_EQ(stored["templates"]["translation_repair"], "修复 {{section}}");
  EXPECT_NE(page["revision"], kDefaultRevision);
  // Only the edited stage's fingerprint moves.
  EXPECT_EQ(tp::stage_fingerprint("translation"),
            "97c62966a1e1a5c4100441e6e641b546c495e707db606256544b3c41359644dc");
  // A fingerprint is the plain SHA-256 of the template text, before variables are filled in, so it
  // does not depend on the other stage.
  EXPECT_EQ(tp::stage_fingerprint("translation_repair"), hash::sha256_hex("修复 {{section}}"));

  // Saving nothing keeps the revision; a reset restores the defaults and ignores "templates".
  Json same = tp::save_settings({{"revision", page["revision"]}});
  // The token depends on the texts alone, not on the time or number of saves.
  EXPECT_EQ(same["revision"], page["revision"]);
  Json reset = tp::save_settings({{"revision", page["revision"]}, {"reset", true}, {"templates", {{"translation", "x"}}}});
  EXPECT_EQ(reset["revision"], kDefaultRevision);
  // A reset stores the defaults as a file; it does not delete the file.
  EXPECT_TRUE(fs::exists(file()));
}

// The private folder's file is the user's alone, whatever the umask, whether the save writes it
// first, replaces a wider older copy or resets a damaged one.
TEST_F(TemplatePreferences, TheStoredFileIsTheUsersAlone) {
  // The mask keeps the set-id and sticky bits too, so a stray special bit would also fail the
  // comparison.
  auto bits = [&] { return fs::status(file()).permissions() & fs::perms::mask; };
  // Under umask 022 an ordinarily created file would be readable by group and others, so private
  // bits must come from the save itself. The old value is put back at the end because the umask is
  // shared by the process.
  const mode_t umask_before = ::umask(022);
  const Json page = tp::save_settings({{"revision", kDefaultRevision}, {"templates", {{"translation", "甲"}}}});
  EXPECT_EQ(bits(), files::kPrivateFile);
  // Widens the file to 0644; the next save must not carry the old file's mode over.
  fs::permissions(file(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  tp::save_settings({{"revision", page["revision"]}, {"templates", {{"translation", "乙"}}}});
  EXPECT_EQ(bits(), files::kPrivateFile);
  write_file("garbage");
  fs::permissions(file(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // No revision is given: the damaged file has none that could be quoted, and a reset is accepted
  // without it.
  tp::save_settings({{"reset", true}});
  EXPECT_EQ(bits(), files::kPrivateFile);
  ::umask(umask_before);
}

TEST_F(TemplatePreferences, RefusedSavesWriteNothing) {
  tp::save_settings({{"revision", kDefaultRevision}, {"templates", {{"translation", "甲"}}}});
  // Reference bytes for the loop below, taken after a real save so that there is something to
  // lose.
  const std::string before = file_bytes();
  const std::string revision = tp::get_settings()["revision"];
  const std::string title = "连续 Markdown 翻译";
  struct Case {
    Json request;
    std::string message;
    int status;
  };
  // Most requests quote the current revision to get past the conflict test and reach the check
  // that is meant. The text of 32001 letters is one over MAX_TEMPLATE_CHARS. The string with a
  // zero byte needs its explicit length 3, or it would end after "a". In the last case "reset" is
  // the string "true", which does not count as a reset, so the number in "templates" is still
  // validated and refused.
  const std::vector<Case> cases = {
      {Json::array(), "提示词保存数据格式无效", 400},
      {{{"version", 2}, {"revision", revision}}, "提示词设置版本不兼容", 400},
      {{{"version", "1"}, {"revision", revision}}, "提示词设置版本不兼容", 400},
      {{{"templates", {{"translation", "乙"}}}}, "提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留", 409},
      {{{"revision", kDefaultRevision}}, "提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留", 409},
      {{{"revision", text::upper(revision)}}, "提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留", 409},
      // A stale revision is reported before a malformed "templates".
      {{{"revision", kDefaultRevision}, {"templates", Json::array()}}, "提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留", 409},
      {{{"revision", revision}, {"templates", Json::array()}}, "提示词模板必须是按阶段保存的对象", 400},
      {{{"revision", revision}, {"templates", {{"rendition_finish", "x"}}}}, "未知提示词阶段：rendition_finish", 400},
      {{{"revision", revision}, {"templates", {{"translation", 5}}}}, title + "：模板必须是文本", 400},
      {{{"revision", revision}, {"templates", {{"translation", std::string(32001, 'a')}}}}, title + "：模板超过 32000 字符", 400},
      {{{"revision", revision}, {"templates", {{"translation", std::string("a\0b", 3)}}}}, "提示词不能包含空字符", 400},
      {{{"revision", revision}, {"reset", "true"}, {"templates", {{"translation", 1}}}}, title + "：模板必须是文本", 400},
  };
  for (const auto& c : cases) {
    expect_error<Refusal>([&] { tp::save_settings(c.request); }, c.message, c.status);
    // Compared after each case, since a single unwanted write would also make the revision stale
    // and blur the results of the cases after it.
    EXPECT_EQ(file_bytes(), before) << c.request.dump();
  }
  // Limits count code points: 32000 astral characters are accepted.
  std::string astral;
  // Each of these takes 4 bytes in UTF-8 and two units in UTF-16, so a limit counted in bytes
  // (128000) or in UTF-16 units (64000) would refuse this text.
  for (int i = 0; i < 32000; ++i) astral += "\U0001F600";
  EXPECT_NO_THROW(tp::save_settings({{"revision", revision}, {"templates", {{"translation", astral}}}}));
}

TEST_F(TemplatePreferences, StoredFileIsReadLeniently) {
  // One file with four oddities: a byte order mark, a wrong revision, a missing stage and an
  // unknown stage holding a number. A save request with an unknown stage is refused, but in the
  // stored file it is dropped.
  write_file("\xEF\xBB\xBF{\"version\": 1, \"revision\": \"stale\", \"templates\": {\"translation\": \"只有这一段\", \"extra\": 1}}");
  Json page = tp::get_settings();
  EXPECT_EQ(page["templates"]["translation"], "只有这一段");
  EXPECT_EQ(page["templates"]["translation_repair"], tp::DEFAULTS()["translation_repair"]);
  // The revision is recomputed from the merged texts; the "stale" in the file is not passed on.
  EXPECT_EQ(page["revision"], tp::detail::revision(page["templates"]));
  EXPECT_FALSE(page["templates"].contains("extra"));
}

TEST_F(TemplatePreferences, UnloadableFileFailsEveryReadAndIsNeverRewrittenBySaves) {
  // A missing version counts as incompatible, as does a top level that is not an object. A list
  // under "templates" gives the general read error here, not the message a save request of that
  // shape gets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "无法读取提示词设置，请保留原文件并重新保存或恢复默认"},
      {"{\"templates\": {}}", "提示词设置版本不兼容"},
      {"{\"version\": 2}", "提示词设置版本不兼容"},
      {"[1]", "提示词设置版本不兼容"},
      {"{\"version\": 1, \"templates\": {\"translation\": 7}}", "连续 Markdown 翻译：模板必须是文本"},
      {"{\"version\": 1, \"templates\": [\"x\"]}", "无法读取提示词设置，请保留原文件并重新保存或恢复默认"},
  };
  for (const auto& [content, message] : cases) {
    write_file(content);
    expect_error<Refusal>([] { tp::get_settings(); }, message, 400);
    expect_error<Refusal>([] { tp::snapshot(); }, message, 400);
    expect_error<Refusal>([] { tp::stage_fingerprint("translation"); }, message, 400);
    // The save has to load the stored set before it can compare revisions, so it fails with the
    // load error and not with a conflict.
    expect_error<Refusal>([] { tp::save_settings({{"revision", kDefaultRevision}}); }, message, 400);
    EXPECT_EQ(file_bytes(), content);
  }
}

TEST_F(TemplatePreferences, ResetRecoversFromAnUnloadableFileAndKeepsACopy) {
  write_file("{\"version\": 3, \"templates\": {\"translation\": \"旧\"}}");
  // A reset does not need the old content, which makes it the way out when loading fails.
  Json page = tp::save_settings({{"reset", true}});
  EXPECT_EQ(page["revision"], kDefaultRevision);
  EXPECT_EQ(tp::get_settings()["revision"], kDefaultRevision);
  int copies = 0;
  // The end of the copy's name is left open, so the folder is searched by prefix; rfind with
  // position 0 matches only at the start of the name.
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("prompt-templates.json.bad-", 0) == 0) {
      ++copies;
      EXPECT_EQ(files::read_bytes(entry.path()), "{\"version\": 3, \"templates\": {\"translation\": \"旧\"}}");
    }
  }
  // Exactly one: the reset makes the copy, and the get_settings call after it adds none.
  EXPECT_EQ(copies, 1);
}

TEST_F(TemplatePreferences, EnvironmentVariableNamesTheFile) {
  const fs::path other = root_ / "elsewhere" / "templates.json";
  ::setenv("ROVUQX_PROMPT_TEMPLATES_FILE", other.c_str(), 1);
  // The default revision is valid because nothing exists yet at the new path, whose parent folder
  // the save must create as well.
  tp::save_settings({{"revision", kDefaultRevision}, {"templates", {{"translation", "x"}}}});
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(file()));
  ::unsetenv("ROVUQX_PROMPT_TEMPLATES_FILE");
}

TEST_F(TemplatePreferences, FirstSaveCreatesItsFolderPrivate) {
  // Neither target exists beforehand, so both saves start from the defaults and may quote the same
  // revision.
  for (const fs::path& target : {file(), root_ / "named" / "folder" / "templates.json"}) {
    SCOPED_TRACE(target.string());
    if (target != file()) ::setenv("ROVUQX_PROMPT_TEMPLATES_FILE", target.c_str(), 1);
    tp::save_settings({{"revision", kDefaultRevision}, {"templates", {{"translation", "x"}}}});
    // The expected mode is 0700. For the nested target this checks the innermost folder, not the
    // one above it.
    EXPECT_EQ(fs::status(target.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  ::unsetenv("ROVUQX_PROMPT_TEMPLATES_FILE");
}

TEST_F(TemplatePreferences, RenderReplacesOnlyTheEightVariables) {
  struct Case {
    std::string templ;
    std::string expected;
  };
  // A name must match whole and in its exact case, so {{Section}} and {{sections}} stay as they
  // are, as does {{ title }}, which is no variable. In {{{section}}} the inner pairs are consumed
  // and one brace is left on each side, giving {S}. The last case uses two variables missing from
  // the context, which render as nothing.
  const std::vector<Case> cases = {
      {"{{section}}|{{ section }}|{{\n\tsection\u3000}}", "S|S|S"},
      {"{{\x1c" "section\x1f}}", "S"},  // Python's whitespace includes U+001C..U+001F
      {"{{\u00a0glossary}}", "G"},
      {"{{Section}} {section} {{ title }} {{sections}}", "{{Section}} {section} {{ title }} {{sections}}"},
      {"{{{section}}}", "{S}"},
      {"{{failure_reason}}[{{current_piece}}]", "[]"},
  };
  for (const auto& c : cases) {
    // Going through snapshot gives a set whose revision fits its texts; render refuses one that
    // does not.
    Json snap = tp::snapshot({{"translation", c.templ}});
    Json out = tp::render("translation", {{"section", "S"}, {"glossary", "G"}}, snap);
    EXPECT_EQ(out["system"], c.expected) << c.templ;
  }
}

TEST_F(TemplatePreferences, RenderInsertsValuesLiterallyAsTheirTexts) {
  // The value of section itself contains {{glossary}} and regex-style back references. They must
  // come out unchanged, so replacement is a single pass and values are not read as patterns.
  Json snap = tp::snapshot({{"translation", "{{section}}|{{glossary}}|{{next_source}}|{{current_source}}|{{previous_source}}"}});
  // Strings go in bare and lists and objects as JSON with a space after commas and colons, keys in
  // insertion order (z before a). A null inside the list prints as null, but a null value renders
  // empty. The unknown entry is longer than MAX_CONTEXT_CHARS and still harmless, as it is not a
  // template variable.
  Json context = {{"section", "{{glossary}} \\1 \\g<0>"},
                  {"glossary", Json::array({"术语", 1, true, nullptr})},
                  {"next_source", {{"z", 1}, {"a", 2.5}}},
                  {"current_source", 3},
                  {"previous_source", nullptr},
                  {"unknown", std::string(200000, 'x')}};
  Json out = tp::render("translation", context, snap);
  EXPECT_EQ(out["system"], "{{glossary}} \\1 \\g<0>|[\"术语\", 1, true, null]|{\"z\": 1, \"a\": 2.5}|3|");
  EXPECT_EQ(out["system_sha256"], hash::sha256_hex(out["system"].get<std::string>()));
  EXPECT_EQ(out["stage"], "translation");
  EXPECT_EQ(out["revision"], snap["revision"]);
}

TEST_F(TemplatePreferences, RenderWithoutFileUsesTheDefaults) {
  Json out = tp::render("translation_repair", Json::object());
  const std::string system = out["system"];
  // With an empty context the labels remain and nothing follows their colons.
  EXPECT_NE(system.find("章节或题目：\n未通过原因：\n术语表：\n"), std::string::npos);
  EXPECT_EQ(out["template_sha256"], "39aea69182083337804597d662cf5c805b1dd01eb0d8312839de39fac848ef79");
  EXPECT_EQ(out["revision"], kDefaultRevision);
  Json empty = tp::render("translation", Json::object(), tp::snapshot({{"translation", ""}}));
  EXPECT_EQ(empty["system"], "");
  EXPECT_EQ(empty["template_sha256"], hash::sha256_hex(""));
}

TEST_F(TemplatePreferences, RenderRefusesBadStagesSnapshotsAndContexts) {
  const Json good = tp::snapshot();
  // The text is changed but the old revision is kept, so recomputing the token exposes the
  // mismatch.
  Json stale = good;
  stale["templates"]["translation"] = "改过但没有重算";
  Json text_version = good;
  text_version["version"] = "1";
  Json unknown_stage = good;
  unknown_stage["templates"]["rendition_finish"] = "x";
  // A snapshot without "templates" stands for the defaults, provided its revision is theirs.
  Json defaults_only = {{"version", 1}, {"revision", kDefaultRevision}};
  EXPECT_EQ(tp::render("translation", Json::object(), defaults_only)["template_sha256"],
            "97c62966a1e1a5c4100441e6e641b546c495e707db606256544b3c41359644dc");

  expect_error<Refusal>([&] { tp::render("rendition_finish", Json::object(), good); },
                        "未知提示词阶段：rendition_finish", 400);
  write_file("garbage");  // the stage check comes before any file read
  expect_error<Refusal>([&] { tp::render("rendition_finish", Json::object()); }, "未知提示词阶段：rendition_finish",
                        400);
  expect_error<Refusal>([&] { tp::render("translation", Json::object(), stale); }, "提示词快照内容与版本标识不一致",
                        400);
  expect_error<Refusal>([&] { tp::render("translation", Json::object(), text_version); }, "提示词快照版本不兼容", 400);
  expect_error<Refusal>([&] { tp::render("translation", Json::object(), Json::array()); }, "提示词快照版本不兼容", 400);
  expect_error<Refusal>([&] { tp::render("translation", Json::object(), unknown_stage); },
                        "未知提示词阶段：rendition_finish", 400);
  expect_error<Refusal>([&] { tp::render("translation", Json::array(), good); }, "提示词上下文必须是对象", 400);

  // Exactly MAX_CONTEXT_CHARS is still accepted; one character more is refused.
  Json context = {{"current_piece", std::string(128000, 'a')}};
  EXPECT_NO_THROW(tp::render("translation", context, good));
  context["current_piece"] = std::string(128001, 'a');
  context["glossary"] = std::string(128001, 'a');
  // The first over-long variable in table order is named.
  expect_error<Refusal>([&] { tp::render("translation", context, good); }, "提示词上下文过长：current_piece", 400);
}

TEST_F(TemplatePreferences, SnapshotLaysOverridesWithoutWriting) {
  Json snap = tp::snapshot({{"translation", "新"}});
  EXPECT_EQ(snap["templates"]["translation"], "新");
  EXPECT_NE(snap["revision"], kDefaultRevision);
  // The override above left no trace: the stored set is still the defaults, and an empty override
  // object equals none.
  EXPECT_EQ(tp::snapshot()["revision"], kDefaultRevision);
  EXPECT_EQ(tp::snapshot(Json::object())["revision"], kDefaultRevision);
  EXPECT_FALSE(fs::exists(file()));
  expect_error<Refusal>([] { tp::snapshot(Json::array()); }, "提示词模板必须是按阶段保存的对象", 400);
}

// Looks beside the running test binary, so the working directory does not matter, but the helper
// must be built into the same folder. Reading /proc ties this to Linux.
fs::path helper_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "template_save_once";
}

// All six children quote the same revision. The first to hold the lock saves and thereby changes
// the revision, so the other five find theirs stale.
TEST_F(TemplatePreferences, ConcurrentSavesFromOneRevisionHaveExactlyOneWinner) {
  // The children poll for this file, which lets them all be started first and then released
  // together.
  const fs::path go = root_ / "go";
  std::vector<process::Process> children;
  for (int i = 0; i < 6; ++i) {
    process::SpawnOptions options;
    // The texts differ from each other and from the default, so whichever child wins, the revision
    // moves.
    options.argv = {helper_path().string(), go.string(), kDefaultRevision, "进程 " + std::to_string(i)};
    options.stdout_mode = process::Stream::Pipe;
    children.push_back(process::spawn(options));
  }
  // A reader in a loop must only ever see complete, consistent files.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop) {
      // Until the first save there is no file, which is not an error.
      if (!fs::exists(file())) continue;
      try {
        Json snap = files::read_json(file(), json::Bom::Optional);
        // A half-written file would either fail to parse, counted in the catch below, or carry a
        // revision that does not fit its texts.
        if (snap["revision"] != tp::detail::revision(snap["templates"])) ++bad;
        ++reads;
      } catch (const std::exception&) {
        ++bad;
      }
    }
  });
  std::ofstream(go) << "go";
  int saved = 0, conflicts = 0;
  for (auto& child : children) {
    // Output is drained to its end before waiting, so a child cannot block on a full pipe.
    const std::string out = child.read_stdout_all();
    // The helper exits with 0 for a conflict too; its printed word tells the outcomes apart.
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    saved += out == "saved\n";
    conflicts += out == "conflict\n";
  }
  // The reader loops until this flag is set, so it must come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(conflicts, 5);
  EXPECT_EQ(bad, 0);
  // Which child wins is up to the scheduler, so just the common prefix is checked.
  const std::string winner = tp::get_settings()["templates"]["translation"];
  EXPECT_EQ(winner.rfind("进程 ", 0), 0u);
}

}  // namespace
