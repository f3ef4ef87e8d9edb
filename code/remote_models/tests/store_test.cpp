/*
 * Checks how the profile store is created, migrated from the older single-profile file, read,
 * reset and shared between processes. Most tests write a raw file first, call the public
 * functions, then compare both the returned JSON and the bytes left on disk, because keeping the
 * user's data through a failure matters as much as the result. Write failures come from a fault
 * hook that throws at a chosen step for a chosen path. Keys are expected in sealed form on disk
 * and absent from public views.
 */
#include <functional>
#include <set>

#include "base/files.h"
#include "base/rx.h"
#include "code/remote_models/tests/fixture.h"
#include "code/token_budget/token_budget.h"
#include "platform/outside/secret_box/secret_box.h"

namespace rovuqx::remote_models::testing {
namespace {

const char* const kCorruptPrefix = "API 配置文件无法读取，已保持原样：";

TEST_F(Store, FirstReadCreatesAnEmptyPrivateStore) {
  EXPECT_EQ(profiles().dump(), R"({"active_id":"","profiles":[]})");
  EXPECT_EQ(stored().dump(), R"({"version":2,"active_id":"","profiles":[]})");
  expect_private(dir(), 0700u);
  expect_private(store(), 0600u);
  expect_private(dir() / "api-profiles.json.lock", 0600u);
  // With no profile to return, profile() gives an empty placeholder record instead of an error;
  // the public view adds the two computed fields.
  EXPECT_EQ(profile().dump(), R"({"id":"","base_url":"","model":"","name":"在线 API"})");
  EXPECT_EQ(profile({.public_view = true}).dump(),
            R"({"id":"","base_url":"","model":"","name":"在线 API","key_saved":false,"model_context":{}})");
}

TEST_F(Store, PrivateFolderFromTheEnvironmentIsCreatedWithItsParents) {
  const fs::path elsewhere = root_ / "a" / "b" / "private";
  rovuqx::testing::set_environment("ROVUQX_PRIVATE_DIR", rovuqx::files::utf8(elsewhere));
  EXPECT_EQ(private_dir(), elsewhere);
  save({{"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}});
  const auto snap = snapshot_profile();
  EXPECT_TRUE(fs::exists(elsewhere / "api-profiles.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "api-jobs" / (snap.id + ".json")));
  EXPECT_TRUE(fs::exists(elsewhere / "secret-box.key"));
  expect_private(elsewhere, 0700u);
  // Once the environment names a folder, the default one must not even be created.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Store, MigratesTheOlderProfileOnceAndNeverReadsItAgain) {
  const std::string old_text =
      R"({"id": "old", "base_url": "https://api.example.com/v1", "encrypted_key": "sb1:opaque", "extra": [1]})";
  write(older(), old_text);
  // Passing false returns the records as stored, with encrypted_key, which the public view would
  // drop.
  const Json all = profiles(false);
  ASSERT_EQ(all["profiles"].size(), 1u);
  const Json& migrated = all["profiles"][0];
  EXPECT_TRUE(detail::valid_id(migrated["id"].get<std::string>()));
  EXPECT_EQ(all["active_id"], migrated["id"]);
  EXPECT_EQ(migrated["name"], "原有在线 API");
  EXPECT_EQ(migrated["base_url"], "https://api.example.com/v1");
  EXPECT_EQ(migrated["encrypted_key"], "sb1:opaque");
  EXPECT_EQ(migrated["extra"], Json::array({1}));
  // This older file holds no clear key, so migration has no reason to rewrite it and its bytes
  // must stay the same.
  EXPECT_EQ(bytes(older()), old_text);
  EXPECT_EQ(stored()["version"], 2);

  // The store now exists, so a change to the older file must no longer have any effect on what
  // profiles() returns.
  write(older(), R"({"base_url": "https://other.example.com", "name": "新"})");
  EXPECT_EQ(profiles(false), all);
}

TEST_F(Store, OlderFileWithoutBaseUrlGivesAnEmptyStore) {
  const std::string old_text = R"({"base_url": "", "name": "x"})";
  write(older(), old_text);
  // An empty base_url leaves nothing worth migrating: the name alone does not make a profile.
  EXPECT_EQ(profiles()["profiles"], Json::array());
  EXPECT_EQ(bytes(older()), old_text);
}

TEST_F(Store, MigrationSealsAKeyTheOlderFileHeldInTheClear) {
  write(older(), R"({"base_url": "https://api.deepseek.com", "api_key": "Bearer sk-clear-123", "name": "我的"})");
  // The first attempt fails at the store's write: the key must survive in the older file, sealed.
  files::testing::set_fault_hook([&](std::string_view step, const fs::path& target) {
    // Only the rename onto the store fails, so the rewrite of the older file still goes through.
    // This fixes the order: the key is sealed in the older file before the store is written, and a
    // failure in between loses nothing.
    if (step == "rename" && target == store()) throw std::runtime_error("磁盘已满");
  });
  EXPECT_THROW(profiles(), OSError);
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(bytes(older()).find("sk-clear-123"), std::string::npos);
  expect_private(older(), 0600u);

  // The hook has to be cleared before the retry, which then completes the migration from the
  // sealed older file.
  files::testing::set_fault_hook({});
  const Json record = profile();
  EXPECT_EQ(record["name"], "我的");
  EXPECT_FALSE(record.contains("api_key"));
  // Passing true opens the sealed text. The "Bearer " prefix is gone, so "Bearer sk-clear-123" was
  // cleaned to "sk-clear-123" before sealing.
  EXPECT_EQ(secret_box::crypt(record["encrypted_key"].get<std::string>(), true), "sk-clear-123");
  EXPECT_TRUE(profile({.public_view = true})["key_saved"]);
  EXPECT_EQ(bytes(store()).find("sk-clear-123"), std::string::npos);
  const Json old = files::read_json(older(), json::Bom::Optional);
  EXPECT_FALSE(old.contains("api_key"));
  EXPECT_EQ(old["encrypted_key"], record["encrypted_key"]);
}

TEST_F(Store, AClearKeyWithoutBaseUrlIsSealedInPlace) {
  write(older(), R"({"api_key": "sk-orphan", "note": "kept"})");
  // No profile comes out of this file, yet reading it must still seal the key in it and keep the
  // unrelated note.
  EXPECT_EQ(profiles()["profiles"], Json::array());
  const Json old = files::read_json(older(), json::Bom::Optional);
  EXPECT_EQ(old["note"], "kept");
  EXPECT_EQ(secret_box::crypt(old["encrypted_key"].get<std::string>(), true), "sk-orphan");
}

TEST_F(Store, ABrokenOlderFileFailsAndWritesNothing) {
  write(older(), "{broken");
  try {
    profiles();
    ADD_FAILURE();
  } catch (const ValueError& error) {
    // rfind with position 0 is a starts-with test; the rest of the message is left open because it
    // carries the parser's own detail.
    EXPECT_EQ(std::string(error.what()).rfind("旧版 API 配置文件无法读取，已保持原样：" + older().string(), 0), 0u)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(bytes(older()), "{broken");
}

TEST_F(Store, ACorruptStoreIsReportedAndNeverReplaced) {
  // In order: JSON cut short, bytes that are not UTF-8, a list at the top level, profiles as an
  // object, and an entry that is not an object. The last three parse as JSON but have the wrong
  // shape.
  const std::string cases[] = {"{\"profiles\": [", "\xff\xfe{}", "[1, 2]", R"({"profiles": {"a": 1}})",
                               R"({"profiles": ["x"]})"};
  for (const std::string& text : cases) {
    write(store(), text);
    // Reads and writes are both tried. A save that took a damaged store for an empty one would
    // overwrite every profile in it, so the bytes are compared after each call.
    const std::function<void()> calls[] = {
        [] { profiles(); },
        [] { profile(); },
        [] { save_profile({{"base_url", "https://api.example.com"}}); },
        [] { select_profile("0123456789abcdef"); },
        [] { delete_profile("0123456789abcdef"); },
        [] { snapshot_profile(); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << text;
      } catch (const ProfileStoreError& error) {
        EXPECT_EQ(std::string(error.what()).rfind(kCorruptPrefix + store().string() + "（", 0), 0u) << error.what();
      }
      EXPECT_EQ(bytes(store()), text);
    }
    EXPECT_EQ(entries(jobs()), 0u);
  }
}

TEST_F(Store, AResetSetsADamagedStoreAsideAndStartsAFreshOne) {
  for (const std::string& text :
       {std::string("{\"profiles\": ["), std::string("[1]"), std::string(R"({"profiles": ["x"]})")}) {
    SCOPED_TRACE(text);
    // Starting from no folder keeps the copy set aside in one round from being counted in the
    // next.
    fs::remove_all(dir());
    write(store(), text);
    EXPECT_EQ(reset_profiles().dump(), R"({"active_id":"","profiles":[]})");
    const std::vector<fs::path> kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(bytes(kept[0]), text);
    static const rx::Regex name(R"(api-profiles\.json\.bad-\d{8}-\d{6}-[0-9a-f]{4})");
    EXPECT_TRUE(name.fullmatch(kept[0].filename().string())) << kept[0];
    EXPECT_EQ(stored().dump(), R"({"version":2,"active_id":"","profiles":[]})");
    expect_private(store(), 0600u);
    // A save right after the reset shows that the fresh store is usable, and that the first
    // profile saved into it becomes the active one.
    const std::string id = save({{"base_url", "https://api.example.com"}});
    EXPECT_EQ(profiles()["active_id"], id);
  }
}

TEST_F(Store, AResetLeavesAStoreThatLoadsAsItIs) {
  const std::string id = save({{"base_url", "https://api.example.com"}, {"api_key", "sk-kept"}});
  const std::string before = bytes(store());
  EXPECT_EQ(reset_profiles()["active_id"], id);
  // Reset acts only on a store that fails to load; a readable one keeps its bytes and no copy is
  // set aside.
  EXPECT_EQ(bytes(store()), before);
  EXPECT_TRUE(kept_copies().empty());
}

TEST_F(Store, AResetThatCannotWriteTheFreshStoreKeepsTheDamagedOne) {
  write(store(), "{broken");
  files::testing::set_fault_hook([&](std::string_view step, const fs::path& target) {
    // The fault hits the moment the fresh store would take its place. The damaged file must then
    // still be found under the store's own name, or the next read would see no store and start an
    // empty one.
    if (step == "rename" && target == store()) throw std::runtime_error("磁盘已满");
  });
  EXPECT_THROW(reset_profiles(), OSError);
  // Cleared first, so that the error from profiles() below can come only from the damaged content.
  files::testing::set_fault_hook({});
  EXPECT_EQ(bytes(store()), "{broken");
  EXPECT_THROW(profiles(), ProfileStoreError);
}

TEST_F(Store, ReadsAByteOrderMarkMissingKeysAndOtherVersions) {
  // The file starts with a byte order mark and lacks both active_id and profiles; the missing keys
  // read as empty.
  write(store(), "\xEF\xBB\xBF{\"version\": 1, \"note\": \"keep\"}");
  EXPECT_EQ(profiles().dump(), R"({"active_id":"","profiles":[]})");
  save({{"base_url", "https://api.example.com"}});
  const Json data = stored();
  // Saving keeps the version number and fields it does not know, rather than raising the version
  // to 2 or dropping the note.
  EXPECT_EQ(data["version"], 1);
  EXPECT_EQ(data["note"], "keep");
  EXPECT_EQ(data["profiles"].size(), 1u);
}

TEST_F(Store, LooksProfilesUpBySnapshotThenIdThenActive) {
  const std::string a = "aaaaaaaaaaaaaaaa";
  // Three awkward cases in one store: an active_id that matches no profile, two profiles sharing
  // an id, and one without any id.
  write(store(), R"({"version": 2, "active_id": "ffffffffffffffff", "profiles": [
      {"id": "aaaaaaaaaaaaaaaa", "name": "first", "base_url": "https://a.example.com"},
      {"id": "aaaaaaaaaaaaaaaa", "name": "second", "base_url": "https://b.example.com"},
      {"name": "no id", "base_url": "https://c.example.com"}]})");
  // With a duplicate id the first entry wins.
  EXPECT_EQ(profile({.profile_id = a})["name"], "first");
  EXPECT_EQ(profiles()["active_id"], "ffffffffffffffff");
  // A dangling active_id falls back to the placeholder, while asking for that same id explicitly
  // is refused below.
  EXPECT_EQ(profile()["name"], "在线 API");
  EXPECT_EQ(profile({.profile_id = ""})["name"], "在线 API");
  EXPECT_EQ(profile({.snapshot = "", .profile_id = a})["name"], "first");
  expect_error<ValueError>([] { profile({.profile_id = "ffffffffffffffff"}); }, "所选 API 配置不存在，请重新选择");
  // An id of the wrong type is treated as one that matches nothing, not as a type error.
  expect_error<ValueError>([] { profile({.profile_id = 7}); }, "所选 API 配置不存在，请重新选择");

  select_profile(a);
  EXPECT_EQ(profile()["name"], "first");

  const auto snap = snapshot_profile(a);
  // The snapshot takes precedence: this profile_id would be refused if it were looked at.
  EXPECT_EQ(profile({.snapshot = snap.id, .profile_id = "ffffffffffffffff"})["name"], "first");
  for (const char* bad : {"AAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaa", "../api-profiles"}) {
    expect_error<ValueError>([&] { profile({.snapshot = bad}); }, "无效 API 配置快照");
  }
  release_snapshot(snap.id);
  // A well-formed id whose file is gone gets its own message, distinct from the one for a
  // malformed id.
  expect_error<ValueError>([&] { profile({.snapshot = snap.id}); }, "API 配置快照不存在");
}

TEST_F(Store, PublicViewHidesEveryKeyAndListsTheModelsLimits) {
  // The first profile already stores key_saved and model_context; the public view must replace
  // these stale values with computed ones. Its model list also holds an empty string and a number,
  // which must not produce entries.
  write(store(), R"({"active_id": "aaaaaaaaaaaaaaaa", "profiles": [
      {"id": "aaaaaaaaaaaaaaaa", "base_url": "https://api.example.com", "model": "b", "models": ["a", "b", "", 3],
       "model_metadata": {"a": {"window": 65536}}, "encrypted_key": "sb1:x", "api_key": "sk-clear",
       "key_saved": "stale", "model_context": "stale"},
      {"id": "bbbbbbbbbbbbbbbb", "base_url": "https://api.example.com", "encrypted_key": ""},
      {"id": "cccccccccccccccc", "base_url": "https://api.example.com", "models": [], "model": ""}]})");
  const Json full = profile();
  const Json view = profile({.public_view = true});
  EXPECT_FALSE(view.contains("encrypted_key"));
  EXPECT_FALSE(view.contains("api_key"));
  EXPECT_EQ(view["key_saved"], true);
  EXPECT_EQ(view["model_context"],
            Json({{"a", token_budget::online_limits(full, "a")}, {"b", token_budget::online_limits(full, "b")}}));
  // The window recorded in the profile's own metadata for "a" has to reach the limits shown for
  // it.
  EXPECT_EQ(view["model_context"]["a"]["model_limit"], 65536);

  const Json all = profiles();
  // An empty encrypted_key counts as no saved key, the same as a missing one.
  EXPECT_EQ(all["profiles"][1]["key_saved"], false);
  EXPECT_EQ(all["profiles"][2]["key_saved"], false);
  EXPECT_EQ(all["profiles"][2]["model_context"], Json::object());
  EXPECT_EQ(all.dump().find("sk-clear"), std::string::npos);
  EXPECT_EQ(all.dump().find("sb1:"), std::string::npos);

  const Json raw = profiles(false);
  EXPECT_EQ(raw["profiles"][0]["encrypted_key"], "sb1:x");
  // The raw form adds no computed fields.
  EXPECT_FALSE(raw["profiles"][1].contains("key_saved"));
}

TEST_F(Store, ProcessesRacingToCreateTheStoreMigrateOnce) {
  write(older(), R"({"base_url": "https://api.example.com/v1", "api_key": "sk-old"})");
  const fs::path helper = rovuqx::testing::binary_dir() / "remote_models_create_many";
  const fs::path go = root_ / "go";
  std::vector<process::Process> children;
  for (int i = 0; i < 4; ++i) {
    process::SpawnOptions options;
    options.argv = {helper.string(), go.string(), "1", "p" + std::to_string(i)};
    children.push_back(process::spawn(options));
  }
  // The go file appears only after all four children have been started, so that their first
  // accesses to the store can overlap.
  std::ofstream(go) << "go";
  for (auto& child : children) EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  const Json all = profiles(false);
  // Five entries: the one migrated profile plus one from each of the four children. More would
  // mean a repeated migration, fewer a lost update.
  ASSERT_EQ(all["profiles"].size(), 5u);
  int migrated = 0;
  for (const Json& entry : all["profiles"]) migrated += entry["name"] == "原有在线 API";
  EXPECT_EQ(migrated, 1);
  // The migrated profile comes first and stays active, so migration finished before any child's
  // own profile was added.
  EXPECT_EQ(all["profiles"][0]["name"], "原有在线 API");
  EXPECT_EQ(all["active_id"], all["profiles"][0]["id"]);
  EXPECT_EQ(secret_box::crypt(all["profiles"][0]["encrypted_key"].get<std::string>(), true), "sk-old");
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
