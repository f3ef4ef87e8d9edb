/*
 * Runs the worker processes of one kind of job and keeps a table of them until each has ended and
 * its job is marked finished. start() spawns a worker and adopt() takes over one that is reached
 * through a handle; look() is where an end is first recorded, after which what the job owned is
 * released. A reaper thread sweeps the table at intervals, so an end is noticed even when nobody
 * asks. The table's mutex is taken before an entry's mutex, never the other way round. Workers
 * outside the table are found by their command line in the system's process table.
 */
#include "code/job_protocol/job_protocol.h"

#include <algorithm>
#include <iostream>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/remote_models/remote_models.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::job_protocol {

namespace {

using namespace std::chrono_literals;

// How often the reaper looks, and how often a stop looks whether the workers are gone.
constexpr auto kReaperPeriod = 200ms;
constexpr auto kStopPoll = 10ms;

// A static inside the function is made on first use, so a Table built during static initialisation
// finds the mutex ready. The list below follows the same pattern and is to be touched only under
// this mutex.
std::mutex& tables_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Table*>& tables() {
  static std::vector<Table*> all;
  return all;
}

// A failed release leaves the file to a later one; it never fails what the table is doing.
void release(const Json& config, const std::vector<std::string>& snapshots) {
  try {
    remote_models::release_config_snapshots(config);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  }
  // Each id has its own try, so one snapshot that cannot be released does not keep the rest.
  for (const std::string& id : snapshots) {
    try {
      remote_models::release_snapshot(id);
    } catch (const std::exception& error) {
      std::cerr << error.what() << std::endl;
    }
  }
}

// The pid of a process of the process table that runs `command` with `job_file`, or 0.
int pid_running(const std::string& command, const fs::path& job_file) {
  if (command.empty() || job_file.empty()) return 0;
  for (const process::Listed& listed : process::process_table()) {
    // A worker's command line has three parts: the program, the worker command and the job file.
    // Both of the latter must match, so another job of the same kind is not mistaken for this one.
    if (listed.argv.size() == 3 && listed.argv[1] == command && files::path_from_utf8(listed.argv[2]) == job_file &&
        process::alive(listed.pid))
      return listed.pid;
  }
  return 0;
}

}  // namespace

// Adds only what is known. A worker found by pid alone has neither an exit code nor a signal, and
// the record then stays as it was.
void describe_end(const Worker& worker, Json& record) {
  if (worker.exit) record["worker_exit"] = *worker.exit;
  if (worker.signal) record["worker_signal"] = process::signal_name(*worker.signal);
}

void mark_terminal(Json& view, bool terminal) { view["terminal"] = terminal; }

// One job of the table. The fields above the mutex are filled in before the entry is shared and
// not changed afterwards, so they are read without a lock. Entries are held by shared_ptr, so a
// caller can go on using one that a sweep has just removed.
struct Table::Entry {
  std::string id;
  Json data;
  Json config;
  std::vector<std::string> snapshots;
  // Guards what follows; held only for moments (a poll, a signal), never across a wait.
  std::mutex mutex;
  std::optional<process::Process> process;  // none: an adopted job
  Handle handle;
  int pid = 0;
  std::optional<Worker> ended;  // once its end was seen
  // Set under the lock by the first look that sees the end, so that the job's snapshots are
  // released once.
  bool released = false;
  // Set through finished(), when the owner needs the job no more. A sweep drops the entry only
  // when this is set and the end was seen too.
  bool finished = false;
  // A stop has begun: a status read that sees the worker gone before the kind's closing step ran
  // tells a stop, not a death.
  bool stopping = false;
};

Table::Table(Kind kind) : kind_(std::move(kind)) {
  std::lock_guard lock(tables_mutex());
  tables().push_back(this);
}

