/*
 * Picks one model path from a list of records in three passes, returning at the first success: the
 * configured path, a record bearing the built-in name, then the smallest record. The list is the
 * caller's or comes from a scan of the configured folders, whose settings are checked only when a
 * scan is needed.
 */
#include "code/dialogue_pick/dialogue_pick.h"

#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/weights_registry/weights_registry.h"
#include "platform/settings/settings.h"

namespace rovuqx::dialogue_pick {

namespace {

namespace fs = std::filesystem;

// The built-in model's name, with no ASCII letter or digit on either side.
const rx::Regex& builtin_name() {
  static const rx::Regex pattern(R"((?<![A-Za-z0-9])Qwen3-0\.6B(?![A-Za-z0-9]))", rx::IGNORECASE);
  return pattern;
}

fs::path folder_of(const Json& root, const char* key) {
  if (!root.is_string()) throw ValueError(std::string("设置中的 ") + key + " 必须是模型文件夹的路径文本");
  return files::path_from_utf8(root.get<std::string>());
}

Json discover(const Json& cfg) {
  // Required even when a "model_roots" list supplies the folders instead. A "model_roots" that is
  // not a list is passed over in favour of this value.
  if (!cfg.contains("model_root")) throw ValueError("设置中缺少 model_root");
  std::vector<fs::path> roots;
  if (cfg.contains("model_roots") && cfg["model_roots"].is_array()) {
    for (const Json& root : cfg["model_roots"]) roots.push_back(folder_of(root, "model_roots"));
  } else {
    roots.push_back(folder_of(cfg["model_root"], "model_root"));
  }
  return weights_registry::discover_models(roots);
}

}  // namespace

std::string default_model(const Json& cfg_in, const std::optional<Json>& models_in) {
  const Json cfg = cfg_in.is_null() || cfg_in.empty() ? settings::config() : cfg_in;
  const Json models = models_in ? *models_in : discover(cfg);

  std::set<std::string> paths;
  for (const Json& record : models) paths.insert(json::string_or_empty(record, "path"));
  const std::string chosen = json::string_or_empty(cfg, "chat_model");
  if (!chosen.empty()) {
    // Matching is by exact text against the records' paths, so the chosen path must be resolved
    // first: "/m/x/../a" is found as "/m/a".
    const std::string resolved = files::utf8(files::resolve(files::path_from_utf8(chosen)));
    if (paths.count(resolved)) return resolved;
  }
  for (const Json& record : models)
    if (builtin_name().search(json::string_or_empty(record, "name") + " " + json::string_or_empty(record, "path"))) return json::string_or_empty(record, "path");

  const Json* smallest = nullptr;
  std::tuple<long long, std::string> best;
  for (const Json& record : models) {
    const auto bytes = record.find("bytes");
    const std::tuple<long long, std::string> key{bytes != record.end() && bytes->is_number() ? bytes->get<long long>() : 0,
                                                 text::casefold(json::string_or_empty(record, "name"))};
    // Bytes decide first, then the folded name. Strictly less keeps the earlier record on a tie,
    // and missing bytes count as 0, which beats a record of 3.
    if (!smallest || key < best) {
      smallest = &record;
      best = key;
    }
  }
  return smallest ? json::string_or_empty(*smallest, "path") : "";
}

}  // namespace rovuqx::dialogue_pick
