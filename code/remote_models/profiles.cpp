// Profile editing: save, select and delete, each one read-modify-write of the store under its lock.
#include <unordered_set>

#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"
#include "platform/outside/secret_box/secret_box.h"

namespace rovuqx::remote_models {

using namespace detail;

namespace {

constexpr std::size_t kMaxModelChars = 300;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxModels = 300;

// Keeps the distinct ids in order of first appearance, so ["a", "b", "a"] becomes ["a", "b"]. Null
// gives an empty list; any other value that is not an array raises ValueError.
Json model_list(const Json& value) {
  Json out = Json::array();
  if (value.is_null()) return out;
  if (!value.is_array()) throw ValueError("模型列表格式无效：应为模型 ID 的列表");
  std::unordered_set<std::string> seen;
  for (const Json& item : value) {
    // The cap counts ids kept, not items read, so duplicates do not use it up.
    if (out.size() == kMaxModels) break;
    // Cutting comes before the duplicate test, so ids that become equal once cut are stored as
    // one.
    std::string id = text::head(py::str_or_empty(item), kMaxModelChars);
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

// The store's whole read-modify-write: `change` edits the loaded store, which is then written.
template <typename Change>
void update_store(Change change) {
  // Creates the store first when it is missing; that takes the lock itself, so it runs before.
  load();
  StoreLock lock;
  Json store = load(true);
  // An exception thrown by `change` skips the write below, so a refused edit leaves the stored
  // file as it was.
  change(store);
  write_private_json(profiles_path(), store);
}

void require_profile(const Json& store, const Json& identifier) {
  for (const Json& entry : store["profiles"]) {
    if (names(entry, identifier)) return;
  }
  throw ValueError("API 配置不存在");
}

}  // namespace

Json save_profile(const Json& data) {
  if (!data.is_object()) throw ValueError("API 配置请求格式无效：应为 JSON 对象");
  Json record;
  update_store([&](Json& store) {
    std::string id;
    // An id in the request wins, even one that no profile has yet: the save then adds a profile
    // under it. Without an id, a new one is made on request or when no profile is active;
    // otherwise the active profile is edited.
    if (py::truthy(json::get(data, "id"))) {
      id = py::str_or_empty(data["id"]);
    } else if (py::truthy(json::get(data, "create")) || !py::truthy(store["active_id"])) {
      id = new_id();
    } else {
      id = py::str_or_empty(store["active_id"]);
    }
    if (!valid_id(id)) throw ValueError("API 配置编号无效");

    Json& list = store["profiles"];
    const Json* old = nullptr;
    for (const Json& entry : list) {
      if (names(entry, Json(id))) {
        old = &entry;
        break;
      }
    }
    static const Json empty = Json::object();
    // May refer into `list`, so everything taken from it is copied into `record` before the list
    // is changed.
    const Json& previous = old != nullptr ? *old : empty;

    const std::string base_url = url(json::has(data, "base_url") ? data["base_url"] : json::get(previous, "base_url"));
    const std::string key = clean_key(json::has(data, "api_key") ? data["api_key"] : Json());

    const Json& model = json::has(data, "model") ? data["model"] : json::get(previous, "model");
    // Unlike the other members, a name that is present but empty does not replace the stored one.
    const Json& name = py::truthy(json::get(data, "name")) ? data["name"] : json::get(previous, "name");
    const Json& models = json::has(data, "models") ? data["models"] : json::get(previous, "models");
    std::string encrypted;
    // The stored key and model limits belong to the service at the old address. Changing the base
    // URL without sending a key therefore leaves the profile with no key.
    const bool same_url = json::get(previous, "base_url") == Json(base_url);
    // A new key takes precedence over "clear_key", which only stops the stored key from being
    // carried over.
    if (!key.empty()) {
      encrypted = secret_box::crypt(key);
    } else if (same_url && !py::truthy(json::get(data, "clear_key")) &&
               json::get(previous, "encrypted_key").is_string()) {
      encrypted = previous["encrypted_key"].get<std::string>();
    }

    record = {
        {"id", id},
        {"base_url", base_url},
        {"model", text::head(text::strip(py::str_or_empty(model)), kMaxModelChars)},
        {"name", text::head(py::truthy(name) ? py::str_or_empty(name) : split_url(base_url).hostname, kMaxNameChars)},
        {"models", model_list(models)},
        {"encrypted_key", encrypted},
    };
    // The record is built afresh, so a stored member not copied here is lost on saving.
    if (same_url && json::has(previous, "model_metadata")) record["model_metadata"] = previous["model_metadata"];

    if (old != nullptr) {
      for (Json& entry : list) {
        if (names(entry, Json(id))) entry = record;
      }
    } else {
      list.push_back(record);
    }
    if (py::truthy(json::get(data, "make_default")) || !py::truthy(store["active_id"])) store["active_id"] = id;
  });
  return public_view(record);
}

Json select_profile(const Json& identifier) {
  update_store([&](Json& store) {
    require_profile(store, identifier);
    store["active_id"] = identifier;
  });
  return profiles();
}

Json delete_profile(const Json& identifier) {
  update_store([&](Json& store) {
    require_profile(store, identifier);
    Json kept = Json::array();
    for (const Json& entry : store["profiles"]) {
      if (!names(entry, identifier)) kept.push_back(entry);
    }
    // The successor comes from `kept`, so this must run before the move below. Deleting active A
    // from A, B, C makes B active.
    if (store["active_id"] == identifier) store["active_id"] = kept.empty() ? Json("") : json::get(kept[0], "id");
    store["profiles"] = std::move(kept);
  });
  return profiles();
}

}  // namespace rovuqx::remote_models
