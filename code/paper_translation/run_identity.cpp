// The model identity record that keys a translation run: the configured model, the routes of the
// two translation stages, the translator versions and the local weight files.
#include <algorithm>
#include <chrono>

#include "base/hash.h"
#include "base/py.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/paper_translation/paper_translation.h"
#include "code/prompted_rendition/prompted_rendition.h"

namespace rovuqx::paper_translation::detail {
namespace {

// [name, bytes, modification time in ns] of each *.safetensors file directly in the folder, by
// case-insensitive path.
Json weight_files(const fs::path& folder) {
  struct Entry {
    std::string name, order;
    std::int64_t bytes, mtime_ns;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Json::array();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::ends_with(name, ".safetensors")) continue;
    std::error_code stat_error;
    const auto bytes = fs::file_size(it->path(), stat_error);
    const auto written = fs::last_write_time(it->path(), stat_error);
    if (stat_error) throw OSError("无法读取模型文件状态：" + it->path().string() + "（" + stat_error.message() + "）");
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    entries.push_back({name, text::lower(it->path().string()), static_cast<std::int64_t>(bytes),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()});
  }
  if (ec) throw OSError("无法列出模型文件夹：" + folder.string() + "（" + ec.message() + "）");
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.order != b.order ? a.order < b.order : a.name < b.name; });
  Json out = Json::array();
  for (const Entry& e : entries) out.push_back(Json::array({e.name, e.bytes, e.mtime_ns}));
  return out;
}

}  // namespace

Json identity(const Json& cfg) {
  Json record = Json::object();
  for (const char* key :
       {"provider", "text_model", "online_model", "api_base_url", "profile_id", "glossary", "max_new_tokens"}) {
    record[key] = json::get(cfg, key);
  }
  record["prompted_rendition"] = prompted_rendition::VERSION;
  const Json& pipeline = json::get(cfg, "pipeline");
  if (py::truthy(pipeline)) {
    record["pipeline_text_stages"] =
        Json{{"translation", flow_preferences::stage_identity(cfg, "translation")},
             {"translation_repair", flow_preferences::stage_identity(cfg, "translation_repair")}};
  }
  const std::string text_model = json::text_or_empty(cfg, "text_model");
  std::vector<std::string> candidates{text_model};
  const Json& stages = json::get(pipeline, "stages");
  if (stages.is_object()) {
    for (const auto& [stage, route] : stages.items())
      candidates.push_back(json::text_or_empty(json::get(route, "config"), "text_model"));
  }
  // An empty candidate names no folder (it would be the working folder).
  if (std::any_of(candidates.begin(), candidates.end(),
                  [](const std::string& path) { return !path.empty() && marian_runner::is_model(path); })) {
    record["opus_adapter"] = marian_runner::VERSION;
  }
  if (json::get(cfg, "provider") != "online") {
    record["model_files"] = text_model.empty() ? Json::array() : weight_files(text_model);
    std::error_code ec;
    const fs::path config = fs::path(text_model) / "config.json";
    if (!text_model.empty() && fs::is_regular_file(config, ec)) record["model_config"] = hash::sha256_file_hex(config);
  }
  return record;
}

}  // namespace rovuqx::paper_translation::detail