// The table leaves the global list first, so a later stop_all() does not find it. The flag is set
// under the reaper's mutex so that the reaper cannot miss it between its check and its wait. The
// join comes after that lock is given up, because the reaper needs it to wake.
Table::~Table() {
  {
    std::lock_guard lock(tables_mutex());
    std::erase(tables(), this);
  }
  {
    std::lock_guard lock(reaper_mutex_);
    reaper_done_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

// The thread starts with the first job, so a table without jobs has none. Later calls find it
// joinable and return.
void Table::ensure_reaper() {
  std::lock_guard lock(reaper_mutex_);
  if (reaper_.joinable() || reaper_done_) return;
  reaper_ = std::thread([this] {
    std::unique_lock wait(reaper_mutex_);
    while (!reaper_done_) {
      // The sweep runs unlocked, since it may release snapshots and call the kind's forget step.
      // ensure_reaper() would otherwise wait for all of that.
      wait.unlock();
      try {
        sweep();
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
      }
      wait.lock();
      clock::current().wait_for(reaper_wake_, wait, kReaperPeriod, [this] { return reaper_done_; });
    }
  });
}

std::shared_ptr<Table::Entry> Table::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// The first look that finds the worker gone takes what is left of its group with it (its
// helpers must not outlive it), reaps it and releases what the job owned.
void Table::look(Entry& entry) {
  bool release_now = false;
  {
    std::lock_guard lock(entry.mutex);
    if (entry.ended) return;
    if (entry.process) {
      if (!entry.process->ended()) return;
      const std::int64_t exit = entry.process->end_group(0ms);
      entry.ended = Worker{.running = false, .exit = exit, .signal = entry.process->end_signal(), .pid = entry.pid};
    } else {
      // An adopted job without a poll function cannot be watched, so it counts as ended with exit
      // code 0 at the first look.
      const std::optional<std::int64_t> exit = entry.handle.poll ? entry.handle.poll() : std::optional<std::int64_t>(0);
      if (!exit) return;
      entry.ended = Worker{.running = false, .exit = exit, .signal = std::nullopt, .pid = entry.pid};
    }
    // The decision is made under the lock, but the release runs after it, because the entry's
    // mutex is meant to be held only for moments.
    release_now = !entry.released;
    entry.released = true;
  }
  if (release_now) release(entry.config, entry.snapshots);
}

// The caller must hold mutex_. Each entry is looked at first, so a worker that ended since the
// last sweep no longer counts against the limit.
std::size_t Table::live_locked() {
  std::size_t n = 0;
  for (auto& [id, entry] : jobs_) {
    look(*entry);
    std::lock_guard lock(entry->mutex);
    n += !entry->ended;
  }
  return n;
}

void Table::start(Start start) {
  try {
    // Held from the limit check to the insertion, so two starts at once cannot both take the last
    // place or the same id. A live_limit of 0 means no limit; with 2, a third start is refused
    // with 409 while two workers live.
    std::lock_guard lock(mutex_);
    if (kind_.live_limit > 0 && live_locked() >= kind_.live_limit) throw ValueError(kind_.limit_message, 409);
    // prepare receives the request itself and may change it, the id included, so the check for a
    // used id comes after it. That check in turn comes before the spawn, so a refused job leaves
    // no process behind.
    if (start.prepare) start.prepare(start);
    if (jobs_.count(start.id)) throw ValueError("任务 id 已被使用：" + start.id, 409);
    process::SpawnOptions spawn;
    spawn.argv = worker_gate::worker_command(kind_.worker, start.job_file);
    spawn.cwd = start.cwd;
    spawn.stdout_mode = process::Stream::File;
    spawn.stderr_mode = process::Stream::Stdout;
    spawn.output_file = start.log;
    // A group of its own lets look() end the worker's helpers together with it.
    spawn.new_process_group = true;
    auto entry = std::make_shared<Entry>();
    entry->process = process::spawn(spawn);
    entry->pid = entry->process->pid();
    entry->id = start.id;
    entry->data = std::move(start.data);
    // Copied, not moved as data is: the handler below still needs the config and the snapshots if
    // a later step throws.
    entry->config = start.config;
    entry->snapshots = start.snapshots;
    jobs_.emplace(start.id, std::move(entry));
  } catch (...) {
    // No worker runs that would release them.
    release(start.config, start.snapshots);
    throw;
  }
  ensure_reaper();
}

// Unlike start(), this replaces an entry that already has the id, and it checks no limit. The pid
// is read before the handle is moved away.
void Table::adopt(const std::string& id, Handle handle, Json data, std::vector<std::string> snapshots) {
  auto entry = std::make_shared<Entry>();
  entry->id = id;
  entry->pid = handle.pid;
  entry->handle = std::move(handle);
  entry->data = std::move(data);
  entry->snapshots = std::move(snapshots);
  {
    std::lock_guard lock(mutex_);
    jobs_[id] = std::move(entry);
  }
  ensure_reaper();
}

// The table answers first, because it knows how a worker ended. For a job it does not hold, only a
// live process can be found; without one the answer is not running, with pid 0 and no exit code.
Worker Table::worker(const std::string& id, const fs::path& job_file) {
  if (const auto entry = find(id)) {
    look(*entry);
    std::lock_guard lock(entry->mutex);
    Worker seen = entry->ended ? *entry->ended
                               : Worker{.running = true, .exit = std::nullopt, .signal = std::nullopt, .pid = entry->pid};
    seen.stopping = entry->stopping;
    return seen;
  }
  const int pid = pid_running(kind_.worker, job_file);
  return Worker{.running = pid > 0, .exit = std::nullopt, .signal = std::nullopt, .pid = pid};
}

bool Table::holds(const std::string& id) { return find(id) != nullptr; }

Json Table::data(const std::string& id) {
  const auto entry = find(id);
  return entry ? entry->data : Json(nullptr);
}

std::size_t Table::live() {
  std::lock_guard lock(mutex_);
  return live_locked();
}

std::vector<Running> Table::running() {
  // The entries are copied out under the lock and looked at without it, so a slow release does not
  // block other callers of the table.
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : jobs_) entries.push_back(entry);
  }
  std::vector<Running> out;
  for (const auto& entry : entries) {
    look(*entry);
    std::lock_guard lock(entry->mutex);
    if (!entry->ended) out.push_back({entry->id, entry->pid, entry->data, true});
  }
  if (!kind_.id_of) return out;
  // Keyed by job id, so a job found in two processes is listed once, with the first pid met, and
  // the rest of the list comes out sorted by id.
  std::map<std::string, int> others;
  for (const process::Listed& listed : process::process_table()) {
    if (listed.argv.size() != 3 || listed.argv[1] != kind_.worker) continue;
    const std::string id = kind_.id_of(files::path_from_utf8(listed.argv[2]));
    if (id.empty() || holds(id) || !process::alive(listed.pid)) continue;
    others.emplace(id, listed.pid);
  }
  for (const auto& [id, pid] : others) out.push_back({id, pid, nullptr, false});
  return out;
}

