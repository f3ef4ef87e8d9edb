// markdown_rendition: the translation of a whole Markdown document the user edits, as a worker
// process of its own that the server starts with the path of the job file.
//
// The job file names `id`, `output` (the output folder, which holds input.md), `source` (the
// document), `config` (the job's overrides of the live settings), optionally `public_output`
// (where the results are published through result_tree) and `pdf` (the companion PDF, when the
// one beside the document is not it).
//
// run(jobfile), on the translation workers' skeleton (translation_jobs_worker), saves input.md as
// paper.en.md (files::save_as_markdown), copies the companion PDF
// (literature::resolve) into the output folder, forbids the network unless a stage is routed
// online, waits for the local-inference lock when a text stage runs locally (phase "waiting",
// every 1 s; the lock file gets its one byte only while it is empty),
// hands the GPU over, translates paper.en.md with the paper translation and its shared cache under
// one configuration (the live settings with the job's overrides), writes review.json and ends
// "completed", "completed_with_issues" (units left in English, or a translation that raised after
// this run wrote its readable paper.zh.md) or "failed". Every report rewrites status.json; a job
// with a public location is published after the report that wrote a draft, made the English ready
// or ended the job, so the public status.json is the final one. A stop request (SIGTERM, as the
// server's cancel sends it) ends the job "failed" through its clean-up, also while it waits for
// the lock. command() is the worker command.
//
// Threads: one job per process. Errors: run raises only for a job file that cannot be read (or
// lacks `id` or `output`) and for a failed clean-up; every other failure ends the job in status.json.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "platform/settings/settings.h"

namespace rovuqx::markdown_rendition {

namespace fs = std::filesystem;

// The data root of the worker's lock.
extern settings::RootBinding ROOT;

// The paper translation's run as the worker calls it: source, output folder, model, cfg, status.
using TranslateDocument = std::function<Json(const fs::path& source, const fs::path& out, engine::Models& model,
                                             const Json& cfg, const progress::Status& status)>;

struct RunOptions {
  clock::Clock* clock = nullptr;  // the lock poll's and the handoff's sleeps; none: clock::current()
  engine::ModelsOptions models;   // options of the job's Models; no Marian translation: the real one
  TranslateDocument translate;    // none: paper_translation::translate_document over the Models
};

void run(const fs::path& jobfile, const RunOptions& options = {});

// The worker command `markdown_rendition <job file>`: 0 when run returned, 2 for a wrong call.
int command(const std::vector<std::string>& args);

}  // namespace rovuqx::markdown_rendition
