// Provider model lists: GET /models on a credential snapshot, and the ids and published limits
// stored into the profile the snapshot was taken from.
#include <algorithm>
#include <exception>
#include <vector>

#include "base/errors.h"
#include "base/py.h"
#include "code/remote_models/client_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"
#include "code/token_budget/token_budget.h"

namespace rovuqx::remote_models {

namespace detail {

Json model_list(const Json& cfg, const Json& data) {
  const Json& entries = json::get(data, "data");
  if (!entries.is_array()) {
    throw ValueError("模型列表接口返回结构不兼容，请手动填写模型 ID 并测试最小对话");
  }
  Json metadata = Json::object();
  for (const Json& entry : entries) {
    if (!entry.is_object() || !py::truthy(json::get(entry, "id"))) continue;
    // A repeated id keeps its first place and takes the later record.
    metadata[py::str_or_empty(entry["id"])] = token_budget::model_metadata(entry);
  }
  std::vector<std::string> ids;
  for (const auto& [id, record] : metadata.items()) ids.push_back(id);
  // Byte order of UTF-8 is code point order.
  std::sort(ids.begin(), ids.end());
  Json sorted = Json::array();
  for (const std::string& id : ids) sorted.push_back(id);

  // Creates the store first when missing; that takes the lock itself, so it runs before.
  load();
  StoreLock lock;
  Json store = load(true);
  for (Json& entry : store["profiles"]) {
    if (json::get(entry, "id") == json::get(cfg, "id") && json::get(entry, "base_url") == json::get(cfg, "base_url") &&
        json::get(entry, "encrypted_key") == json::get(cfg, "encrypted_key")) {
      entry["models"] = sorted;
      entry["model_metadata"] = metadata;
      write_private_json(profiles_path(), store);
      break;
    }
  }
  return sorted;
}

}  // namespace detail

using namespace detail;

Json models(const Json& profile_id) {
  const CredentialSnapshot snapshot = snapshot_profile(profile_id);
  Json ids;
  try {
    const Json copy = profile({.snapshot = snapshot.id});
    const Json answer = request("/models", nullptr, {.snapshot = snapshot.id});
    ids = model_list(copy, answer);
  } catch (...) {
    release_snapshot(snapshot.id);
    throw;
  }
  release_snapshot(snapshot.id);
  return ids;
}

}  // namespace rovuqx::remote_models
