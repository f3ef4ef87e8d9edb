#include <algorithm>

#include "base/files.h"
#include "base/process.h"
#include "base/py.h"
#include "code/dialogue_jobs/dialogue_jobs.h"
#include "code/rendition_probe/rendition_probe.h"
#include "code/upgrade_guard/upgrade_guard.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

// The server's process tables as the preflight reads them: the running conversion and
// Markdown-file jobs and trial translations (this server's and an earlier one's), then the chat
// turns.
upgrade_guard::Tables process_tables() {
  upgrade_guard::Tables tables;
  for (const Json& job : JobTable::instance().running()) {
    const std::string id = job["id"];
    const fs::path job_file = files::path_from_utf8(job["job_file"].get<std::string>());
    tables.documents.push_back({id, [id, job_file]() -> std::optional<std::int64_t> {
                                  const Worker worker = JobTable::instance().worker(id, job_file);
                                  if (worker.running) return std::nullopt;
                                  return worker.exit.value_or(0);
                                }});
  }
  // A trial runs a model like a document job does, and an installer would cut it off the same way.
  for (const std::string& id : rendition_probe::running()) {
    tables.documents.push_back({id, [id]() -> std::optional<std::int64_t> {
                                  const std::vector<std::string> now = rendition_probe::running();
                                  if (std::find(now.begin(), now.end(), id) != now.end()) return std::nullopt;
                                  return 0;
                                }});
  }
  for (auto& [id, poll] : dialogue_jobs::turns()) tables.chats.push_back({id, std::move(poll)});
  return tables;
}

bool worker_alive(const Json& pid) {
  const std::optional<std::int64_t> number = py::to_int(pid);
  return number && *number > 0 && *number <= INT32_MAX && process::alive(static_cast<int>(*number));
}

}  // namespace

// Before an update installs: whether conversions, chats, passage translations or downloads still
// run, with the sentence the page shows.
std::vector<Route> update_routes() {
  return {
      {"GET", "/api/update/preflight",
       [](const Request&) { return upgrade_guard::preflight({.tables = process_tables, .worker_alive = worker_alive}); }},
  };
}

}  // namespace rovuqx::runtime
