/*
 * Keeps each job as a folder on disk, with status.json as the record, while the job_protocol table
 * holds the process and a small data object with the folder path and extra keys. start() fills the
 * folder from inside the protocol table's prepare callback; status() and cancel() first turn the
 * identifier into a folder through folder_of(). All three answer through view(), which also closes
 * the record of a worker that has ended, so reading a status can write to disk.
 */
#include "code/translation_jobs/translation_jobs.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "code/remote_models/remote_models.h"
#include "platform/settings/settings.h"

namespace rovuqx::translation_jobs {

namespace {

// The file's presence is the whole signal: cancel_requested() tests that it exists and never reads
// the text in it.
constexpr const char* kCancelFile = "cancel.requested";

Json read_status(const fs::path& folder) { return files::read_json(folder / "status.json", json::Bom::Forbidden); }

}  // namespace

std::string new_identifier(const std::string& prefix) { return prefix + hash::random_hex(12); }

fs::path runtime_root(const fs::path& root) { return files::resolve(root.empty() ? settings::root() : root); }

// A state that is not a string, such as null, is never terminal, so a record without a usable
// state counts as unfinished.
bool is_terminal(const Kind& kind, const Json& state) {
  return state.is_string() &&
         std::find(kind.terminal.begin(), kind.terminal.end(), state.get<std::string>()) != kind.terminal.end();
}

bool cancel_requested(const fs::path& folder) {
  std::error_code error;
  // The overload with an error code does not throw when the check fails; it returns false, so the
  // worker then carries on as if no stop had been asked for.
  return fs::exists(folder / kCancelFile, error);
}

namespace {

// Whether `name` is an identifier of the kind: its prefix and 24 lowercase hex digits.
bool identifier_of_kind(const Kind& kind, const std::string& name) {
  // For the prefix "trial-" (6 characters) the name must be exactly 30 long. rfind() with position
  // 0 tests the start only, and the search below then begins after the prefix, so no separator or
  // dot can follow it when the name is joined to a path.
  if (name.size() != kind.prefix.size() + 24 || name.rfind(kind.prefix, 0) != 0) return false;
  return name.find_first_not_of("0123456789abcdef", kind.prefix.size()) == std::string::npos;
}

}  // namespace

// The callbacks capture this and read kind_ and base() later, so the Table must stay at one
// address; the deleted copy operations ensure that.
Table::Table(Kind kind, Options options) : kind_(std::move(kind)), options_(options) {
  job_protocol::Kind protocol;
  protocol.worker = kind_.worker;
  protocol.live_limit = kind_.live_limit;
  protocol.limit_message = kind_.limit_message;
  protocol.grace = options_.terminate_wait;
  protocol.kill_wait = options_.kill_wait;
  protocol.id_of = [this](const fs::path& job_file) -> std::string {
    const std::string id = files::utf8(job_file.parent_path().filename());
    if (job_file.filename() != "job.json" || !identifier_of_kind(kind_, id)) return "";
    std::error_code error;
    // Compares the directories themselves, not their spelling, so a relative or linked path to the
    // same folder still matches. A failed comparison yields false and so an empty identifier.
    return fs::equivalent(job_file.parent_path().parent_path(), base(), error) ? id : "";
  };
  protocol.request_stop = [this](const std::string& id, const Json&) {
    settings::atomic_text(folder_path(id) / kCancelFile, "cancel\n");
  };
  protocol.stopped = [this](const std::string& id, const Json& data, const job_protocol::Worker&) {
    const fs::path folder = folder_path(id);
    // A worker of an earlier server: what its job file froze is not this table's to know before.
    if (data.is_null()) {
      // A failure is only printed, so that close_cancelled() below still runs when the job file
      // cannot be read.
      try {
        remote_models::release_config_snapshots(
            json::get(files::read_json(folder / "job.json", json::Bom::Forbidden), "config"));
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
      }
    }
    close_cancelled(folder);
  };
  jobs_ = std::make_unique<job_protocol::Table>(std::move(protocol));
}

Table::~Table() = default;

fs::path Table::base() const {
  // Looked up at each call. When the variable is set it replaces the whole path, default_folder
  // included.
  const auto env = kind_.folder_env.empty() ? std::nullopt : process::environment(kind_.folder_env);
  return env ? files::path_from_utf8(*env) : runtime_root({}) / kind_.default_folder;
}

// The path stored at start wins over base(), so a job of this table keeps its folder even if the
// environment variable changes later.
fs::path Table::folder_path(const std::string& id) {
  const Json data = jobs_->data(id);
  return data.is_object() ? files::path_from_utf8(data["folder"].get<std::string>()) : base() / files::path_from_utf8(id);
}

// A job this table holds is found whether or not its worker still runs. Any other identifier must
// have the right form, checked before it becomes part of a path, and is found only while its
// worker runs.
fs::path Table::folder_of(const std::string& id) {
  if (jobs_->holds(id)) return folder_path(id);
  if (!identifier_of_kind(kind_, id)) return {};
  const fs::path folder = base() / files::path_from_utf8(id);
  return jobs_->worker(id, folder / "job.json").running ? folder : fs::path();
}

std::size_t Table::live() { return jobs_->live(); }

std::vector<std::string> Table::running() {
  std::vector<std::string> ids;
  for (const job_protocol::Running& job : jobs_->running()) ids.push_back(job.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

fs::path Table::folder(const std::string& id) { return folder_of(id); }

// Changes three keys and keeps the rest. A worker that reached a terminal state before it was
// stopped keeps that result instead of being turned into a cancelled job.
void Table::close_cancelled(const fs::path& folder) {
  Json record = read_status(folder);
  if (is_terminal(kind_, json::get(record, "state"))) return;
  record["state"] = "cancelled";
  record["phase"] = "cancelled";
  record["message"] = kind_.cancelled_message;
  settings::atomic_json(folder / "status.json", record);
}

// The worker is observed before the record is read: a worker that writes its terminal record
// and exits in between is then seen with that record, never marked interrupted.
Json Table::view(const std::string& id, const fs::path& folder) {
  const job_protocol::Worker worker = jobs_->worker(id, folder / "job.json");
  const bool exited = !worker.running;
  Json record = read_status(folder);
  if (exited && worker.stopping) {
    // Ended by a cancel whose closing step has not run yet: it is cancelled, not interrupted.
    close_cancelled(folder);
    // close_cancelled() works on its own copy, so the record read above is out of date by now.
    record = read_status(folder);
  }
  // Once kind_.terminal lists "interrupted", a later view finds the record closed and does not
  // write it again.
  if (exited && !is_terminal(kind_, json::get(record, "state"))) {
    record["state"] = "interrupted";
    record["phase"] = "stopped";
    record["message"] = kind_.interrupted_message;
    job_protocol::describe_end(worker, record);
    settings::atomic_json(folder / "status.json", record);
  }
  Json out = Json::object();
  // A key the record lacks is left out of the view, not set to null.
  for (const std::string& key : kind_.public_keys) {
    if (record.is_object() && record.contains(key)) out[key] = record[key];
  }
  // Both parts are needed: a worker that has written its terminal state but is still exiting can
  // no longer be cancelled.
  out["can_cancel"] = !exited && !is_terminal(kind_, json::get(record, "state"));
  const Json data = jobs_->data(id);
  if (data.is_object()) {
    // Assigned after the public keys and "can_cancel", so an extra key of the same name replaces
    // them.
    for (const auto& [key, value] : data["extra"].items()) out[key] = value;
  }
  if (kind_.complete_view) kind_.complete_view(folder, record, out);
  // The state is tested again here because complete_view may have changed the record.
  job_protocol::mark_terminal(out, is_terminal(kind_, json::get(record, "state")));
  return out;
}

Json Table::start(const Job& job) {
  std::string id;
  fs::path folder;
  Json first;
  bool written = false;
  job_protocol::Start start;
  start.config = job.config;
  start.cwd = job.root;
  // Under the protocol table's lock, once the live limit let the job in: nothing is written for
  // a refused one.
  start.prepare = [&](job_protocol::Start& start) {
    id = new_identifier(kind_.prefix);
    const auto env = kind_.folder_env.empty() ? std::nullopt : process::environment(kind_.folder_env);
    const fs::path base = env ? files::path_from_utf8(*env) : job.root / kind_.default_folder;
    folder = base / files::path_from_utf8(id);
    files::make_folders(base);
    // create_directory() returns false for a folder that exists, so an identifier that is already
    // taken is refused rather than overwriting another job's files.
    if (!fs::create_directory(folder)) throw OSError("任务文件夹已存在：" + files::utf8(folder));
    settings::atomic_text(folder / "input.md", job.input);
    settings::atomic_json(folder / "job.json", job.job_file(id, folder));
    first = job.first_status(id);
    settings::atomic_json(folder / "status.json", first);
    // Set only when all three files are written; an earlier failure leaves no "failed" record, as
    // there may be no first status to build it from.
    written = true;
    start.id = id;
    start.job_file = folder / "job.json";
    start.log = folder / "worker.log";
    // view() iterates over "extra" whenever the data is an object, so anything else is replaced by
    // an empty object here.
    start.data = {{"folder", files::utf8(folder)}, {"extra", job.extra.is_object() ? job.extra : Json::object()}};
  };
  try {
    jobs_->start(start);
  } catch (const std::exception& error) {
    if (written) {
      Json failed = first;
      failed["state"] = "failed";
      failed["phase"] = "failed";
      failed["message"] = kind_.start_failed + error.what();
      settings::atomic_json(folder / "status.json", failed);
    }
    throw;
  }
  return view(id, folder);
}

Json Table::status(const std::string& id) {
  const fs::path folder = folder_of(id);
  if (folder.empty()) throw ValueError(kind_.unknown_message, 404);
  return view(id, folder);
}

Json Table::cancel(const std::string& id) {
  const fs::path folder = folder_of(id);
  if (folder.empty()) throw ValueError(kind_.unknown_message, 404);
  // The view comes first because it settles a worker that has already died; such a job is returned
  // as it ended, without a stop request.
  Json current = view(id, folder);
  if (is_terminal(kind_, json::get(current, "state"))) return current;
  const std::optional<job_protocol::Worker> after = jobs_->cancel(id, folder / "job.json");
  if (after && after->running) {
    if (!kind_.still_running_message.empty()) throw ValueError(kind_.still_running_message, 409);
    throw RuntimeError("工作进程在强制结束后仍未退出：" + files::utf8(folder), 500);
  }
  // A worker that ended on its own meanwhile: the view's dead-worker rule closes it.
  return view(id, folder);
}

}  // namespace rovuqx::translation_jobs
