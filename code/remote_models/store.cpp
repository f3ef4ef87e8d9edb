// The profile store: where its files lie, loading (with the first creation and the migration of
// the older single-profile file), public views and lookups.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/py.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"
#include "code/token_budget/token_budget.h"
#include "platform/outside/secret_box/secret_box.h"

namespace rovuqx::remote_models {

settings::RootBinding ROOT;

namespace detail {

namespace {

// Reads a JSON object from a file the user may have damaged. A damaged file is reported as
// `Failure` with its path and left exactly as it is; a file that cannot be read at all is an
// OSError, which no reset would mend.
template <typename Failure = ValueError>
Json read_object(const fs::path& path, const std::string& what) {
  Json data;
  try {
    data = files::read_json(path, json::Bom::Optional);
  } catch (const OSError&) {
    throw;
  } catch (const Error& error) {
    throw Failure(what + "无法读取，已保持原样：" + files::utf8(path) + "（" + error.what() + "）", 0, error.details());
  }
  if (!data.is_object()) {
    throw Failure(what + "无法读取，已保持原样：" + files::utf8(path) + "（内容不是 JSON 对象）");
  }
  return data;
}

Json new_store(std::string active = "", Json list = Json::array()) {
  return {{"version", 2}, {"active_id", std::move(active)}, {"profiles", std::move(list)}};
}

// A key that the older file holds in the clear is sealed with secret_box, and the older file is
// rewritten with the sealed form in its place before the store is written: if anything fails
// later the older file still carries the key, and it never again holds it readably.
Json seal_clear_key(const fs::path& old_path, const Json& old) {
  if (!json::has(old, "api_key")) return old;
  Json sealed = old;
  const std::string clear = json::text_or_empty(old["api_key"]);
  sealed.erase("api_key");
  if (clear.empty()) return sealed;
  if (!py::truthy(json::get(old, "encrypted_key"))) {
    std::string key;
    try {
      key = clean_key(clear);
    } catch (const ValueError&) {
      // Not a usable key as it stands; kept as written so the user can still see and replace it.
      key = clear;
    }
    sealed["encrypted_key"] = key.empty() ? std::string() : secret_box::crypt(key);
  }
  write_private_json(old_path, sealed);
  return sealed;
}

// Writes the first content of the store; the caller holds the store's lock.
void create_store(const fs::path& path) {
  const fs::path old_path = store_path();
  Json old = Json::object();
  if (files::present(old_path)) old = seal_clear_key(old_path, read_object(old_path, "旧版 API 配置文件"));

  std::string active;
  Json list = Json::array();
  if (py::truthy(json::get(old, "base_url"))) {
    active = new_id();
    Json record = {{"id", active}};
    for (const auto& [key, value] : old.items()) {
      if (key != "api_key" && key != "id") record[key] = value;
    }
    record["name"] = py::truthy(json::get(old, "name")) ? old["name"] : Json("原有在线 API");
    list.push_back(std::move(record));
  }
  write_private_json(path, new_store(std::move(active), std::move(list)));
}

Json read_store(const fs::path& path) {
  Json store = read_object<ProfileStoreError>(path, "API 配置文件");
  if (!store.contains("profiles")) store["profiles"] = Json::array();
  if (!store.contains("active_id")) store["active_id"] = "";
  bool shaped = store["profiles"].is_array();
  for (const Json& entry : store["profiles"]) shaped = shaped && entry.is_object();
  if (!shaped) {
    throw ProfileStoreError("API 配置文件无法读取，已保持原样：" + files::utf8(path) + "（profiles 不是配置列表）");
  }
  return store;
}

}  // namespace

bool names(const Json& profile, const Json& wanted) { return json::has(profile, "id") && profile["id"] == wanted; }

void write_private_json(const fs::path& path, const Json& data) {
  // 0600 before the first byte, so the file never exists under its name with wider bits.
  files::atomic_json(path, data, files::kPrivateFile);
}

namespace {
fs::path prepared_lock_target() {
  fs::path target = profiles_path();
  const fs::path lock = locks::FileLock::lock_path(target);
  try {
    files::ensure_file(lock, files::kPrivateFile);
  } catch (const OSError&) {
    // The lock itself reports a lock file it cannot make.
  }
  return target;
}
}  // namespace

StoreLock::StoreLock() : lock_(prepared_lock_target()) {}

std::string new_id() { return hash::random_hex(8); }

bool valid_id(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Json load(bool lock_held) {
  const fs::path path = profiles_path();
  if (!files::present(path)) {
    if (lock_held) {
      create_store(path);
    } else {
      StoreLock lock;
      if (!files::present(path)) create_store(path);
    }
  }
  return read_store(path);
}

Json public_view(const Json& value) {
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    if (key != "encrypted_key" && key != "api_key" && key != "key_saved" && key != "model_context") out[key] = item;
  }
  out["key_saved"] = py::truthy(json::get(value, "encrypted_key"));
  std::vector<std::string> ids;
  auto add = [&](const Json& id) {
    if (!id.is_string()) return;
    const std::string text = id.get<std::string>();
    if (!text.empty() && std::find(ids.begin(), ids.end(), text) == ids.end()) ids.push_back(text);
  };
  if (const Json& models = json::get(value, "models"); models.is_array()) {
    for (const Json& id : models) add(id);
  }
  add(json::get(value, "model"));
  Json context = Json::object();
  for (const std::string& id : ids) context[id] = token_budget::online_limits(value, id);
  out["model_context"] = std::move(context);
  return out;
}

}  // namespace detail

using namespace detail;

fs::path private_dir() {
  const auto value = process::environment("ROVUQX_PRIVATE_DIR");
  return files::make_private_folder(value && !value->empty() ? files::path_from_utf8(*value) : ROOT() / ".private");
}

fs::path store_path() { return private_dir() / "api-profile.json"; }

fs::path profiles_path() { return private_dir() / "api-profiles.json"; }

Json profiles(bool public_view) {
  Json store = load();
  Json out = {{"active_id", store["active_id"]}, {"profiles", Json::array()}};
  for (const Json& entry : store["profiles"]) out["profiles"].push_back(public_view ? detail::public_view(entry) : entry);
  return out;
}

Json reset_profiles() {
  {
    StoreLock lock;
    const fs::path path = profiles_path();
    if (files::present(path)) {
      try {
        read_store(path);
      } catch (const ProfileStoreError&) {
        // The copy comes first: if it cannot be made, the damaged store stays in place untouched.
        files::keep_copy(path);
        write_private_json(path, new_store());
      }
    }
  }
  return profiles();
}

Json profile(const ProfileQuery& query) {
  Json record;
  if (py::truthy(query.snapshot)) {
    const std::string id = py::str_or_empty(query.snapshot);
    if (!valid_id(id)) throw ValueError("无效 API 配置快照");
    const fs::path path = private_dir() / "api-jobs" / files::path_from_utf8(id + ".json");
    if (!files::present(path)) throw ValueError("API 配置快照不存在");
    record = read_object(path, "API 配置快照");
  } else {
    Json store = load();
    const Json& wanted = py::truthy(query.profile_id) ? query.profile_id : store["active_id"];
    const Json* found = nullptr;
    if (py::truthy(wanted)) {
      for (const Json& entry : store["profiles"]) {
        if (names(entry, wanted)) {
          found = &entry;
          break;
        }
      }
    }
    if (found != nullptr) {
      record = *found;
    } else if (py::truthy(query.profile_id)) {
      throw ValueError("所选 API 配置不存在，请重新选择");
    } else {
      record = {{"id", ""}, {"base_url", ""}, {"model", ""}, {"name", "在线 API"}};
    }
  }
  return query.public_view ? detail::public_view(record) : record;
}

}  // namespace rovuqx::remote_models
