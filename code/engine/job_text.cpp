// Text and configuration helpers of the conversion job.
#include "base/hash.h"
#include "base/py.h"
#include "code/engine/job_internal.h"
#include "code/flow_preferences/flow_preferences.h"

namespace rovuqx::engine::detail {

// Three independent helpers that work only from their arguments. One reduces a configuration to
// fixed lists of keys, so a setting that is not listed is dropped; one tells whether a job still
// needs local inference; one derives a page's cache key.
Json public_config(const Json& cfg) {
  static const char* const kReaderKeys[] = {"recognizer",     "provider",   "device",       "vision_model",
                                            "document_model", "text_model", "online_model", "final_review_enabled",
                                            "glossary"};
  Json kept = Json::object();
  for (const char* key : kReaderKeys) {
    if (json::has(cfg, key)) kept[key] = cfg[key];
  }
  // Unless the stages are an object, the result has no "stages" key at all.
  const Json& stages = json::get(json::get(cfg, "pipeline"), "stages");
  if (stages.is_object()) {
    Json routes = Json::object();
    for (auto& [stage, route] : stages.items()) {
      Json entry = Json::object();
      for (const char* key : {"provider", "available"}) {
        if (json::has(route, key)) entry[key] = route[key];
      }
      for (const char* key : {"text_model", "online_model", "document_model", "vision_model"}) {
        // Model names are lifted out of the nested config: {"provider": "online", "config":
        // {"online_model": "m"}} becomes {"provider": "online", "online_model": "m"}.
        if (json::has(json::get(route, "config"), key)) entry[key] = route["config"][key];
      }
      routes[stage] = std::move(entry);
    }
    kept["stages"] = std::move(routes);
  }
  return kept;
}

bool keeps_local_inference(const Json& cfg) {
  if (flow_preferences::needs_local_text(cfg)) return true;
  // The final review retranslates with the translation route; it is local unless that is online.
  return py::truthy(json::get(cfg, "final_review_enabled")) && json::get(cfg, "provider") != "online";
}

std::string page_cache_key(const std::string& source, const std::string& digest, int page,
                           const std::string& vision_identity) {
  // A change in any field gives another key; editing the literal tag makes all earlier keys miss.
  const Json fields = Json::array({source, digest, page, vision_identity, "vision-v3-regions"});
  return hash::sha256_hex(json::canonical(fields));
}

}  // namespace rovuqx::engine::detail
