#include "code/translation_jobs/translation_jobs.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "code/remote_models/remote_models.h"
#include "platform/settings/settings.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::translation_jobs {

namespace {

constexpr const char* kCancelFile = "cancel.requested";

Json read_status(const fs::path& folder) { return files::read_json(folder / "status.json", json::Bom::Forbidden); }

}  // namespace

std::string new_identifier(const std::string& prefix) { return prefix + hash::random_hex(12); }

fs::path runtime_root(const fs::path& root) { return files::resolve(root.empty() ? settings::root() : root); }

bool is_terminal(const Kind& kind, const Json& state) {
  return state.is_string() &&
         std::find(kind.terminal.begin(), kind.terminal.end(), state.get<std::string>()) != kind.terminal.end();
}

bool cancel_requested(const fs::path& folder) {
  std::error_code error;
  return fs::exists(folder / kCancelFile, error);
}

Table::Table(Kind kind, Options options) : kind_(std::move(kind)), options_(options) {}

Table::~Table() = default;

std::unique_lock<std::recursive_timed_mutex> Table::lock() {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(options_.busy_wait)) throw RuntimeError(kind_.busy_message, 503);
  return lock;
}

Table::Entry& Table::find(const std::string& id) {
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) throw ValueError(kind_.unknown_message, 404);
  return *it->second;
}

std::size_t Table::live_locked() {
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(),
                                                [](auto& item) { return !item.second->process.poll(); }));
}

std::size_t Table::live() {
  const auto held = lock();
  return live_locked();
}

std::vector<std::string> Table::running() {
  const auto held = lock();
  std::vector<std::string> ids;
  for (auto& [id, entry] : jobs_) {
    if (!entry->process.poll()) ids.push_back(id);
  }
  return ids;
}

fs::path Table::folder(const std::string& id) {
  const auto held = lock();
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? fs::path() : it->second->folder;
}

// The snapshots are released once, by whoever sees the job end without its worker's clean-up.
// A failure to delete one leaves it for the sweep of the snapshot folder; it never fails the view.
void Table::release(Entry& entry) {
  if (entry.released) return;
  entry.released = true;
  try {
    remote_models::release_config_snapshots(entry.config);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  }
}

// The process is observed before the record is read: a worker that writes its terminal record
// and exits in between is then seen with that record, never marked interrupted.
Json Table::view(Entry& entry) {
  const bool exited = entry.process.poll().has_value();
  Json record = read_status(entry.folder);
  if (exited && !is_terminal(kind_, json::get(record, "state"))) {
    record["state"] = "interrupted";
    record["phase"] = "stopped";
    record["message"] = kind_.interrupted_message;
    settings::atomic_json(entry.folder / "status.json", record);
    release(entry);
  }
  Json out = Json::object();
  for (const std::string& key : kind_.public_keys) {
    if (record.is_object() && record.contains(key)) out[key] = record[key];
  }
  out["can_cancel"] = !exited && !is_terminal(kind_, json::get(record, "state"));
  for (const auto& [key, value] : entry.extra.items()) out[key] = value;
  if (kind_.complete_view) kind_.complete_view(entry.folder, record, out);
  return out;
}

Json Table::start(const Job& job) {
  auto entry = std::make_unique<Entry>();
  entry->extra = job.extra.is_object() ? job.extra : Json::object();
  entry->config = job.config;
  // Until the child runs, nobody else would release what the freezing made.
  bool started = false;
  try {
    const auto held = lock();
    if (live_locked() >= kind_.live_limit) throw ValueError(kind_.limit_message, 409);
    const std::string id = new_identifier(kind_.prefix);
    const char* env = kind_.folder_env.empty() ? nullptr : std::getenv(kind_.folder_env.c_str());
    const fs::path base = env != nullptr ? fs::path(env) : job.root / kind_.default_folder;
    entry->folder = base / id;
    files::make_folders(base);
    if (!fs::create_directory(entry->folder)) throw OSError("任务文件夹已存在：" + entry->folder.string());
    settings::atomic_text(entry->folder / "input.md", job.input);
    settings::atomic_json(entry->folder / "job.json", job.job_file(id, entry->folder));
    const Json first = job.first_status(id);
    settings::atomic_json(entry->folder / "status.json", first);
    try {
      process::SpawnOptions spawn;
      spawn.argv = worker_gate::worker_command(kind_.worker, entry->folder / "job.json");
      spawn.cwd = job.root;
      spawn.stdout_mode = process::Stream::File;
      spawn.stderr_mode = process::Stream::Stdout;
      spawn.output_file = entry->folder / "worker.log";
      entry->process = process::spawn(spawn);
    } catch (const std::exception& error) {
      Json failed = first;
      failed["state"] = "failed";
      failed["phase"] = "failed";
      failed["message"] = kind_.start_failed + error.what();
      settings::atomic_json(entry->folder / "status.json", failed);
      throw;
    }
    started = true;
    Entry& stored = *(jobs_[id] = std::move(entry));
    return view(stored);
  } catch (...) {
    if (!started) release(*entry);
    throw;
  }
}

Json Table::status(const std::string& id) {
  const auto held = lock();
  return view(find(id));
}

Json Table::cancel(const std::string& id) {
  const auto held = lock();
  Entry& entry = find(id);
  Json current = view(entry);
  if (is_terminal(kind_, json::get(current, "state"))) return current;
  settings::atomic_text(entry.folder / kCancelFile, "cancel\n");
  entry.process.terminate();
  if (!entry.process.wait(options_.terminate_wait)) {
    entry.process.kill();
    if (!entry.process.wait(options_.kill_wait)) {
      if (!kind_.still_running_message.empty()) throw ValueError(kind_.still_running_message, 409);
      throw RuntimeError("工作进程在强制结束后仍未退出：" + entry.folder.string(), 500);
    }
  }
  Json record = read_status(entry.folder);
  if (!is_terminal(kind_, json::get(record, "state"))) {
    record["state"] = "cancelled";
    record["phase"] = "cancelled";
    record["message"] = kind_.cancelled_message;
    settings::atomic_json(entry.folder / "status.json", record);
    release(entry);
  }
  return view(entry);
}

}  // namespace rovuqx::translation_jobs
