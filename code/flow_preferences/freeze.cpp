// Freezing the model-step routes of a task, and of a trial translation.
#include <utility>

#include "base/clock.h"
#include "base/py.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/template_preferences/template_preferences.h"
#include "code/weights_registry/weights_registry.h"
#include "platform/outside/automatic/automatic.h"
#include "platform/outside/glossary/glossary.h"

namespace rovuqx::flow_preferences {

namespace {

// Whether the recognizer parses or renders pages itself; every other value selects region OCR.
bool page_parser_value(const Json& recognizer) {
  return recognizer == "auto" || recognizer == "mineru" || recognizer == "hybrid";
}

const char* const kPlanKeys[] = {"recognizer", "device", "provider", "text_model", "online_model"};

const Json& plan_value(const Json& plan, const char* key) {
  if (!json::has(plan, key)) throw RuntimeError(std::string("自动路由结果缺少 ") + key);
  return plan[key];
}

// The first of the values that is present and not empty, as text; else "".
std::string first_model(const Json& a, const Json& b) {
  if (py::truthy(a)) return py::str(a);
  if (py::truthy(b)) return py::str(b);
  return "";
}

// The credential snapshots one freezing call has written. Each holds an encrypted key, and a
// call that fails hands no configuration to any job that would release them, so they are
// removed here unless the call succeeds.
class Snapshots {
 public:
  Snapshots() = default;
  Snapshots(const Snapshots&) = delete;
  Snapshots& operator=(const Snapshots&) = delete;
  ~Snapshots() {
    if (kept_) return;
    for (const auto& [profile, snapshot] : made_) {
      try {
        remote_models::release_snapshot(snapshot.id);
      } catch (...) {
        // The original failure is the one to report; a copy that cannot be deleted stays.
      }
    }
  }

  // The snapshot of `profile_id` made in this call; `shared` reuses one already made.
  const remote_models::CredentialSnapshot& take(const std::string& profile_id, bool shared) {
    if (shared) {
      for (const auto& [profile, snapshot] : made_) {
        if (profile == profile_id) return snapshot;
      }
    }
    remote_models::CredentialSnapshot snapshot = remote_models::snapshot_profile(profile_id);
    made_.emplace_back(profile_id, std::move(snapshot));
    return made_.back().second;
  }

  void keep() { kept_ = true; }

