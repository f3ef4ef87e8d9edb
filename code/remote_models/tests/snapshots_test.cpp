/*
 * Follows a profile snapshot from creation to release. Snapshotting copies a stored profile record
 * into its own file in jobs(), profile() reads that copy back by snapshot id, and release removes
 * it, either by id or through the ids a task configuration names. The tests count the files in
 * jobs() to tell whether a call wrote, kept or deleted a copy, so each one accounts for the
 * snapshots it has taken so far.
 */
#include "code/remote_models/tests/fixture.h"

namespace rovuqx::remote_models::testing {
namespace {

TEST_F(Store, ASnapshotIsAPrivateCopyThatOutlivesEdits) {
  const std::string id = save({{"base_url", "https://api.example.com/v1/"}, {"api_key", "sk-snapshot"},
                               {"model", "m1"}, {"models", {"m1", "m2"}}});
  const Json record = profile({.profile_id = id});
  const auto snap = snapshot_profile(id);
  EXPECT_TRUE(detail::valid_id(snap.id));
  EXPECT_EQ(snap.base_url, "https://api.example.com/v1");
  const fs::path file = jobs() / (snap.id + ".json");
  expect_private(jobs(), 0700u);
  expect_private(file, 0600u);
  EXPECT_EQ(files::read_json(file, json::Bom::Forbidden), record);
  // The record carries the key only in sealed form, so the clear text must not turn up in the raw
  // bytes.
  EXPECT_EQ(bytes(file).find("sk-snapshot"), std::string::npos);

  // The edit and then the deletion both hit the source profile; the copy must still equal the
  // record read before either of them.
  save_profile({{"id", id}, {"base_url", "https://changed.example.com"}, {"api_key", "sk-new"}});
  EXPECT_EQ(profile({.snapshot = snap.id}), record);
  delete_profile(id);
  EXPECT_EQ(profile({.snapshot = snap.id}), record);
  EXPECT_EQ(profile({.public_view = true, .snapshot = snap.id})["key_saved"], true);

  // Without an id the active profile is copied, into a new file each time.
  const std::string other = save({{"base_url", "https://other.example.com"}});
  const auto first = snapshot_profile();
  const auto second = snapshot_profile();
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(profile({.snapshot = first.id})["id"], other);
}

TEST_F(Store, NothingToCopyIsRefusedAndWritesNothing) {
  expect_error<ValueError>([] { snapshot_profile(); }, "请先配置在线 API");
  expect_error<ValueError>([] { snapshot_profile("0123456789abcdef"); }, "所选 API 配置不存在，请重新选择");
  // Here the active profile exists, but its empty base_url counts as nothing configured, so the
  // refusal is the same as for an empty store.
  write(store(), R"({"active_id": "aaaaaaaaaaaaaaaa", "profiles": [{"id": "aaaaaaaaaaaaaaaa", "base_url": ""}]})");
  expect_error<ValueError>([] { snapshot_profile(); }, "请先配置在线 API");
  EXPECT_EQ(entries(jobs()), 0u);
}

TEST_F(Store, AFailedSnapshotWriteLeavesNoFileBehind) {
  save({{"base_url", "https://api.example.com"}, {"api_key", "sk-1"}});
  for (const char* failing : {"write", "fsync", "rename"}) {
    files::testing::set_fault_hook([&](std::string_view step, const fs::path& target) {
      // The parent check limits the fault to files in jobs(), so a write elsewhere in the private
      // folder cannot be what fails.
      if (step == failing && target.parent_path() == jobs()) throw std::runtime_error("磁盘已满");
    });
    EXPECT_THROW(snapshot_profile(), OSError) << failing;
    EXPECT_EQ(entries(jobs()), 0u) << failing;
  }
}

TEST_F(Store, ReleasingDeletesOnlyWellFormedIds) {
  save({{"base_url", "https://api.example.com"}});
  const auto snap = snapshot_profile();
  // An id made of digits alone has no different upper-case form; the loop below then uses a fixed
  // upper-case id instead.
  const std::string upper = [&] {
    std::string text = snap.id;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // A valid id is 16 lower-case hex digits. These have the wrong case, 15 or 17 characters, or a
  // path separator; the last one is exactly 16 long, so a length check alone would let it through.
  for (const std::string& bad : {upper == snap.id ? std::string("ABCDEF0123456789") : upper, snap.id.substr(1),
                                 snap.id + "0", std::string("../api-profiles"), std::string("aaaaaaa/aaaaaaaa")}) {
    expect_error<ValueError>([&] { release_snapshot(bad); }, "无效 API 配置快照");
  }
  EXPECT_EQ(entries(jobs()), 1u);
  // Null, an empty string and false all mean that no snapshot was taken, so they pass without an
  // error.
  release_snapshot(nullptr);
  release_snapshot("");
  release_snapshot(false);
  EXPECT_EQ(entries(jobs()), 1u);
  release_snapshot(snap.id);
  // Releasing an id whose file is already gone is quiet, which lets cleanup run twice.
  release_snapshot(snap.id);
  release_snapshot("0123456789abcdef");
  EXPECT_EQ(entries(jobs()), 0u);
}

TEST_F(Store, ATaskReleasesEverySnapshotItNames) {
  save({{"base_url", "https://api.example.com"}});
  const auto shared = snapshot_profile();
  const auto own = snapshot_profile();
  const auto chat = snapshot_profile();
  // Three files exist: shared is named three times, own once and chat not at all, so releasing
  // this configuration must leave exactly one.
  const Json cfg = {
      {"api_snapshot", shared.id},
      {"pipeline",
       {{"stages",
         {{"translation", {{"config", {{"api_snapshot", shared.id}}}}},
          {"translation_repair", {{"config", {{"api_snapshot", shared.id}}}}},
          {"document_ocr", {{"config", {{"api_snapshot", own.id}}}}},
          {"formula_review", {{"provider", "local"}}},
          {"formula_recognition", {{"config", {{"provider", "local"}}}}}}}}},
  };
  release_config_snapshots(Json::object());
  release_config_snapshots({{"pipeline", {{"version", 1}}}});
  EXPECT_EQ(entries(jobs()), 3u);
  release_config_snapshots(cfg);
  EXPECT_EQ(entries(jobs()), 1u);
  release_snapshot(chat.id);
  EXPECT_EQ(entries(jobs()), 0u);

  // A malformed id is reported, but the task's other snapshots are still released.
  const auto left = snapshot_profile();
  // The malformed id stands at the top level and the good one in a stage; the error may surface
  // only after the stage's file has been deleted.
  const Json broken = {{"api_snapshot", "NOT-AN-ID"}, {"pipeline", {{"stages", {{"t", {{"config", {{"api_snapshot", left.id}}}}}}}}}};
  expect_error<ValueError>([&] { release_config_snapshots(broken); }, "无效 API 配置快照");
  EXPECT_EQ(entries(jobs()), 0u);
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