void Table::finished(const std::string& id) {
  if (const auto entry = find(id)) {
    {
      // The inner scope ends before the sweep, which locks the same entry again; std::mutex cannot
      // be taken twice by one thread.
      std::lock_guard lock(entry->mutex);
      entry->finished = true;
    }
    sweep();
  }
}

void Table::sweep() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : jobs_) entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    look(*entry);
    bool forget = false;
    {
      std::lock_guard lock(entry->mutex);
      forget = entry->finished && entry->ended;
    }
    if (!forget) continue;
    {
      // The lock was given up since the list was copied, so the id may be gone or belong to a
      // newer entry by now. Whoever erases the entry is the one that calls forget, which therefore
      // runs once for it.
      std::lock_guard lock(mutex_);
      const auto it = jobs_.find(entry->id);
      if (it == jobs_.end() || it->second != entry) continue;  // another sweep took it
      jobs_.erase(it);
    }
    if (kind_.forget) {
      try {
        kind_.forget(entry->id, entry->data);
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
      }
    }
  }
}

// The stop of a set of jobs: each asked and signalled, then all waited for together, so that the
// server's end takes one grace, not one per job. No lock of the table is held.
void Table::stop(const std::vector<std::shared_ptr<Entry>>& entries) {
  clock::Clock& clock = clock::current();
  std::vector<std::shared_ptr<Entry>> signalled;
  for (const auto& entry : entries) {
    look(*entry);
    {
      std::lock_guard lock(entry->mutex);
      if (entry->ended) continue;
      // Set before the worker is asked to stop, so that a status read in between already sees a
      // stop under way.
      entry->stopping = true;
    }
    if (kind_.request_stop) {
      try {
        kind_.request_stop(entry->id, entry->data);
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;  // the signal below still ends it
      }
    }
    std::lock_guard lock(entry->mutex);
    if (entry->process) {
      entry->process->terminate();
      signalled.push_back(entry);
    } else if (entry->handle.stop) {
      // An adopted job is only asked to stop. It does not join the signalled list, so nothing
      // below waits for it, kills it or calls stopped for it.
      entry->handle.stop();
    }
  }
  const auto all_ended = [&] {
    bool all = true;
    for (const auto& entry : signalled) {
      std::lock_guard lock(entry->mutex);
      all = all && (entry->ended || entry->process->ended());
    }
    return all;
  };
  // One deadline serves all the workers: with a grace of 5 s, three stubborn workers take 5 s
  // here, not 15. Those still alive are then killed and share a second deadline, kill_wait.
  for (const auto deadline = clock.now() + kind_.grace; !all_ended() && clock.now() < deadline;) clock.sleep_for(kStopPoll);
  if (!all_ended()) {
    for (const auto& entry : signalled) {
      std::lock_guard lock(entry->mutex);
      if (!entry->ended && !entry->process->ended()) entry->process->kill();
    }
    for (const auto deadline = clock.now() + kind_.kill_wait; !all_ended() && clock.now() < deadline;)
      clock.sleep_for(kStopPoll);
  }
  for (const auto& entry : signalled) {
    look(*entry);
    std::optional<Worker> ended;
    {
      std::lock_guard lock(entry->mutex);
      ended = entry->ended;
    }
    // A worker that outlasted even the kill has no recorded end, so its closing step is not run.
    if (ended && kind_.stopped) {
      try {
        kind_.stopped(entry->id, entry->data, *ended);
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
      }
    }
  }
}