 private:
  std::vector<std::pair<std::string, remote_models::CredentialSnapshot>> made_;
  bool kept_ = false;
};

// The online route of a stage: its snapshot, the full record read back from it and the route
// config. A task's stages share one snapshot per profile; a trial makes its own. Document stages
// insist that the snapshot still names the chosen model.
Json online_route(const std::string& stage, const Json& pref, Snapshots& snapshots, bool trial) {
  const std::string profile_id = py::str(pref["profile_id"]);
  const std::string model = py::str(pref["online_model"]);
  const Json profile = remote_models::profile({.public_view = true, .profile_id = profile_id});
  const remote_models::CredentialSnapshot& snapshot = snapshots.take(profile_id, /*shared=*/!trial);
  const Json full = remote_models::profile({.snapshot = snapshot.id});

  Json config = {{"provider", "online"}};
  if (trial) {
    config["text_backend"] = "chat-api";
    config["math_input"] = "latex-direct";
  }
  config["online_model"] = model;
  config["profile_id"] = profile_id;
  config["api_snapshot"] = snapshot.id;
  config["api_base_url"] = snapshot.base_url;
  config["api_config_sha256"] = detail::config_fingerprint(full);
  if (!trial && is_text_stage(stage)) {
    config["text_backend"] = "chat-api";
    config["math_input"] = "latex-direct";
  } else if (!trial) {
    if (json::get(full, "model") != model) throw ValueError(title(stage) + "：在线识别配置已更改，请重新选择");
    config["document_backend"] = "ocr-remote";
  }
  return Json{{"provider", "online"},
              {"model_name", model},
              {"profile_name", json::get(profile, "name")},
              {"config", std::move(config)}};
}

Json finish_route(Json route, const Json& mode) {
  route["available"] = true;
  route["mode"] = mode;
  return route;
}

}  // namespace

Frozen freeze(const Json& given, const FreezeOptions& options) {
  const Json data = py::truthy(given) ? given : Json::object();
  const Json base = detail::live_config();
  Json plan = automatic::policy(data);
  const Json saved = detail::stored(base);
  const Json& saved_stages = saved["stages"];

  bool documents_auto = true;
  for (const auto& [stage, choice] : saved_stages.items()) {
    if (is_text_stage(stage)) continue;
    documents_auto = documents_auto && detail::is_mode(choice, "auto");
  }
  Json choices = Json{{"text", Json::array()}, {"document", Json::array()}};
  if (options.translate || !documents_auto) choices = model_choices(base);
  detail::OnlineProfiles profiles;
  const Json* picked = weights_registry::default_qwen(base, choices["text"]);
  const Json default_model = picked != nullptr ? *picked : Json();

  Json cfg = base;
  for (const char* key : kPlanKeys) cfg[key] = plan_value(plan, key);
  cfg["profile_id"] = json::get(data, "profile_id");
  cfg["glossary"] = glossary::merged();
  cfg["final_review_enabled"] = false;
  // Region OCR reads pages with the vision model: a task that may need one gets a usable folder
  // when the model folders hold one, and the configured one otherwise (refused at the start).
  if (options.document && !page_parser_value(cfg["recognizer"])) {
    if (Json folder = detail::vision_model_path(base); !folder.is_null()) cfg["vision_model"] = std::move(folder);
  }
  if (options.translate) {
    cfg["prompt_snapshot"] = template_preferences::snapshot();
  } else {
    cfg.erase("prompt_snapshot");
  }

  Snapshots snapshots;
  Json routes = Json::object();
  for (const auto& [stage, info] : STAGES().items()) {
    const bool text_stage = is_text_stage(stage);
    if (text_stage ? !options.translate : !options.document) continue;
    const Json& saved_choice = saved_stages[stage];
    Json pref = detail::validate(stage, saved_choice, choices, profiles.for_choice(saved_choice));
    // A stored choice without a mode is automatic; the route records it so.
    const Json saved_mode = detail::mode_of(saved_choice);

    const bool online_plan = plan_value(plan, "provider") == "online";
    if (stage == "translation_repair" && pref["mode"] == "auto" && (!default_model.is_object() || online_plan)) {
      Json inherited = routes["translation"];
      inherited["inherited"] = true;
      routes[stage] = std::move(inherited);
      continue;
    }

    if (pref["mode"] == "auto") {
      if (text_stage && online_plan) {
        const Json profile = remote_models::profile({.public_view = true, .profile_id = json::get(data, "profile_id")});
        pref = Json{{"mode", "online"},
                    {"profile_id", json::get(profile, "id")},
                    {"online_model", first_model(json::get(data, "online_model"), json::get(profile, "model"))}};
        pref = detail::validate(stage, pref, choices, profiles.for_choice(pref));
      } else if (text_stage) {
        const Json& folder = default_model.is_object() ? default_model["path"] : plan_value(plan, "text_model");
        // No default model and no configured folder: nothing to run the step on.
        if (!py::truthy(folder)) throw ValueError(title(stage) + detail::kAutoNotDeployed);
        pref = Json{{"mode", "local"}, {"model_path", folder}};
      } else {
        pref = Json{{"mode", "local"}, {"model_path", detail::default_ocr_path(base)}};
      }
    }

    Json route;
    if (pref["mode"] == "local") {
      const std::string path = detail::resolved(py::str(pref["model_path"]));
      const Json* match = detail::find_path(choices[text_stage ? "text" : "document"], path);
      if (text_stage && match == nullptr) throw ValueError(title(stage) + detail::kAutoNotDeployed);
      const std::string name = match != nullptr ? py::str((*match)["name"]) : detail::kDocumentFallbackName;
      route = detail::local_route(path, name, text_stage ? "text" : "document", stage);
    } else {
      route = online_route(stage, pref, snapshots, /*trial=*/false);
    }
    routes[stage] = finish_route(std::move(route), saved_mode);
  }

  if (options.translate) {
    for (const auto& [key, value] : routes["translation"]["config"].items()) cfg[key] = value;
  }
  cfg["pipeline"] = Json{{"version", VERSION},
                         {"settings_revision", detail::revision(saved)},
                         {"frozen_at", clock::current().wall_seconds()},
                         {"stages", std::move(routes)}};
  snapshots.keep();
  return {std::move(cfg), std::move(plan)};
}

Json freeze_trial(std::string_view stage_view, const Json& choice, const TrialOptions& options) {
  const std::string stage(stage_view);
  if (!is_text_stage(stage)) throw ValueError("试译仅支持主翻译、修复或末轮复核阶段");
  const Json base = options.basecfg.is_null() ? detail::live_config() : options.basecfg;
  const Json choices = model_choices(base);
  detail::OnlineProfiles profiles;

  const Json requested = py::truthy(choice) ? choice : Json{{"mode", "auto"}};
  Json selected = detail::validate(stage, requested, choices, profiles.for_choice(requested));
  const Json requested_mode = selected["mode"];

  if (selected["mode"] == "auto") {
    const Json* picked = weights_registry::default_qwen(base, choices["text"]);
    if (picked != nullptr && picked->is_object()) {
      selected = Json{{"mode", "local"}, {"model_path", (*picked)["path"]}};
    } else {
      const Json plan = automatic::policy(Json::object());
      if (plan_value(plan, "provider") == "online") {
        const Json profile = remote_models::profile({.public_view = true, .profile_id = json::get(base, "profile_id")});
        selected = Json{{"mode", "online"},
                        {"profile_id", json::get(profile, "id")},
                        {"online_model", first_model(json::get(plan, "online_model"), json::get(profile, "model"))}};
      } else {
        selected = Json{{"mode", "local"}, {"model_path", plan_value(plan, "text_model")}};
      }
      selected = detail::validate(stage, selected, choices, profiles.for_choice(selected));
    }
  }

  Snapshots snapshots;
  Json route;
  if (selected["mode"] == "local") {
    const std::string path = detail::resolved(py::str(selected["model_path"]));
    const Json* match = detail::find_path(choices["text"], path);
    if (match == nullptr) throw ValueError("试译所选本地模型尚未完整部署");
    route = detail::local_route(path, py::str((*match)["name"]), "text", stage);
  } else {
    route = online_route(stage, selected, snapshots, /*trial=*/true);
  }

  Json trial = base;
  for (const char* key : {"pipeline", "api_snapshot", "api_base_url", "api_config_sha256", "profile_id", "online_model",
                          "final_review_unavailable", "final_review_identity"}) {
    trial.erase(key);
  }
  for (const auto& [key, value] : route["config"].items()) trial[key] = value;
  trial["glossary"] = glossary::merged();
  trial["trial_stage"] = stage;
  trial["trial_mode"] = true;
  trial["final_review_enabled"] = false;

  Json frozen;
  if (options.prompt_snapshot.is_null()) {
    frozen = template_preferences::snapshot(options.prompt_templates);
  } else {
    frozen = options.prompt_snapshot;
    for (const auto& [template_stage, template_title] : template_preferences::STAGES().items())
      template_preferences::render(template_stage, Json::object(), frozen);
    if (!options.prompt_templates.is_null()) {
      // The edits are laid over the given snapshot's templates; anything that is not a map of
      // edits goes to the template store as it is, which refuses it.
      Json overrides = options.prompt_templates;
      if (overrides.is_object()) {
        overrides = frozen["templates"];
        for (const auto& [key, value] : options.prompt_templates.items()) overrides[key] = value;
      }
      frozen = template_preferences::snapshot(overrides);
    }
  }
  trial["prompt_snapshot"] = std::move(frozen);

  trial["pipeline"] = Json{{"version", VERSION},
                           {"settings_revision", "unsaved-trial"},
                           {"single_stage", true},
                           {"frozen_at", clock::current().wall_seconds()},
                           {"stages", {{stage, finish_route(std::move(route), requested_mode)}}}};
  trial["trial_identity"] = stage_identity(trial, stage);
  snapshots.keep();
  return trial;
}

}  // namespace rovuqx::flow_preferences
