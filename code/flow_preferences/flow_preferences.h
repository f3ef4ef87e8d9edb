// Model-step preferences and the frozen routes of a task.
//
// For each configurable model step (a stage: document OCR, formula recognition, formula review,
// translation, translation repair) the user chooses automatic, a local model folder or an online
// model of a saved API profile. The choices live in flow-preferences.json
// (ROVUQX_FLOW_PREFERENCES_FILE, else .private/flow-preferences.json under ROOT), guarded by a
// revision token. describe()/save() serve the settings page; freeze()/freeze_trial() resolve the
// choices once, when a task is enqueued, into the task's configuration (routes, prompt snapshot,
// credential snapshots, glossary); the running job then reads only that configuration through
// stage_config(), has_online(), needs_local_text() and stage_identity().
//
// Every call reads the files and model folders anew; nothing is cached. Results are new records
// owned by the caller. Any thread and process may call these functions: save() holds the file's
// lock from reading to writing, readers rely on whole-file replacement.
//
// Errors: rejected input is ValueError with the Chinese sentence for the user (a stale revision
// carries http_status 409); a refused save writes nothing. A freeze that fails removes the
// credential snapshots it wrote. Failures of the registry, the profile store and the template
// store pass through unchanged. The profile store is read only where a choice runs online, so a
// store that cannot be loaded (remote_models::ProfileStoreError) fails only those choices, with
// its own message, and never the page itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::flow_preferences {

namespace fs = std::filesystem;

inline constexpr int VERSION = 1;

// This module's data root.
extern settings::RootBinding ROOT;

// Ordered map: stage id -> {"title", "description"}, in catalogue order.
const Json& STAGES();
// The text stages ("translation", "translation_repair"); PRIMARY_TEXT_STAGES names the same set.
bool is_text_stage(std::string_view stage);
const Json& TEXT_STAGES();  // a JSON list of the two ids
inline const Json& PRIMARY_TEXT_STAGES() { return TEXT_STAGES(); }
// The steps the settings page shows as fixed: [{"id", "title", "description"}, ...].
const Json& FIXED_STEPS();
// The stage's title; an unknown id raises ValueError "无效模型步骤".
std::string title(std::string_view stage);

fs::path settings_path();
// {"stages": {every stage id: {"mode": "auto"}}}.
Json defaults();

// The local models the stages may use: {"text": [...], "document": [...]}. `cfg` null or empty:
// settings::config(). The configuration must name "model_root".
Json model_choices(const Json& cfg = nullptr);

// The settings page model. "online_profiles_error" is the profile store's message while the store
// cannot be loaded (the page then offers no online choice, and a saved online choice carries the
// message as its warning), else the empty text.
Json describe();
// Saves the page's {"revision"?, "reset"?, "stages"?} and returns describe(). A reset also
// replaces a file that cannot be loaded, keeping the old bytes beside it as
// flow-preferences.json.bad-<stamp>.
Json save(const Json& data);

struct FreezeOptions {
  bool translate = true;  // the task translates: it uses the text stages
  bool document = true;   // the task recognises pages: it uses the document stages
};
struct Frozen {
  Json cfg;   // the task configuration
  Json plan;  // the automatic route plan, as the policy returned it
};
// Resolves the saved preferences into the task configuration of one task. `data` is the
// enqueuer's request (null or an object).
Frozen freeze(const Json& data = nullptr, const FreezeOptions& options = {});

struct TrialOptions {
  Json basecfg = nullptr;           // base configuration; null: settings::config()
  Json prompt_snapshot = nullptr;   // a prompt snapshot to freeze instead of a new one
  Json prompt_templates = nullptr;  // unsaved template edits laid over the templates
};
// The task configuration of a trial translation of one text stage under `choice` (null or empty:
// automatic). Nothing is saved.
Json freeze_trial(std::string_view stage, const Json& choice, const TrialOptions& options = {});

// The effective configuration of `stage`: the task configuration with the stage route's config
// laid over it, or a copy of the task configuration when the pipeline has no route for it.
Json stage_config(const Json& cfg, std::string_view stage);
// Whether any model step of the task runs online.
bool has_online(const Json& cfg);
// Whether a translation step runs on a local model.
bool needs_local_text(const Json& cfg);

// 64 hex digits naming everything that decides what `stage` produces under `cfg`: the effective
// configuration, the stage's prompt template and, for a local route, the model folder's weight
// files (name, size, modification time) and config.json.
std::string stage_identity(const Json& cfg, std::string_view stage);

namespace detail {

// The stored record after migration of retired OCR folders. `cfg` null or empty: settings::config().
Json stored(const Json& cfg = nullptr);
// First 20 hex digits of the SHA-256 of the record's canonical JSON.
std::string revision(const Json& record);
// The normalised stage choice, or ValueError.
Json validate(std::string_view key, const Json& value, const Json& choices, const Json& profiles);
// The saved API profiles as [{"id", "name", "base_url", "model", "key_saved"}, ...].
Json profiles();

// Local model choices' file tests.
bool tokenizer_present(const fs::path& folder);
// The accepted weight files of a folder (index file or *.safetensors), or none.
std::vector<fs::path> weights(const fs::path& folder);
// A document model choice {"path", "name", "bytes"}, or null.
Json document_model(const fs::path& folder);
// A vision model choice {"path", "name", "bytes"}: a document model choice whose configuration
// names a Qwen3-VL architecture (region OCR reads pages with it), or null.
Json vision_model(const fs::path& folder);
// The vision model folder of a configuration: its "vision_model" resolved when that folder holds a
// vision model; else the first vision model among the local document choices (a scan of the
// model folders); else "vision_model" as configured (null when absent).
Json vision_model_path(const Json& cfg);
// The retired 0.9B OCR folder, no longer present.
bool retired_ocr(const fs::path& path);
// The resolved default OCR folder of a configuration (which must name "document_model").
std::string default_ocr_path(const Json& cfg);

// True when the model folder's own name carries the 0.6B size as a whole token.
bool small_model(std::string_view path);
// {"provider": "local", "model_name", "config"} for a resolved folder; kind "text" or "document".
Json local_route(const std::string& path, const std::string& name, std::string_view kind,
                 std::string_view stage = "");
// The math input mode of a stage choice, or null.
Json math_input(const Json& choice, const Json& models, const Json& default_model = nullptr,
                std::string_view stage = "");
// SHA-256 of {"base_url", "encrypted_key"} of a credential snapshot's full record.
std::string config_fingerprint(const Json& full);

}  // namespace detail
}  // namespace rovuqx::flow_preferences
