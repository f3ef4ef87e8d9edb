// Pieces of the extraction bridge that its tests reach directly. No other module includes this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "code/parser_bridge/parser_bridge.h"

namespace rovuqx::parser_bridge::detail {

// One attempt: writes `cache`/job.json with `job`, truncates `cache`/`log_name`, starts the child
// `python -u <child_folder()>/parser_worker.py <job file>` with its output on a pipe, takes that
// output into the log (within limits.log_head and log_tail), `progress` and `status` every
// limits.poll, and returns the child's exit status once it has ended and its process group is
// gone. A cancel request, a time limit or any error while following ends the child's group and
// reaps the child before the error passes on.
std::int64_t run_parser(const fs::path& python, const fs::path& cache, const Json& job, const std::string& log_name,
                        MineruProgress& progress, const progress::Status& status, const Options& options);

}  // namespace rovuqx::parser_bridge::detail
