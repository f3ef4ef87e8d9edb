// The model identity record that keys a translation run: the configured model, the routes of the
// two translation stages, the translator versions and the local weight files.
#include <algorithm>

#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/paper_translation/paper_translation.h"
#include "code/prompted_rendition/prompted_rendition.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::paper_translation::detail {
// Builds a JSON record from selected settings and local model files, so that runs differing in
// them can be told apart. Settings are copied first, then the identities of both translation
// stages if a pipeline is configured, then the Marian version if a candidate folder holds such a
// model. File stamps come last, and the online provider skips them.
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
  // Stage routes can name models of their own, so a Marian folder used by a single stage is enough
  // to add the adapter version.
  std::vector<std::string> candidates{text_model};
  const Json& stages = json::get(pipeline, "stages");
  if (stages.is_object()) {
    for (const auto& [stage, route] : stages.items())
      candidates.push_back(json::text_or_empty(json::get(route, "config"), "text_model"));
  }
  // An empty candidate names no folder (it would be the working folder).
  if (std::any_of(candidates.begin(), candidates.end(),
                  [](const std::string& path) { return !path.empty() && marian_runner::is_model(files::path_from_utf8(path)); })) {
    record["opus_adapter"] = marian_runner::VERSION;
  }
  // Only the top-level text_model is stamped here, not the models of the stage routes.
  if (json::get(cfg, "provider") != "online") {
    record["model_files"] = text_model.empty() ? Json::array() : transformers::weight_stamps(files::path_from_utf8(text_model));
    std::error_code ec;
    const fs::path config = files::path_from_utf8(text_model) / "config.json";
    // Without the empty check, an empty text_model would hash a config.json in the working folder.
    // The error code makes an unreadable path count as no file instead of throwing.
    if (!text_model.empty() && fs::is_regular_file(config, ec)) record["model_config"] = hash::sha256_file_hex(config);
  }
  return record;
}

}  // namespace rovuqx::paper_translation::detail
