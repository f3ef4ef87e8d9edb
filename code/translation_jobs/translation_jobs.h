// The job-folder protocol that the translation jobs share (the trial translation, the passage
// translation and the Markdown-file translation's worker side).
//
// A starter module keeps one Table for its kind, over a job_protocol::Table that owns the worker
// processes (their start in a group of their own, the live limit, cancel, reaping, releasing the
// credential snapshots on every path, the end with the server, the workers of an earlier server).
// Table::start() makes a job folder named by a new identifier (the kind's prefix and 24 hex
// digits), writes "input.md", "job.json" and the first "status.json", and starts the child
// `rovuqx-worker <worker> <folder>/job.json` in the runtime root, with "worker.log" as both of its
// streams; a start refused at the live limit writes nothing. status() and cancel() answer the
// job's public view: the status record's public keys in the kind's order, "can_cancel" and the
// entry's extra keys. A child that has exited without a terminal state is reported, and recorded
// on disk, as "interrupted" (phase "stopped", with "worker_exit" and "worker_signal" on disk).
// cancel() writes "cancel.requested", terminates the child's group, kills it after a grace time
// and closes the record as "cancelled" when the worker did not. The worker side checks the cancel
// file at every status step (cancel_requested()). A job whose worker a server before this one
// started (its folder under the kind's folder, its worker in the process table) is read, listed
// and cancelled like one of this table.
//
// The worker side's skeleton is translation_jobs_worker (code/translation_jobs_worker), above this
// library; of the protocol it reads only the cancel file (cancel_requested()).
//
// Threads: a Table is thread-safe. A start runs under the protocol table's lock (the live count,
// the folder and the child start cannot interleave with another start); a cancel waits for its
// worker outside every lock, so status reads, lists and starts never wait for it.
//
// Errors: refusals are ValueError with the kind's sentence (unknown identifier 404, live limit 409);
// a child that cannot be started leaves a "failed" record and its OSError propagates; a read error
// of "status.json" propagates and writes nothing; a child still alive after the kill fails cancel
// with the kind's sentence (RuntimeError, or ValueError when the kind names one).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "code/job_protocol/job_protocol.h"

namespace rovuqx::translation_jobs {

namespace fs = std::filesystem;

// What one kind of translation job fixes of the protocol.
struct Kind {
  std::string prefix;                     // of identifiers and folder names: "trial-"
  std::string worker;                     // the worker command: "rendition_probe"
  std::size_t live_limit = 1;             // children that may run at once
  std::vector<std::string> terminal;      // states after which nothing changes
  std::vector<std::string> public_keys;   // copied from the record into the view, in this order
  std::string folder_env;                 // variable naming the folder of job folders ("": none)
  fs::path default_folder;                // else this folder under the runtime root
  std::string limit_message;              // refusal at the live limit
  std::string unknown_message;            // refusal of an identifier the table does not hold
  std::string start_failed;               // lead-in of the record of a child that could not start
  std::string interrupted_message;        // the dead-worker rule's message
  std::string cancelled_message;          // cancel's closing step
  std::string still_running_message;      // a child alive after the kill; "": the time-out error
  // Completes every public view once the common rules have run: may
  // correct `record` (rewriting "status.json" in `folder` itself) and add or reorder keys of
  // `view`. None: the view stays as the common rules made it.
  std::function<void(const fs::path& folder, Json& record, Json& view)> complete_view;
};

// What one start writes.
struct Job {
  fs::path root;                  // the runtime root (runtime_root())
  std::string input;              // "input.md", as it stands
  // The job file for the identifier and folder ("id" and "output" are the caller's to put in).
  std::function<Json(const std::string& id, const fs::path& folder)> job_file;
  // The first status record (state "running", phase "queued").
  std::function<Json(const std::string& id)> first_status;
  Json extra = Json::object();    // keys added to every public view of the job
  Json config = nullptr;          // the frozen configuration, for its credential snapshots
};

struct Options {
  std::chrono::milliseconds terminate_wait{2000};  // after SIGTERM, before SIGKILL
  std::chrono::milliseconds kill_wait{2000};       // after SIGKILL, before cancel gives up
};

// "<prefix>" + 24 lowercase hex digits from 12 strong random bytes.
std::string new_identifier(const std::string& prefix);
// The absolute, resolved form of `root`, or of settings::root() when it is empty.
fs::path runtime_root(const fs::path& root);
// Whether `state` (a JSON value) is one of the kind's terminal states.
bool is_terminal(const Kind& kind, const Json& state);
// The worker side: true once the starter asked the job in `folder` to stop.
bool cancel_requested(const fs::path& folder);

class Table {
 public:
  explicit Table(Kind kind, Options options = {});
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Starts the job and returns its public view.
  Json start(const Job& job);
  Json status(const std::string& id);
  Json cancel(const std::string& id);
  // Children still running.
  std::size_t live();
  // The identifiers of the jobs whose child still runs, in identifier order.
  std::vector<std::string> running();
  // The job folder of an identifier the table holds ("" when it holds none).
  fs::path folder(const std::string& id);

  const Kind& kind() const { return kind_; }

 private:
  fs::path base() const;                        // the folder of the job folders
  fs::path folder_path(const std::string& id);  // the table's, else where an earlier server put it
  fs::path folder_of(const std::string& id);    // "" for an identifier that names no job
  Json view(const std::string& id, const fs::path& folder);
  void close_cancelled(const fs::path& folder);

  Kind kind_;
  Options options_;
  std::unique_ptr<job_protocol::Table> jobs_;
};

}  // namespace rovuqx::translation_jobs
