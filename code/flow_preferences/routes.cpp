// Stage routes: local route configs, math input modes and the readers of a frozen pipeline.
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/marian_runner_folders/marian_runner_folders.h"

namespace rovuqx::flow_preferences {

namespace {

// Turns stage choices into route settings and reads such routes back from a task configuration.
// local_route builds the fields for a chosen local folder, and math_input works out the input mode
// of a stored choice for the settings page. stage_config, has_online and needs_local_text all go
// through stage_routes, which refuses a malformed pipeline with ValueError and treats an absent
// one as having no routes, so that the top-level settings apply.
constexpr const char* kBadPipeline = "任务配置中的模型步骤路由无效";

// The stage routes of a frozen task configuration; an absent pipeline or stage map is empty.
const Json& stage_routes(const Json& cfg) {
  // Static because the function returns a reference. In the other case the reference points into
  // cfg, which must outlive it.
  static const Json empty = Json::object();
  if (!json::has(cfg, "pipeline")) return empty;
  const Json& pipeline = cfg["pipeline"];
  if (!pipeline.is_object()) throw ValueError(kBadPipeline);
  if (!pipeline.contains("stages")) return empty;
  if (!pipeline["stages"].is_object()) throw ValueError(kBadPipeline);
  return pipeline["stages"];
}

// A route without the flag counts as available; one that is not an object is an error.
bool available(const Json& route) {
  if (!route.is_object()) throw ValueError(kBadPipeline);
  return !route.contains("available") || py::truthy(route["available"]);
}

}  // namespace

namespace detail {

bool small_model(std::string_view path) {
  // Only the model folder's own name says its size: a parent folder such as "models-0.6b" says
  // nothing about the models below it. In the hub cache the folder is a revision hash, and the
  // model's name is two levels up ("models--Qwen--Qwen3-0.6B/snapshots/<revision>").
  static const rx::Regex size(R"((?<![0-9A-Za-z.])0\.6b(?![0-9A-Za-z]))", rx::IGNORECASE);
  // A trailing separator leaves the path without a file name, so the loop steps up once:
  // "/m/Qwen3-0.6B/" becomes "/m/Qwen3-0.6B". The comparison with the parent stops it at the root,
  // which is its own parent.
  fs::path folder = files::path_from_utf8(path);
  while (!folder.has_filename() && folder.has_parent_path() && folder != folder.parent_path()) folder = folder.parent_path();
  std::string name = files::utf8(folder.filename());
  const fs::path parent = folder.parent_path();
  // Both names must fit, so an ordinary folder that happens to sit in "snapshots" keeps its own
  // name.
  if (parent.filename() == "snapshots" && text::starts_with(files::utf8(parent.parent_path().filename()), "models--"))
    name = files::utf8(parent.parent_path().filename());
  return size.search(name).has_value();
}

Json local_route(const std::string& path, const std::string& name, std::string_view kind, std::string_view stage) {
  Json config = {{"provider", "local"}};
  if (kind == "text") {
    config["text_model"] = path;
    const bool marian = marian_runner::is_model(files::path_from_utf8(path));
    config["text_backend"] = marian ? "opus-mt" : "causal-lm";
    config["math_input"] = marian ? "latex-direct-restored" : small_model(path) ? "protected-instruction" : "latex-direct";
    // Replaces the mode set just above, but only for a small model; a larger one keeps its mode in
    // this stage too.
    if (stage == "rendition_finish" && small_model(path)) config["math_input"] = "context-source-slots";
  } else if (kind == "document") {
    config["document_model"] = path;
  } else {
    throw RuntimeError("未知的本地模型类别：" + std::string(kind));
  }
  return Json{{"provider", "local"}, {"model_name", name}, {"config", std::move(config)}};
}

// Works from the choice and the model list without opening the folder. The adapter field marks a
// Marian model here, where local_route asks marian_runner about the folder itself.
Json math_input(const Json& choice, const Json& models, const Json& default_model, std::string_view stage) {
  const Json mode = mode_of(choice);
  const Json& folder = json::get(choice, "model_path");
  const std::string folder_text = folder.is_null() ? std::string() : py::str(folder);
  if (stage == "rendition_finish") {
    if (mode == "auto") return "context-source-slots";
    if (mode != "local") return "latex-direct";
    return small_model(folder_text) ? "context-source-slots" : "latex-direct";
  }
  // Automatic without a default model has no known mode, hence null.
  if (mode == "auto") return py::truthy(default_model) ? Json("protected-instruction") : Json();
  if (mode != "local") return "latex-direct";
  if (models.is_array()) {
    for (const Json& entry : models) {
      if (!json::has(entry, "path")) throw RuntimeError("本地模型选项缺少路径");
      if (entry["path"] == folder) {
        if (json::get(entry, "adapter") == marian_runner::ADAPTER) return "latex-direct-restored";
        break;
      }
    }
  }
  // Also reached by a folder missing from the list, so a stale choice is still judged by its name.
  return small_model(folder_text) ? "protected-instruction" : "latex-direct";
}

std::string config_fingerprint(const Json& full) {
  // Only the address and the encrypted key count; renaming a profile or changing its model leaves
  // the fingerprint as it was.
  const Json record = {{"base_url", json::get(full, "base_url")}, {"encrypted_key", json::get(full, "encrypted_key")}};
  return hash::sha256_hex(json::canonical(record, /*ensure_ascii=*/true));
}

}  // namespace detail

// Returns the configuration unchanged when the stage has no route. Otherwise each route key
// replaces the top-level value whole, without merging nested objects: provider "online" in cfg and
// "local" in the route gives "local".
Json stage_config(const Json& cfg, std::string_view stage) {
  const Json& routes = stage_routes(cfg);
  const Json& route = json::get(routes, stage);
  if (!py::truthy(route)) return cfg;
  if (!route.is_object() || !route.contains("config") || !route["config"].is_object()) throw ValueError(kBadPipeline);
  Json effective = cfg;
  for (const auto& [key, value] : route["config"].items()) effective[key] = value;
  return effective;
}

bool has_online(const Json& cfg) {
  const Json& routes = stage_routes(cfg);
  // The top-level provider decides only when there are no routes; once routes exist, only
  // available ones count.
  if (routes.empty()) return json::get(cfg, "provider") == "online";
  for (const auto& [stage, route] : routes.items()) {
    if (available(route) && json::get(route, "provider") == "online") return true;
  }
  return false;
}

bool needs_local_text(const Json& cfg) {
  const Json& routes = stage_routes(cfg);
  // Without routes, any provider other than "online" counts as local, an absent one included; a
  // route must say "local" itself.
  if (routes.empty()) return json::get(cfg, "provider") != "online";
  for (const auto& [stage, route] : routes.items()) {
    if (is_text_stage(stage) && available(route) && json::get(route, "provider") == "local") return true;
  }
  return false;
}

}  // namespace rovuqx::flow_preferences
