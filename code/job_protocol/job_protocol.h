// job_protocol: what every kind of job shares once its request has been checked and its job file
// written: the worker process, its end and what is left behind.
//
// A Table holds the jobs of one kind (conversions, Markdown files, trials, passages, chat turns).
// start() runs `rovuqx-worker <command> <job file>` (worker_gate::worker_command) in a process
// group of its own, with the kind's log as both of its streams, after the kind's live limit and
// the job's own preparation (its folder), all under the table's lock. adopt() takes a job that runs in
// another process of this server (a local chat turn in the chat process) by its poll and stop.
//
// The end of a job is seen by whoever looks first: a status read (worker()), a list (running()),
// a cancel, or the table's reaper thread, which looks every few hundred milliseconds so that a
// worker nobody polls is reaped too (no zombie) and what it was given is released. On that first
// sight the table ends what is left of the worker's group, records the exit status and the signal
// that ended it, and releases the job's credential snapshots (its configuration's and the ids it
// was given): a worker releases them itself at a clean end, but one killed, or refused before it
// ran, does not. A refused or failed start releases them before the error leaves start().
//
// cancel() and stop_all() end workers: the kind's stop request first (its cancel file), SIGTERM to
// the group, SIGKILL after the kind's grace, then the kind's closing step (stopped()). The waits
// run outside the table's lock: another job's status read, a list or a start never waits for a
// cancel. A job whose end has been read (finished()) is forgotten once its worker has ended, with
// the kind's forget step (a chat turn's folder is removed), so the table stays bounded.
//
// Workers of an earlier server of the same data root are found in the process table by their
// command and job file (Kind::id_of), so that a new server reads, lists and cancels them.
// stop_all() (free function) ends the jobs of every table of this process, for the server's end.
//
// Threads: every operation is safe on any thread. The kind's callbacks run outside the table's
// lock. Errors: a refusal is the ValueError of the kind (409 at the live limit) or of `prepare`;
// a worker that cannot start raises OSError from process::spawn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace rovuqx::job_protocol {

namespace fs = std::filesystem;

// What is known of a job's worker.
struct Worker {
  bool running = false;
  std::optional<std::int64_t> exit;  // its exit status, once this process saw it end
  std::optional<int> signal;         // the signal that ended it, when one did
  int pid = 0;                       // 0: unknown
  bool stopping = false;             // cancel() or stop_all() has begun to end it
};

// Adds what the end of a worker tells to a status record: "worker_exit" and, for a worker ended
// by a signal, "worker_signal" (its name, "SIGKILL"), since the exit status of a kill is 1.
void describe_end(const Worker& worker, Json& record);

// What one kind fixes of the protocol.
struct Kind {
  std::string worker;                          // the worker command ("engine", "rendition_probe")
  std::size_t live_limit = 0;                  // workers that may run at once; 0: no limit
  std::string limit_message;                   // the refusal at the live limit (409)
  std::chrono::milliseconds grace{2000};       // after SIGTERM, before SIGKILL
  std::chrono::milliseconds kill_wait{2000};   // after SIGKILL, before a cancel gives up
  // The id of the job whose worker runs with `job_file`, "" when it is none of this kind's (how
  // workers of an earlier server are found). None: no such workers are looked for.
  std::function<std::string(const fs::path& job_file)> id_of;
  // Asks the job to stop before it is signalled (writes its cancel file). None: nothing.
  std::function<void(const std::string& id, const Json& data)> request_stop;
  // The closing step once a cancel or the server's end has ended the worker (a record the worker
  // did not close is closed as cancelled). None: nothing.
  std::function<void(const std::string& id, const Json& data, const Worker& worker)> stopped;
  // Runs once a finished job is forgotten. None: nothing.
  std::function<void(const std::string& id, const Json& data)> forget;
};

// What one start runs.
struct Start {
  std::string id;
  fs::path job_file;                   // the worker's argument
  fs::path log;                        // its standard output and error, appended
  std::optional<fs::path> cwd;         // none: this process's
  Json config = nullptr;               // a task configuration whose snapshots the job owns
  std::vector<std::string> snapshots;  // further snapshot ids it owns (a chat request's)
  Json data = nullptr;                 // kept with the job for the kind's steps and views
  // Under the table's lock, after the live limit: writes what the worker needs and may complete
  // this start (its id, job file, log, data); raising refuses the job. None: nothing to do.
  std::function<void(Start&)> prepare;
};

// A job that runs in another process of this server.
struct Handle {
  std::function<std::optional<std::int64_t>()> poll;  // nothing while it runs, else its status
  std::function<void()> stop;                         // asks it to stop; it ends itself
  int pid = 0;
};

// A running job of a list.
struct Running {
  std::string id;
  int pid = 0;
  Json data;   // null for a worker of an earlier server
  bool own = true;
};

class Table {
 public:
  explicit Table(Kind kind);
  // Stops the reaper; the workers run on (stop_all() ends them).
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void start(Start start);
  void adopt(const std::string& id, Handle handle, Json data = nullptr, std::vector<std::string> snapshots = {});
  // The job's worker: this table's, else one of the process table that runs `job_file` with the
  // kind's command (running, or nothing known).
  Worker worker(const std::string& id, const fs::path& job_file = {});
  bool holds(const std::string& id);
  // The data of a job this table holds; null when it holds none.
  Json data(const std::string& id);
  // Ends the job's worker as described above. Nothing when the job does not run (unknown, or
  // ended); else the worker after the stop, still `running` only when it outlived the kill wait
  // (an adopted job is only asked to stop and is reported running).
  std::optional<Worker> cancel(const std::string& id, const fs::path& job_file = {});
  // The running jobs: this table's, then those of an earlier server, each in id order.
  std::vector<Running> running();
  // This table's jobs that still run.
  std::size_t live();
  // The job's end has been read: it is forgotten once its worker has ended.
  void finished(const std::string& id);
  // Ends every job of this table that still runs: all are asked and signalled together, then
  // waited for.
  void stop_all();

  const Kind& kind() const { return kind_; }

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const std::string& id);
  void look(Entry& entry);            // notes the end of the worker, once
  void stop(const std::vector<std::shared_ptr<Entry>>& entries);
  void sweep();                       // looks at every job; forgets the finished ones
  void ensure_reaper();
  std::size_t live_locked();

  Kind kind_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> jobs_;
  std::mutex reaper_mutex_;
  std::condition_variable reaper_wake_;
  bool reaper_done_ = false;
  std::thread reaper_;
};

// Ends the jobs of every table of this process (the server is ending).
void stop_all();

}  // namespace rovuqx::job_protocol
