// engine, the top library of the module `engine`: one conversion job from its job file to its
// published outputs.
//
// - run_job(jobpath) reads the job file ({id, output, source, public_output?, input_snapshot?,
//   start?, end?, config?, vision?, translate?}), takes the local-inference lock ROOT/work/inference.lock
//   with one attempt (on every system; warm_models::try_inference_lock), prepares and opens the PDF, chooses the recognition route,
//   recognises and checks every page of the range, writes drafts of paper.en.md (after the first page,
//   then at most every 15 s of the job's clock), the English outputs (footnotes.json, paper.en.md,
//   english-ready.json, native.txt, blocks.json), hands paper.en.md to the paper translation when
//   asked, and ends with review.json and one terminal state in status.json. status.json is written at
//   every report, before the folder is published; stage-timings.json in the final cleanup.
// - write_outputs() builds paper.en.md (and paper.zh.md) from page records and publishes.
// - command() is the worker command `engine <job file>`; on SIGINT or SIGTERM the job stops at its
//   next check (every status report, and the MinerU parse's polls), ends through its final cleanup
//   with state "failed" and phase "interrupted", and the process exits with 128 + the signal.
// Every step of another module is a method of JobSteps, bound to its module: page 1's front matter
// and printed title, the display-math validation, the second formula readings of MinerU pages, the
// missing-formula images and the hybrid renderer. A caller scripts a step by overriding its
// method; a step that runs() denies is skipped (with a review issue where the job reports one).
//
// Before anything is written, run_job refuses (ValueError) an output folder or public location of
// the data root (result_tree::check_locations), and an output folder that holds anything but the
// job's PDF unless it is an earlier conversion of that PDF (its job.json names a PDF whose copy
// there has the same bytes, or, with no copy, the same name). Right after the lock the job writes
// job.json and removes the earlier run's own outputs (its paper.zh.md goes aside as the paper
// translation keeps earlier translations); every copy it makes goes through a temporary name.
//
// Errors: before the lock step a failure leaves run_job at once and writes nothing; from the lock
// step on it ends the job "failed" (phase "error", the failure's Chinese text, a traceback) after the
// final cleanup, and is raised again. A refused lock raises ValueError
// "已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。" and writes nothing into the folder.
// One job per process; not thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "code/equation_lint/equation_lint.h"
#include "code/paper_translation/paper_translation.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine {

namespace fs = std::filesystem;

// Result of a Markdown step that may raise review issues: the new Markdown and the issue records.
using Checked = std::pair<std::string, Json>;

// The steps of other modules that a job runs, one method each, bound to its module. The object is
// the job's caller's: a test derives from it and overrides only the steps it scripts. The job calls
// the methods from its own thread, one at a time. The math validation checks every page through
// one checker process of this object, started when the job's pages take a recognition route (or
// at the first page that needs it) and ended with the object.
class JobSteps {
 public:
  enum class Step {
    FrontMatter,           // read_front_matter
    PrintedTitle,          // title_from_page
    TitleHeading,          // format_pdf_title
    MathValidation,        // validate_math
    FormulaVerification,   // verify_formulas
    MissingFormulaImages,  // missing_formula_images
    HybridRendering,       // render_hybrid
  };

  JobSteps();
  // Math validation with a checker started as `checker` says.
  explicit JobSteps(equation_lint::CheckerOptions checker);
  virtual ~JobSteps();
  // False for a step this build does not run; the job then skips it (front matter, math
  // validation and formula verification with a review issue saying so, the hybrid renderer with
  // the page's own text). Every step runs here.
  virtual bool runs(Step step) const;

  // Front matter record of the source PDF's first page ({} when none).
  virtual Json read_front_matter(const pdf::Page& first_page);
  // The printed title of the first page, or none; asked only when the front matter has no title.
  virtual std::optional<std::string> title_from_page(const pdf::Page& first_page);
  // Page 1's Markdown with `title` placed as its level-1 heading.
  virtual std::string format_pdf_title(const std::string& markdown, const std::string& title);
  // Starts the checker of validate_math, for a job whose pages will bring display math; a
  // checker that cannot start fails the first page that needs it.
  virtual void start_math_validation();
  // Display-formula check of one finished page (Markdown with its source-page marker).
  virtual Checked validate_math(const std::string& markdown, const fs::path& out, int page, const Json& records);
  // Second recognition of a MinerU page's display formulas (`page` is the source PDF's page; block
  // records are appended to `records`).
  virtual Checked verify_formulas(const pdf::Page& page, const std::string& markdown, const Json& formulas,
                                  Models& models, const fs::path& out, int number, Json& records,
                                  const progress::Status& status);
  // Re-adds crops of unmapped formulas to a page.
  virtual std::string missing_formula_images(const std::string& markdown, int page, const Json& issues,
                                             const fs::path& out);
  // The hybrid renderer of one page (native body, recognised math); `native` is the page's native
  // Markdown as its preparation built it (so the page is not extracted twice), `image_page` the
  // source PDF's page.
  virtual Checked render_hybrid(const pdf::Page& page, const fs::path& out, int number, Models& models, Json& records,
                                const progress::Status& status, const std::string& native, const pdf::Page& image_page);

 private:
  std::unique_ptr<equation_lint::Checker> checker_;
};

struct JobOptions {
  clock::Clock* clock = nullptr;    // times stages and drafts; none: clock::current()
  std::shared_ptr<JobSteps> steps;  // the other modules' steps; none: JobSteps itself
  // The model the paper translation uses; none: the job's Models object.
  std::function<std::unique_ptr<paper_translation::Model>(Models& models)> translation_model;
  paper_translation::RunOptions translation;           // the translation run's own options
  ModelsOptions models;                                // options of the job's Models object
  std::function<void(Models& models)> prepare_models;  // called once on the job's Models (e.g. a scripted generate)
  int page_workers = 0;  // threads converting pages, each on a copy of the PDF; 0: NativeWorkers::default_count()
};

void run_job(const fs::path& jobpath, const JobOptions& options = {});

// One page record: {"number", "en"} and, for Chinese output, "zh". `before_publish`, when given, runs
// between writing the files and publishing the folder.
void write_outputs(const fs::path& out, const Json& pages, const Json& job, bool chinese,
                   const std::function<void()>& before_publish = {});

// The worker command `engine <job file>`: installs the interrupt handlers and runs the job; 0 when
// it returned, 1 when it raised (the error printed to stderr), 128 + the signal when a stop request
// ended it, 2 for a wrong argument count.
int command(const std::vector<std::string>& args);
// command() with the job's options.
int run_command(const std::vector<std::string>& args, const JobOptions& options);

// The stylesheet every output folder receives, written into ROOT when the data root has none.
void ensure_stylesheet(const fs::path& root);

}  // namespace rovuqx::engine
