// Online API profiles: the profile store, its editing, and per-task credential snapshots.
//
// The store is `api-profiles.json` in the private folder (ROVUQX_PRIVATE_DIR, else `.private`
// under ROOT; the folder is created 0700 and every file written here is 0600). It holds the
// profiles in creation order and the active id; an API key is kept only as the text that
// secret_box made from it (`encrypted_key`), and nothing here decrypts it. The first load creates
// the store, migrating the older single-profile file `api-profile.json`; a key that file holds in
// the clear is encrypted into the store, and the older file then keeps only the encrypted form.
//
// Credential snapshots are private copies of one profile for one task, `api-jobs/<id>.json`,
// read through profile({.snapshot = id}) and deleted by release_snapshot/release_config_snapshots.
//
// Nothing is kept in memory: every call reads the files anew. Readers take no lock; every write
// replaces the store whole under `api-profiles.json.lock`, so edits from any number of threads and
// processes are serialised and none is lost. Every result is a new record owned by the caller.
//
// Errors: refusals are ValueError with the Chinese sentence for the user ("API 配置不存在", ...).
// A store file that cannot be loaded (not UTF-8 JSON, not an object, "profiles" not a list of
// objects) raises ProfileStoreError naming the file, and every read and write fails and leaves it
// as it is, until reset_profiles() sets it aside and starts a fresh store. File failures are
// OSError. No message ever contains an API key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/settings/settings.h"

namespace rovuqx::remote_models {

// This module's data root.
extern settings::RootBinding ROOT;

// `api-profiles.json` cannot be loaded; only reset_profiles() gets past it.
ROVUQX_ERROR_KIND(ProfileStoreError, ValueError)

// The private folder, created (0700, with its parents) when missing.
std::filesystem::path private_dir();
// <private folder>/api-profile.json, the older single-profile file.
std::filesystem::path store_path();
// <private folder>/api-profiles.json, the store.
std::filesystem::path profiles_path();

// {"active_id": as stored, "profiles": every profile in store order}, each its public view
// (no key; "key_saved" and "model_context" added) or, with public_view false, as stored.
Json profiles(bool public_view = true);

// Which profile profile() returns. A null, empty or otherwise false value means none.
struct ProfileQuery {
  bool public_view = false;  // the public view instead of the full record
  Json snapshot = nullptr;   // a credential snapshot id: the snapshot decides, profile_id is ignored
  Json profile_id = nullptr; // a stored profile's id; none: the active profile (or the placeholder)
};
// One profile: from a snapshot, by id, or the active one, in this order of precedence. With no id
// and no active profile, the placeholder {"id": "", "base_url": "", "model": "", "name": "在线 API"}.
// A snapshot id must be 16 lowercase hexadecimal digits ("无效 API 配置快照") naming an existing
// snapshot ("API 配置快照不存在"); an id that names no stored profile is refused with
// "所选 API 配置不存在，请重新选择".
Json profile(const ProfileQuery& query = {});

// Creates or updates one profile from the settings page's request (keys id, create, base_url,
// api_key, model, name, models, clear_key, make_default) and returns the saved record's public view.
Json save_profile(const Json& data);
// Makes the profile with that id active; returns profiles() read after the change.
Json select_profile(const Json& identifier);
// Removes every profile with that id; returns profiles() read after the change.
Json delete_profile(const Json& identifier);
// The way back from a store that cannot be loaded (the page's POST /api/api-profiles/reset): under
// the store's lock, a damaged store is copied byte for byte to `api-profiles.json.bad-<stamp>-<hex>`
// beside it and replaced by a fresh store without profiles. A store that loads is left as it is,
// so a second reset (or one from another window) loses nothing. Returns profiles() read after it.
Json reset_profiles();

// A credential snapshot made for one task: its id and the copied profile's base URL.
struct CredentialSnapshot {
  std::string id;
  std::string base_url;
};
// Copies the stored profile (the active one when profile_id is none) into a new snapshot file.
// Refuses a profile without base URL ("请先配置在线 API"). On any failure no file is left behind.
CredentialSnapshot snapshot_profile(const Json& profile_id = nullptr);
// Deletes one snapshot file; nothing happens for a false identifier or a file already gone.
void release_snapshot(const Json& identifier);
// Releases every snapshot a task configuration names: its top-level "api_snapshot" and that of
// each stage route's config in pipeline.stages. Every named snapshot is tried; the first failure
// is raised after the others are released.
void release_config_snapshots(const Json& cfg);
// The folder of the snapshot files, <private folder>/api-jobs, created (0700) when missing.
std::filesystem::path snapshot_dir();

namespace detail {

// The whole store with "active_id" and "profiles" present, creating (or migrating) it first when
// missing. `lock_held`: the caller holds the store's lock already, so creating it takes none.
Json load(bool lock_held = false);
// The public view of one profile.
Json public_view(const Json& value);
// The checked, normalised base URL of an OpenAI-compatible service.
std::string url(const Json& value);
// The checked API key as a user pasted it; empty when no key was given.
std::string clean_key(const Json& value);
// True when the whole text is 16 lowercase hexadecimal digits (profile and snapshot ids).
bool valid_id(const std::string& text);

// The parts of a URL as Python's urllib.parse.urlsplit gives them. Raises ValueError (the
// invalid-URL sentence) where urlsplit raises.
using SplitUrl = url::SplitUrl;
SplitUrl split_url(std::string_view url);

}  // namespace detail

}  // namespace rovuqx::remote_models

// The online client: requests, streaming, completion with provider policy, self-test, model lists.
#include "code/remote_models/client.h"
