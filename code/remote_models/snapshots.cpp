// Credential snapshots: a private copy of one profile per task, deleted when the task ends.
#include <cerrno>
#include <exception>
#include <vector>

#include "base/files.h"
#include "base/errors.h"
#include "base/py.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"

namespace rovuqx::remote_models {

using namespace detail;

fs::path snapshot_dir() { return files::make_private_folder(private_dir() / "api-jobs"); }

CredentialSnapshot snapshot_profile(const Json& profile_id) {
  const Json record = profile({.profile_id = profile_id});
  const Json& base_url = json::get(record, "base_url");
  if (!base_url.is_string() || base_url.get<std::string>().empty()) throw ValueError("请先配置在线 API");

  const fs::path dir = snapshot_dir();
  // The name is claimed first, empty and private, so the copy is never readable by others and
  // two tasks can never end up sharing one file.
  std::string id;
  fs::path path;
  for (int attempt = 0;; ++attempt) {
    id = new_id();
    path = dir / files::path_from_utf8(id + ".json");
    if (files::create_new(path, files::kPrivateFile)) break;
    if (attempt == 3) throw OSError("无法写入 API 配置快照：" + files::utf8(path) + "（" + errno_text(EEXIST) + "）");
  }
  try {
    write_private_json(path, record);
  } catch (...) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
  return {id, base_url.get<std::string>()};
}

void release_snapshot(const Json& identifier) {
  if (!py::truthy(identifier)) return;
  const std::string id = py::str_or_empty(identifier);
  if (!valid_id(id)) throw ValueError("无效 API 配置快照");
  const fs::path path = private_dir() / "api-jobs" / files::path_from_utf8(id + ".json");
  files::remove_file(path, " API 配置快照");
}

void release_config_snapshots(const Json& cfg) {
  std::vector<Json> ids;
  auto add = [&](const Json& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  add(json::get(cfg, "api_snapshot"));
  if (const Json& stages = json::get(json::get(cfg, "pipeline"), "stages"); stages.is_object()) {
    for (const auto& [stage, route] : stages.items()) add(json::get(json::get(route, "config"), "api_snapshot"));
  }
  // One bad id must not keep the task's other copies of its credentials on disk.
  std::exception_ptr first;
  for (const Json& id : ids) {
    try {
      release_snapshot(id);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace rovuqx::remote_models
