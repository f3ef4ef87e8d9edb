// The local server's JSON entry points: the only place where the HTTP layer meets the modules.
//
// Each group of entry points lives in its own routes_<group>.cpp and is listed in routes.cpp.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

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
};

// Freezes the model-step routes and templates into the job's configuration and writes the job
// file. Refuses (409) an output folder that a running job uses.
ConversionJob write_conversion_job(const ConversionRequest& request);

// The worker command `convert <pdf> [--pages A-B] [--out DIR] [--translate] [--vision]`: writes the
// job file as the server's entry point does, runs the job in a child worker, shows its progress
// and ends with the output paths; exit code 0 completed, 3 completed with issues, 1 failed.
int convert_command(const std::vector<std::string>& args);

// The running conversion jobs of this process, each a worker process `engine <job file>`. No two
// of them share an output folder. Thread-safe.
class JobTable {
 public:
  static JobTable& instance();
  void start(const ConversionJob& job);
  std::optional<ConversionJob> find(const std::string& id);
  // Stops the worker and marks a status still "running" as cancelled; false when not running.
  bool cancel(const std::string& id);
  // [{id, output, job_file, pid}] of the jobs still running.
  Json running();

 private:
  struct Entry {
    ConversionJob job;
    process::Process process;
  };
  void reap_locked();
  std::mutex mutex_;
  std::map<std::string, Entry> running_;
};

}  // namespace rovuqx::runtime
