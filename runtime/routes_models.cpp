// Model management: the installed-model list, the choice of the model folder, and removal.
//
// A removal names a model by the "path" (or "remove_path") of its record; the folder or file that
// gets deleted is always the "remove_path" of a fresh scan's record for it, and only when that
// scan marks it removable. The requested text itself is never deleted. Record paths reach the
// page as weights_registry::path_text, so a folder whose name is not UTF-8 can be named back.
#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/text.h"
#include "code/weights_folders/weights_folders.h"
#include "code/weights_registry/weights_registry.h"
#include "platform/settings/settings.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

namespace fs = std::filesystem;
namespace registry = weights_registry;

Json scan(const Json& cfg) { return registry::installed_models(weights_folders::roots(cfg), false, cfg); }

// The record with its paths as page text.
Json shown(Json record) {
  for (const char* key : {"path", "remove_path"}) {
    if (record[key].is_string()) record[key] = registry::path_text(files::path_from_utf8(record[key].get<std::string>()));
  }
  return record;
}

Json shown_all(const Json& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(shown(record));
  return out;
}

std::string text_field(const Request& request, const char* key) {
  if (!request.body.is_object() || !request.body.contains(key) || !request.body[key].is_string()) return "";
  return request.body[key].get<std::string>();
}

Json folders_answer(const Json& cfg) { return {{"model_root", cfg["model_root"]}, {"model_roots", cfg["model_roots"]}}; }

Json list_models(const Request&) {
  const Json cfg = weights_folders::live_config();
  Json answer = folders_answer(cfg);
  answer["models"] = shown_all(scan(cfg));
  return answer;
}

// {"path"}: makes it the model folder. {"reset": true}: sets a damaged folder-settings file aside
// (kept as a .bad- copy) so that the default folder applies again.
Json select_folder(const Request& request) {
  if (request.body.is_object() && py::truthy(request.body.value("reset", Json()))) {
    const auto kept = weights_folders::reset();
    Json answer = folders_answer(weights_folders::live_config());
    answer["kept"] = kept ? Json(files::utf8(*kept)) : Json();
    return answer;
  }
  // A folder typed here must be there already: a mistyped path would otherwise become a new, empty
  // model folder.
  const std::string typed = text_field(request, "path");
  const std::string chosen = text::strip(text::strip(typed), "\"");
  std::error_code ec;
  if (!text::strip(chosen).empty() && !fs::is_directory(files::resolve(files::path_from_utf8(chosen)), ec)) {
    throw ValueError("模型文件夹不存在，请选择已有的文件夹", 400);
  }
  return weights_folders::select(typed, weights_folders::default_folder(settings::config()));
}

Json remove_model(const Request& request) {
  const std::string wanted = text_field(request, "path");
  if (wanted.empty()) throw ValueError("请指定要删除的模型", 400);
  const Json cfg = weights_folders::live_config();
  const std::vector<fs::path> roots = weights_folders::roots(cfg);
  const Json models = registry::installed_models(roots, false, cfg);
  const Json* record = nullptr;
  for (const auto& entry : models) {
    const Json page = shown(entry);
    if (page["path"] == wanted || page["remove_path"] == wanted) {
      record = &entry;
      break;
    }
  }
  if (record == nullptr) throw ValueError("未找到该模型，请刷新模型列表后重试", 404);
  const std::string name = (*record)["name"].get<std::string>();
  if ((*record)["required"] == true) throw ValueError("该模型必须保留，不能删除：" + name, 409);
  if ((*record)["removable"] != true || !(*record)["remove_path"].is_string()) {
    throw ValueError("该模型所在位置不能删除：" + name, 409);
  }
  const fs::path victim = files::path_from_utf8((*record)["remove_path"].get<std::string>());
  registry::remove_model(victim, roots);
  return {{"removed", registry::path_text(victim)}, {"models", shown_all(scan(cfg))}};
}

}  // namespace

std::vector<Route> model_routes() {
  return {
      {"GET", "/api/models", list_models},
      {"POST", "/api/model-folder", select_folder},
      {"POST", "/api/models/remove", remove_model},
  };
}

}  // namespace rovuqx::runtime
