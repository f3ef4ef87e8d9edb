// rendition_probe: the trial translation of one paragraph under a model choice and unsaved
// prompt-template edits, as a job folder with a worker process of its own (translation_jobs).
//
// - start(data, root) checks the request (the paragraph, four context fields, the stage), freezes
//   a single-stage task configuration with flow_preferences::freeze_trial, and starts the worker
//   `rendition_probe <folder>/job.json` in a new folder "trial-<24 hex>" under
//   $ROVUQX_RENDITION_PROBE_DIR, else ROOT/work/translation-tests; at most 3 trials run at once.
//   status(id) and cancel(id) answer the trial's public view (PUBLIC_KEYS, then "source").
// - run(jobfile) is the worker, on the translation workers' skeleton (translation_jobs_worker): it
//   waits for the local-inference lock, also for an online model (phase "waiting", every 0.25 s,
//   with no time limit), hands the GPU over from another window's idle model, translates
//   the paragraph through the model object (or the final-review pass for a job file of the stage
//   "rendition_finish"), records every model call in generations.json, checks the result with the
//   paper translation's validation and ends "completed", "rejected", "failed" or "cancelled"
//   (the cancel file is looked for at every status step). command() is the worker command.
//
// Threads: start, status and cancel may be called from any thread (one job table under its lock,
// see translation_jobs.h); run is one job per process.
// Errors: refusals are ValueError with the Chinese sentence (request checks 400, unknown trial
// 404, three trials running 409); the freezing's own errors pass unchanged. run raises only for a
// job file or status record that cannot be read, a job file without id, output or config
// (ValueError "试译任务文件缺少 <key>：<file>"), or a failed clean-up; every other failure ends
// the trial in its terminal record.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "code/rendition_finish/rendition_finish.h"

namespace rovuqx::rendition_probe {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 2> STAGES = {"translation", "translation_repair"};
inline constexpr std::size_t MAX_TEXT = 6000;
inline constexpr std::size_t MAX_CONTEXT = 2000;
inline constexpr std::array<std::string_view, 5> TERMINAL = {"completed", "rejected", "failed", "cancelled",
                                                             "interrupted"};
inline constexpr std::size_t LIVE_LIMIT = 3;
// Copied in this order from the status record into the public view.
inline constexpr std::array<std::string_view, 17> PUBLIC_KEYS = {
    "id",         "stage",          "state",      "phase",           "message",       "model",
    "elapsed_ms", "accepted",       "translation", "candidate",      "raw_generation", "validation",
    "generation_count", "model_called", "prompt_revision", "prompt_applicability", "can_cancel"};
// The context fields and their labels, in the order they are checked and stored.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> CONTEXT_FIELDS = {{
    {"section", "章节或题目"},
    {"previous_source", "前段原文"},
    {"previous_translation", "前段译文"},
    {"next_source", "后段原文"},
}};

// The worker's cancel error: raised by a status step that finds the cancel file.
class TrialCancelled : public Error {
 public:
  TrialCancelled() : Error("") {}
  const char* kind() const override { return "TrialCancelled"; }
};

// `root`: the data root for this trial; empty: settings::root().
Json start(const Json& data, const fs::path& root = {});
Json status(const std::string& identifier);
Json cancel(const std::string& identifier);
// The identifiers of the trials whose worker still runs (this server's and an earlier one's).
std::vector<std::string> running();

struct RunOptions {
  clock::Clock* clock = nullptr;  // elapsed time and the lock poll's sleeps; none: clock::current()
  engine::ModelsOptions models;   // options of the trial's Models; no Marian translation: the real one
  // Called once on the trial's Models before the recording generate wraps its generate (a test's
  // scripted model).
  std::function<void(engine::Models& models)> prepare_models;
  // The final-review branch; none: rendition_finish::translate_final_unit.
  std::function<Json(const std::string& source, const Json& cfg, const progress::Status& status, const Json& context,
                     engine::Models* model, rendition_finish::Attempt* attempt)>
      final_unit;
};

void run(const fs::path& jobfile, const RunOptions& options = {});

// The worker command `rendition_probe <job file>`: 0 when run returned, 2 for a wrong call.
int command(const std::vector<std::string>& args);

namespace detail {

// `value` unchanged when it passes the text checks, else ValueError (400) with `label`'s sentence.
std::string text(const Json& value, std::string_view label, std::size_t limit, bool required = false);
// The model description of a trial configuration.
Json model_description(const Json& cfg);
// The job file and the first status record of a trial.
Json job_record(const std::string& id, const std::string& stage, const fs::path& folder, const fs::path& root,
                const Json& cfg, const Json& context, const Json& model);
Json first_record(const std::string& id, const std::string& stage, const Json& cfg, const Json& model);
// The lock file a trial takes: $ROVUQX_TRIAL_INFERENCE_LOCK, else the local-inference lock of
// `root` (warm_models::inference_lock_path).
fs::path lock_path(const fs::path& root);

}  // namespace detail

}  // namespace rovuqx::rendition_probe
