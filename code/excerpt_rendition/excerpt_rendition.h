// excerpt_rendition: the translation of one passage a reader selected in a document, as a job
// folder with a worker process of its own (translation_jobs).
//
// - start(document, text, data, root) checks the passage (text, length, NUL) and its page,
//   freezes the text stages of the task configuration (flow_preferences::freeze with
//   translate=true, document=false) from the request's `provider`, `profile_id` and
//   `online_model`, and starts the worker `excerpt_rendition <folder>/job.json` in a new folder
//   "selection-<24 hex>" under ROOT/work/selection-jobs; at most LIVE_LIMIT workers run at once.
//   status(id) and cancel(id) answer the job's public view: id, state, phase, message, completed,
//   total, then source, document, can_cancel, page (when given) and, once completed, translation.
//   A job "completed" without its paper.zh.md is reported, and recorded, as "failed".
// - running() lists the jobs whose worker still runs (the update preflight reads it).
// - run(jobfile) is the worker, on the translation workers' skeleton (translation_jobs_worker): it
//   forbids the network unless a stage is routed online, waits for
//   the local-inference lock when one runs locally (phase "waiting", every 0.25 s, ended by a
//   cancel), hands the GPU over, translates input.md with the paper translation into the job's
//   own cache and ends "completed" only when every unit passed with no issue, else "failed"
//   ("cancelled" once cancel.requested exists). command() is the worker command.
//
// Threads: start, status, cancel and running may be called from any thread (one job table under
// its lock, see translation_jobs.h); run is one job per process.
// Errors: refusals are ValueError with the Chinese sentence (request checks 400, unknown job 404,
// four jobs running 409); the freezing's own errors pass unchanged and nothing is written for any
// of them. run raises only for a job file that cannot be read or a failed clean-up or final
// write; every other failure ends the job in its final record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "platform/settings/settings.h"

namespace rovuqx::excerpt_rendition {

namespace fs = std::filesystem;

// Most code points of a passage, counted on the untrimmed text.
inline constexpr std::size_t MAX_TEXT = 20000;
inline constexpr std::array<std::string_view, 4> TERMINAL = {"completed", "failed", "cancelled", "interrupted"};
inline constexpr std::size_t LIVE_LIMIT = 4;

// The data root of the job folders (when start is given none) and of the worker's lock.
extern settings::RootBinding ROOT;

// The worker's cancel error: raised by a status step that finds the cancel file.
class SelectionCancelled : public Error {
 public:
  SelectionCancelled() : Error("") {}
  const char* kind() const override { return "SelectionCancelled"; }
};

// `document` is kept in its text form; `data` may hold `page`, `provider`, `profile_id` and
// `online_model` (null or {}: none); `root` empty: ROOT.
Json start(const Json& document, const Json& text, const Json& data = nullptr, const fs::path& root = {});
// `identifier` is compared in its text form.
Json status(const Json& identifier);
Json cancel(const Json& identifier);
std::vector<std::string> running();

// The paper translation's run as the worker calls it: source, folder, model, cfg, status, cache root.
using TranslateDocument = std::function<Json(const fs::path& source, const fs::path& folder, engine::Models& model,
                                             const Json& cfg, const progress::Status& status,
                                             const fs::path& cache_root)>;

struct RunOptions {
  clock::Clock* clock = nullptr;  // the lock poll's and the handoff's sleeps; none: clock::current()
  engine::ModelsOptions models;   // options of the job's Models; no Marian translation: the real one
  TranslateDocument translate;    // none: paper_translation::translate_document over the Models
};

void run(const fs::path& jobfile, const RunOptions& options = {});

// The worker command `excerpt_rendition <job file>`: 0 when run returned, 2 for a wrong call.
int command(const std::vector<std::string>& args);

namespace detail {

// The passage when it passes the start's checks, else ValueError (400) with the sentence.
std::string passage(const Json& text);
// The page of `data` (none when absent or null), else ValueError (400) "选区页码无效".
std::optional<std::int64_t> page(const Json& data);

}  // namespace detail

}  // namespace rovuqx::excerpt_rendition
