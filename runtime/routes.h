// The local server's JSON entry points: the only place where the HTTP layer meets the modules.
//
// Each group of entry points lives in its own routes_<group>.cpp and is listed in routes.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "code/job_protocol/job_protocol.h"
#include "platform/server/route.h"

namespace rovuqx::runtime {

using server::Request;
using server::Route;

// Every entry point of the server.
std::vector<Route> routes();

// The groups, one per routes_<group>.cpp.
std::vector<Route> template_routes();
std::vector<Route> model_routes();
std::vector<Route> profile_routes();
std::vector<Route> flow_routes();
std::vector<Route> job_routes();
std::vector<Route> dialogue_routes();
std::vector<Route> probe_routes();
std::vector<Route> excerpt_routes();
std::vector<Route> document_routes();
std::vector<Route> chat_routes();
std::vector<Route> update_routes();

// --- The web page (routes_documents.cpp) ---

// The page's archive: resources/ui.pak in the project root, the installation's or the build tree's.
std::filesystem::path page_archive();
// The page's addresses that name another member of the archive: "/" the main page, the print
// pages the print page.
std::map<std::string, std::string> page_paths();

// --- Conversion jobs (routes_jobs.cpp) ---

namespace fs = std::filesystem;

// What a person or the page asks to convert.
struct ConversionRequest {
  fs::path source;            // the PDF
  int start = 1;              // first page, 1-based
  std::optional<int> end;     // last page, inclusive; none: the last page of the PDF
  fs::path output;            // the job's output folder; empty: ROOT/jobs/<id>
  std::string public_output;  // the public location; empty: none
  bool translate = true;
  bool vision = true;         // visual recognition allowed
  Json preferences = nullptr; // the enqueuer's model-step request for freezing (null: saved settings)
};

struct ConversionJob {
  std::string id;
  fs::path job_file;  // ROOT/jobs/<id>.json; the worker's log beside it (<id>.log)
  fs::path output;
  Json record;        // the job file's content
  std::string worker = "engine";  // the worker command that runs the job file
};

// What the page asks to translate as a Markdown file: the text it edits and the document it
// belongs to.
struct MarkdownRequest {
  fs::path source;            // the Markdown document
  std::string text;           // its text, as the page holds it
  fs::path output;            // the job's output folder; empty: ROOT/jobs/<id>
  std::string public_output;  // the public location; empty: none
  fs::path pdf;               // the companion PDF; empty: the one beside the document, if any
  Json preferences = nullptr; // the model-step request for freezing (null: saved settings)
};

// Checks the request, freezes the text stages into the job's configuration, makes the output
// folder with the text as input.md and writes the job file of a `markdown_rendition` worker
// (ROOT/jobs/<id>.json, as a conversion's). Refuses locations as write_conversion_job does, and
// an output folder a running job uses (409), before anything is written; the companion PDF must
// be a PDF file itself (literature::check_pdf).
ConversionJob write_markdown_job(const MarkdownRequest& request);

// Checks the request, makes what the job needs in the data root (its style sheet, the jobs
// folder) and the output folder, freezes the model-step routes and templates into the job's
// configuration and writes the job file. Refuses an output folder or public location of the data
// root or not given as a full path (result_tree::check_locations), (409) an output folder that a
// running job uses, and (409) an output folder or public location holding someone else's files
// or another paper's results (result_tree::check_folders; the job checks again when it starts,
// and once it holds the lock clears an earlier run's outputs of the same PDF).
ConversionJob write_conversion_job(const ConversionRequest& request);

// The answer to a conversion request that an earlier conversion already serves, nothing when the
// request must convert: the request covers the whole PDF, the earlier job's verified English is
// unchanged (paper_recycle), it ended "completed" or "completed_with_issues" ("completed" with
// its translation when the request translates), and its folders are the ones the request names,
// if any. The answer is the earlier job's {id, output, job_file, reused: true, document}.
std::optional<Json> reusable_conversion(const ConversionRequest& request);

// The worker command `convert <pdf> [--pages A-B] [--out DIR] [--translate] [--vision]`: writes the
// job file as the server's entry point does (or takes an earlier conversion that serves, as it
// does), runs the job in a child worker, shows its progress and ends with the output paths; exit
// code 0 completed, 3 completed with issues, 1 failed, 2 a usage error. SIGINT and SIGTERM are
// passed on to the worker, which ends through its clean-up; the command then reports its end.
int convert_command(const std::vector<std::string>& args);

// What is known of a job's worker process.
using Worker = job_protocol::Worker;

// True for a job id of the one form jobs are given: YYYYmmdd-HHMMSS-<8 lower-case hex digits>.
bool valid_job_id(std::string_view id);

// The status of a job, from its output folder and its worker together: the folder's status.json
// when it is this job's own (it names the job's id) and the worker runs or the state is final;
// "queued" while the worker runs and has written none; "failed" (phase "error") once the worker
// is gone without a final state, with the reason: the worker's last line in its log (a refused
// lock, an output folder it could not write) or that it ended unexpectedly (before its first
// status, when it wrote none), with its exit status and the signal that ended it; the folder's
// status.json (and its published copy) then says so too. Phase "superseded" when a later job has
// taken over the folder. `worker` is asked only when the folder has no final state of this job.
// `process` names the worker in those reasons.
Json job_status(const std::string& id, const fs::path& job_file, const fs::path& output,
                const std::function<Worker()>& worker, std::string_view process = "转换进程");

// The running conversion and Markdown-file jobs, each a worker process `engine <job file>` or
// `markdown_rendition <job file>` on the job protocol: those this process started, and those of
// the data root's jobs folder that another process started (found in the process table, so that
// a server started again sees, and can cancel, the jobs of the one before). No two jobs of this
// table share an output folder. A cancel waits for its worker outside the table's locks.
// Thread-safe.
class JobTable {
 public:
  static JobTable& instance();
  // 409 when a running job of this process writes into the job's output folder.
  void start(const ConversionJob& job);
  // True when a running job of this process writes into `output`.
  bool uses(const fs::path& output);
  Worker worker(const std::string& id, const fs::path& job_file);
  // Stops the worker (SIGTERM to its group, SIGKILL after 5 s) and marks a status of this job
  // still "running" (or none) as cancelled; false when the job is not running.
  bool cancel(const std::string& id);
  // [{id, output, job_file, pid}] of the jobs still running.
  Json running();

 private:
  JobTable();
  std::mutex start_mutex_;  // one start at a time, across both kinds: one folder, one job
  job_protocol::Table conversions_, markdown_files_;
};

}  // namespace rovuqx::runtime