// Returns nothing if there is no live worker to stop. Otherwise it returns the state after the
// stop, which says running if the worker survived both deadlines.
std::optional<Worker> Table::cancel(const std::string& id, const fs::path& job_file) {
  const auto entry = find(id);
  if (!entry) {
    // A worker of an earlier server: the same steps on its pid and the group it leads.
    const int pid = pid_running(kind_.worker, job_file);
    if (pid <= 0) return std::nullopt;
    if (kind_.request_stop) kind_.request_stop(id, nullptr);
    clock::Clock& clock = clock::current();
    // Asked before the first signal, since a process that is gone can no longer be asked whether
    // it led a group.
    const bool group = process::leads_group(pid);
    process::terminate_pid(pid, group);
    for (const auto deadline = clock.now() + kind_.grace; process::alive(pid) && clock.now() < deadline;)
      clock.sleep_for(kStopPoll);
    if (process::alive(pid)) process::kill_pid(pid, group);
    for (const auto deadline = clock.now() + kind_.kill_wait; process::alive(pid) && clock.now() < deadline;)
      clock.sleep_for(kStopPoll);
    Worker after{.running = process::alive(pid), .exit = std::nullopt, .signal = std::nullopt, .pid = pid};
    if (!after.running && kind_.stopped) kind_.stopped(id, nullptr, after);
    return after;
  }
  look(*entry);
  {
    std::lock_guard lock(entry->mutex);
    if (entry->ended) return std::nullopt;
  }
  stop({entry});
  // stop() does not look again at an adopted job after asking it to stop. This look catches the
  // case where it ended at once.
  look(*entry);
  std::lock_guard lock(entry->mutex);
  if (entry->ended) return *entry->ended;
  return Worker{.running = true, .exit = std::nullopt, .signal = std::nullopt, .pid = entry->pid};
}

void Table::stop_all() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : jobs_) entries.push_back(entry);
  }
  stop(entries);
}

void stop_all() {
  std::vector<Table*> all;
  {
    // The list is copied so that the lock is not held during the stops, which may take as long as
    // the longest grace and kill wait. The tables themselves must stay alive until the joins
    // below.
    std::lock_guard lock(tables_mutex());
    all = tables();
  }
  // Every kind at once: the grace of one kind runs while the others end too.
  std::vector<std::thread> stopping;
  for (Table* table : all) stopping.emplace_back([table] { table->stop_all(); });
  for (std::thread& thread : stopping) thread.join();
}

}  // namespace rovuqx::job_protocol
