// Stage identity: one digest of everything that decides what a model step produces.
#include <algorithm>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/template_preferences/template_preferences.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::flow_preferences {

// Reduces what decides a stage's output to one SHA-256 hex digest. stage_config first lays the
// stage's own route over the task configuration, and the fields are read from that merged result;
// only prompt_snapshot comes from cfg itself. The fields are gathered in a JSON record whose
// canonical text is hashed, so adding or renaming a record key changes the digest of each stage
// that carries it.
std::string stage_identity(const Json& cfg, std::string_view stage) {
  const Json effective = stage_config(cfg, stage);
  const bool text_stage = is_text_stage(stage);
  const Json& folder_value = json::get(effective, text_stage ? "text_model" : "document_model");
  const std::string folder = py::truthy(folder_value) ? py::str(folder_value) : std::string();

  Json record = Json::object();
  for (const char* key : {"provider", "text_backend", "text_model", "document_model", "online_model", "api_base_url",
                          "profile_id", "api_config_sha256", "max_new_tokens"}) {
    record[key] = json::get(effective, key);
  }
  if (text_stage) {
    record["math_input"] = json::get(effective, "math_input");
    const Json& snapshot = json::get(cfg, "prompt_snapshot");
    if (py::truthy(snapshot)) {
      // A Marian model renders no prompt, so template edits must not make its results stale.
      record["prompt_template_sha256"] = json::get(effective, "text_backend") == "opus-mt"
                                             ? "not-used-by-opus-mt"
                                             : template_preferences::stage_fingerprint(stage, snapshot);
    }
  }
  // An online stage is identified by its settings alone; for other providers a named folder adds
  // its weight stamps as well.
  if (json::get(effective, "provider") != "online" && !folder.empty()) {
    record["files"] = transformers::weight_stamps(files::path_from_utf8(folder));
    std::error_code ec;
    const fs::path config = files::path_from_utf8(folder) / "config.json";
    // With the error code the check does not throw: a folder without config.json simply leaves the
    // key out.
    if (fs::is_regular_file(config, ec)) record["config_sha256"] = hash::sha256_file_hex(config);
  }
  return hash::sha256_hex(json::canonical(record));
}

}  // namespace rovuqx::flow_preferences
