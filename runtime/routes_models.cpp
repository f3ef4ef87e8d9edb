// Model management: the installed-model list, the choice of the model folder, and removal.
//
// A removal names a model by the "path" (or "remove_path") of its record; the folder or file that
// gets deleted is always the "remove_path" of a fresh scan's record for it, and only when that
// scan marks it removable. The requested text itself is never deleted.
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "code/weights_folders/weights_folders.h"
#include "code/weights_registry/weights_registry.h"
#include "runtime/routes.h"
#include "platform/settings/settings.h"

namespace rovuqx::runtime {

namespace {

namespace fs = std::filesystem;
namespace registry = weights_registry;

// The default model folder: the settings' "model_root", else the installation's models folder.
std::string default_folder(const Json& cfg) {
  if (cfg.contains("model_root") && cfg["model_root"].is_string() && !cfg["model_root"].get<std::string>().empty()) {
    return cfg["model_root"].get<std::string>();
  }
  return registry::install_model_root().string();
}

// The live settings with the remembered model folders applied.
Json model_config() {
  Json cfg = settings::config();
  cfg["model_root"] = default_folder(cfg);
  weights_folders::apply(cfg);
  return cfg;
}

Json scan(const Json& cfg) { return registry::installed_models(registry::roots_from(cfg["model_roots"]), false, cfg); }

std::string text_field(const Request& request, const char* key) {
  if (!request.body.is_object() || !request.body.contains(key) || !request.body[key].is_string()) return "";
  return request.body[key].get<std::string>();
}

Json list_models(const Request&) {
  const Json cfg = model_config();
  return {{"model_root", cfg["model_root"]}, {"model_roots", cfg["model_roots"]}, {"models", scan(cfg)}};
}

Json select_folder(const Request& request) {
  const std::string path = text_field(request, "path");
  if (text::strip(path).empty()) throw ValueError("请选择模型文件夹", 400);
  return weights_folders::select(path, default_folder(settings::config()));
}

Json remove_model(const Request& request) {
  const std::string wanted = text_field(request, "path");
  if (wanted.empty()) throw ValueError("请指定要删除的模型", 400);
  const Json cfg = model_config();
  const Json models = scan(cfg);
  const Json* record = nullptr;
  for (const auto& entry : models) {
    if (entry["path"] == wanted || entry["remove_path"] == wanted) {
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
  const fs::path victim = (*record)["remove_path"].get<std::string>();
  std::error_code ec;
  fs::remove_all(victim, ec);
  if (ec) throw OSError("删除模型失败：" + victim.string() + "（" + ec.message() + "）");
  return {{"removed", victim.string()}, {"models", scan(cfg)}};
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
