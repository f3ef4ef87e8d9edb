// Conversion jobs: the job file, the worker process that runs it, the table of running jobs, the
// status that the folder and the worker tell together, and the entry points that enqueue, read
// and cancel them.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/text.h"
#include "code/engine/engine.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/paper_facts/paper_facts.h"
#include "code/paper_recycle/paper_recycle.h"
#include "code/remote_models/remote_models.h"
#include "platform/outside/literature/literature.h"
#include "platform/outside/result_tree/result_tree.h"
#include "platform/settings/settings.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

using namespace std::chrono_literals;

// How long a stopped worker has for its clean-up before it is killed.
constexpr auto kCleanUpWait = 5s;

fs::path jobs_dir() { return settings::root() / "jobs"; }

fs::path job_file_of(const std::string& id) { return jobs_dir() / files::path_from_utf8(id + ".json"); }

fs::path log_of(fs::path job_file) { return job_file.replace_extension(".log"); }

std::string new_job_id() {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock::current().wall_now());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
  return std::string(stamp) + "-" + hash::random_hex(4);
}

bool final_state(const Json& status) {
  const Json& state = json::get(status, "state");
  return state == "completed" || state == "completed_with_issues" || state == "failed";
}

Json read_json_or_null(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return nullptr;
  try {
    return files::read_json(file, json::Bom::Forbidden);
  } catch (const Error&) {
    return nullptr;
  }
}

// The output folder's status record when it is this job's own, else null.
Json own_status(const fs::path& output, const std::string& id) {
  Json status = read_json_or_null(output / "status.json");
  if (!status.is_object() || json::get(status, "id") != id) return nullptr;
  return status;
}

Json job_record(const std::string& id) { return read_json_or_null(job_file_of(id)); }

// Brings the job's public copy up to date with what its folder now says of it (a status the
// worker could not write itself). A failure leaves the public copy as it was.
void publish_status(const std::string& id) {
  const Json record = job_record(id);
  if (result_tree::public_output(record).empty()) return;
  try {
    result_tree::publish_job(record);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  }
}

// The last line the worker wrote on its log, without surrounding white space; empty when none.
std::string last_words(const fs::path& job_file) {
  std::ifstream log(log_of(job_file), std::ios::binary);
  if (!log) return {};
  log.seekg(0, std::ios::end);
  const std::streamoff size = log.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 8192);
  log.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines = text::splitlines(tail);
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());  // the cut first line is not whole
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = text::strip(*it);
    if (!line.empty()) return line;
  }
  return {};
}

// A folder belongs to a job while its status.json says "running" for a worker that is still
// alive, or while a worker of the job its job.json or status.json names runs (a job writes its
// first status some time after its job.json).
bool folder_in_use(const fs::path& output) {
  const Json status = read_json_or_null(output / "status.json");
  const auto pid = py::to_int(json::get(status, "worker_pid"));
  if (json::get(status, "state") == "running" && pid && process::alive(static_cast<int>(*pid))) return true;
  for (const Json& record : {read_json_or_null(output / "job.json"), status}) {
    const std::string id = json::text_or_empty(record, "id");
    if (valid_job_id(id) && JobTable::instance().worker(id, job_file_of(id)).running) return true;
  }
  return false;
}

// What a cancelled job's folder says once its worker is gone: a status of its own still
// "running", or the "interrupted" end the worker gave itself when stopped, or none, becomes
// "failed" / "cancelled". A status.json of another job stays as it is.
void mark_cancelled(const std::string& id, const fs::path& output, const Worker& worker) {
  if (output.empty()) return;
  const fs::path status = output / "status.json";
  Json record = own_status(output, id);
  std::error_code error;
  if (record.is_null() && fs::exists(status, error)) return;
  if (record.is_object() && record["state"] != "running" && record["phase"] != "interrupted") return;
  if (record.is_null()) record = Json::object();
  record["id"] = id;
  record["state"] = "failed";
  record["phase"] = "cancelled";
  record["message"] = "任务已取消";
  job_protocol::describe_end(worker, record);
  try {
    files::make_folders(output);  // a job stopped before its start-up made it
    settings::atomic_json(status, record);
    publish_status(id);
  } catch (const Error&) {
    // The folder cannot take it: the status route still tells the job is gone.
  }
}

Json job_view(const std::string& id, const fs::path& output, const fs::path& job_file) {
  return {{"id", id}, {"output", files::utf8(output)}, {"job_file", files::utf8(job_file)}};
}

bool same_folder(const fs::path& a, const fs::path& b) { return files::resolve(a) == files::resolve(b); }

void make_folder(const fs::path& folder, const std::string& refusal, int http_status) {
  try {
    files::make_folders(folder);
  } catch (const OSError&) {
    throw OSError(refusal + files::utf8(folder), http_status);
  }
  std::error_code error;
  if (!fs::is_directory(folder, error) || !files::may_write_in(folder)) throw OSError(refusal + files::utf8(folder), http_status);
}

// The ids of the jobs folder's job files, oldest first (ids begin with their time).
std::vector<std::string> job_ids() {
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(jobs_dir(), error), end; !error && it != end; it.increment(error)) {
    const fs::path& file = it->path();
    if (file.extension() == ".json" && valid_job_id(files::utf8(file.stem()))) ids.push_back(files::utf8(file.stem()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The library of earlier conversions of `source`: the jobs folder's job files, oldest first (ids
// begin with their time), each while its output folder still holds its conversion (its
// status.json names it); those made from an input snapshot are left out.
Json library_entries(const fs::path& source) {
  const std::vector<std::string> ids = job_ids();
  const fs::path wanted = files::resolve(source);
  Json entries = Json::array();
  for (const std::string& id : ids) {
    const Json record = job_record(id);
    const std::string output = json::text_or_empty(record, "output");
    const std::string pdf = json::text_or_empty(record, "source");
    if (output.empty() || pdf.empty() || py::truthy(json::get(record, "input_snapshot"))) continue;
    if (files::resolve(files::path_from_utf8(pdf)) != wanted || own_status(files::path_from_utf8(output), id).is_null()) continue;
    const std::string public_output = json::text_or_empty(record, "public_output");
    entries.push_back({{"id", id},
                       {"source", pdf},
                       {"internal", output},
                       {"public", public_output.empty() ? output : public_output}});
  }
  return entries;
}

// A page number of a request: an integer (a number with a fraction is none, as int() would cut
// it), 1 to INT_MAX; a whole number too large for any page (1e20) is out of range.
int page_number(const Json& value, const char* what) {
  const double whole = value.is_number_float() ? value.get<double>() : 0.0;
  if (value.is_number_float() && !(std::isfinite(whole) && std::trunc(whole) == whole))
    throw ValueError(std::string(what) + "不是整数：" + py::str(value), 400);
  const auto number = py::to_int(value);
  const bool huge = !number && (json::is_big_integer(value) || value.is_number());
  if (!number && !huge) throw ValueError(std::string(what) + "不是整数：" + py::str(value), 400);
  if (huge || *number < 1 || *number > INT_MAX) throw ValueError(std::string(what) + "超出范围：" + py::str(value), 400);
  return static_cast<int>(*number);
}

std::string checked_id(const std::string& id) {
  if (!valid_job_id(id)) throw ValueError("任务 id 格式无效", 400);
  return id;
}

// When a job was made, in seconds since 1970 UTC: its id begins with that time.
double started_at(const std::string& id) {
  const auto number = [&](std::size_t at, std::size_t size) { return std::stoi(id.substr(at, size)); };
  const std::chrono::sys_days day{std::chrono::year(number(0, 4)) / number(4, 2) / number(6, 2)};
  const auto time = day + std::chrono::hours(number(9, 2)) + std::chrono::minutes(number(11, 2)) +
                    std::chrono::seconds(number(13, 2));
  return static_cast<double>(time.time_since_epoch().count());
}

// A job's status as the page reads it: with when it began and how long it has run (up to its
// last record once it has ended), so that a reloaded page still knows how far along it is.
Json with_times(Json status, const std::string& id, const fs::path& output) {
  if (!status.is_object()) return status;
  const double started = started_at(id);
  double until = clock::current().wall_seconds();
  if (final_state(status)) {
    const Json& updated = json::get(status, "updated");
    std::error_code error;
    const auto written = fs::last_write_time(output / "status.json", error);
    if (updated.is_number()) {
      until = updated.get<double>();
    } else if (!error) {
      until = std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
    }
  }
  status["started_at"] = started;
  status["elapsed"] = py::round_half_even(std::max(0.0, until - started), 1);
  return status;
}

// The title of the paper in a job's folder: the first level-1 heading of its English, or for a
// Markdown file of its own text; empty when there is none.
std::string document_title(const fs::path& folder) {
  for (const char* name : {"paper.en.md", "input.md"}) {
    const fs::path file = folder / name;
    if (!files::is_regular_here(file)) continue;
    std::ifstream in(file, std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::vector<std::string> lines = text::splitlines(head);
    if (in.gcount() == 65536 && !lines.empty()) lines.pop_back();  // the cut last line is not whole
    bool fenced = false;
    for (const std::string& line : lines) {
      if (text::starts_with(text::lstrip(line), "```")) fenced = !fenced;
      if (fenced || !text::starts_with(line, "# ")) continue;
      std::string title = text::strip(text::rstrip(text::strip(line.substr(2)), "#"));
      std::string plain;  // Markdown's escapes give their character
      for (std::size_t i = 0; i < title.size(); ++i) {
        if (title[i] == '\\' && i + 1 < title.size() && std::ispunct(static_cast<unsigned char>(title[i + 1]))) ++i;
        plain += title[i];
      }
      if (!plain.empty() && text::valid_utf8(plain)) return plain;
    }
    return {};
  }
  return {};
}

// The earlier results of the jobs folder, newest first: every conversion and Markdown
// translation whose folder still holds its own status, read from disk, so that a new server
// lists what an earlier one ran.
Json earlier_results() {
  constexpr std::size_t kListed = 200;
  std::vector<std::string> ids = job_ids();
  std::reverse(ids.begin(), ids.end());
  Json results = Json::array();
  for (const std::string& id : ids) {
    if (results.size() == kListed) break;
    const Json record = job_record(id);
    const fs::path output = files::path_from_utf8(json::text_or_empty(record, "output"));
    if (output.empty() || py::truthy(json::get(record, "input_snapshot"))) continue;
    Json status = own_status(output, id);
    if (status.is_null()) continue;
    if (!final_state(status)) {
      status = job_status(id, job_file_of(id), output, [&] { return JobTable::instance().worker(id, job_file_of(id)); });
    }
    const bool markdown = !json::has(record, "start");
    const bool readable = files::is_regular_here(output / "paper.en.md") || files::is_regular_here(output / "paper.zh.md");
    results.push_back({{"id", id},
                       {"kind", markdown ? "markdown" : "conversion"},
                       {"source", json::text_or_empty(record, "source")},
                       {"title", document_title(output)},
                       {"started_at", started_at(id)},
                       {"state", json::get(status, "state")},
                       {"message", json::get(status, "message")},
                       {"translate", markdown || py::truthy(json::get(record, "translate", true))},
                       {"output", files::utf8(output)},
                       {"readable", readable}});
  }
  return results;
}

}  // namespace

bool valid_job_id(std::string_view id) {
  if (id.size() != 24 || id[8] != '-' || id[15] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 15) continue;
    const bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Json job_status(const std::string& id, const fs::path& job_file, const fs::path& output,
                const std::function<Worker()>& worker, std::string_view process) {
  const std::string name(process);
  Json status = own_status(output, id);
  if (final_state(status)) return status;
  const Worker seen = worker();
  if (seen.running) return status.is_object() ? status : Json{{"id", id}, {"state", "queued"}};
  // The worker writes its final state before it ends: what the folder holds now is the last word.
  status = own_status(output, id);
  if (final_state(status)) return status;
  // A worker a cancel ended: the job ends "cancelled" whether this read or the cancel's own
  // record comes first once the worker is gone.
  if (seen.stopping) {
    mark_cancelled(id, output, seen);
    status = own_status(output, id);
    if (final_state(status)) return status;
  }
  const std::string words = last_words(job_file);
  Json failed = status.is_object() ? status : Json{{"id", id}};
  failed["state"] = "failed";
  failed["phase"] = "error";
  // Another job's status in the folder of a worker that ended well, or left no word: that job has
  // taken the folder over since.
  const std::string holder = json::text_or_empty(read_json_or_null(output / "status.json"), "id");
  const bool ended_well = seen.exit && *seen.exit == 0;
  if (status.is_object()) {
    failed["message"] = words.empty() ? name + "已意外结束，任务未完成" : name + "已结束，未能写下结果：" + words;
  } else if (valid_job_id(holder) && holder != id && (ended_well || words.empty())) {
    failed["phase"] = "superseded";
    failed["message"] = "输出文件夹已由后来的任务 " + holder + " 接手，本任务的结果已被替换";
  } else if (!words.empty()) {
    failed["message"] = words;
  } else {
    // A worker this process saw end ran, if only briefly; one it never saw may not have.
    failed["message"] = seen.exit ? name + "在写下第一份状态前已结束，任务未能开始" : name + "未在运行，任务未能开始";
  }
  job_protocol::describe_end(seen, failed);
  // The folder's own record says what the route says, so that it (and its public copy) does not
  // stay "running" for a worker that is gone.
  if (status.is_object()) {
    try {
      settings::atomic_json(output / "status.json", failed);
      publish_status(id);
    } catch (const Error&) {
      // A folder that cannot take it: the route still tells.
    }
  }
  return failed;
}

namespace {

// The protocol's kind of one of the two workers of the jobs folder: its jobs end with the
// server, a cancel closes their folder's record, and workers of an earlier server are found by
// their job file in the jobs folder.
job_protocol::Kind jobs_folder_kind(const std::string& worker) {
  job_protocol::Kind kind;
  kind.worker = worker;
  kind.grace = kCleanUpWait;
  kind.kill_wait = kCleanUpWait;
  kind.id_of = [](const fs::path& file) -> std::string {
    const std::string id = files::utf8(file.stem());
    if (file.extension() != ".json" || !valid_job_id(id)) return "";
    return files::resolve(file.parent_path()) == files::resolve(jobs_dir()) ? id : "";
  };
  kind.stopped = [](const std::string& id, const Json& data, const job_protocol::Worker& worker) {
    const Json record = job_record(id);
    // What a worker of an earlier server froze is released here: its clean-up may not have run.
    if (data.is_null()) {
      try {
        remote_models::release_config_snapshots(json::get(record, "config"));
      } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
      }
    }
    mark_cancelled(id, data.is_object() ? files::path_from_utf8(data["output"].get<std::string>())
                                        : files::path_from_utf8(json::text_or_empty(record, "output")),
                   worker);
  };
  return kind;
}

}  // namespace

JobTable::JobTable() : conversions_(jobs_folder_kind("engine")), markdown_files_(jobs_folder_kind("markdown_rendition")) {}

JobTable& JobTable::instance() {
  static JobTable table;
  return table;
}

bool JobTable::uses(const fs::path& output) {
  for (job_protocol::Table* table : {&conversions_, &markdown_files_}) {
    for (const job_protocol::Running& job : table->running()) {
      if (job.own && same_folder(files::path_from_utf8(job.data["output"].get<std::string>()), output)) return true;
    }
  }
  return false;
}

void JobTable::start(const ConversionJob& job) {
  std::lock_guard lock(start_mutex_);
  job_protocol::Start start;
  start.id = job.id;
  start.job_file = job.job_file;
  start.log = log_of(job.job_file);
  start.config = json::get(job.record, "config");
  start.data = {{"output", files::utf8(job.output)}, {"job_file", files::utf8(job.job_file)}};
  job_protocol::Table& table = job.worker == "markdown_rendition" ? markdown_files_ : conversions_;
  if (uses(job.output)) {
    try {
      remote_models::release_config_snapshots(start.config);  // no worker will
    } catch (const std::exception& error) {
      std::cerr << error.what() << std::endl;
    }
    throw ValueError("输出文件夹正被另一个任务使用：" + files::utf8(job.output), 409);
  }
  table.start(std::move(start));
}

Worker JobTable::worker(const std::string& id, const fs::path& job_file) {
  if (markdown_files_.holds(id)) return markdown_files_.worker(id, job_file);
  const Worker seen = conversions_.worker(id, job_file);
  if (seen.running || conversions_.holds(id)) return seen;
  return markdown_files_.worker(id, job_file);
}

bool JobTable::cancel(const std::string& id) {
  job_protocol::Table& table =
      markdown_files_.holds(id) || markdown_files_.worker(id, job_file_of(id)).running ? markdown_files_ : conversions_;
  return table.cancel(id, job_file_of(id)).has_value();
}

Json JobTable::running() {
  std::vector<job_protocol::Running> jobs = conversions_.running();
  for (job_protocol::Running& job : markdown_files_.running()) jobs.push_back(std::move(job));
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.own > b.own; });
  Json out = Json::array();
  for (const job_protocol::Running& job : jobs) {
    const fs::path output = job.own ? files::path_from_utf8(job.data["output"].get<std::string>())
                                    : files::path_from_utf8(json::text_or_empty(job_record(job.id), "output"));
    Json view = job_view(job.id, output, job_file_of(job.id));
    view["pid"] = job.pid;
    const Json record = job_record(job.id);
    view["source"] = json::text_or_empty(record, "source");
    const bool markdown = !json::has(record, "start");
    view["kind"] = markdown ? "markdown" : "conversion";
    view["translate"] = markdown || py::truthy(json::get(record, "translate", true));
    out.push_back(std::move(view));
  }
  return out;
}

namespace {

// A new job of the jobs folder: its id, job file and output folder (`output`, else jobs/<id>),
// with the locations checked before anything is made there: (409) an output folder that a
// running job uses, and folders holding anything but an earlier run on `source` (named by
// `earlier` in the refusal), are refused.
ConversionJob new_job(const fs::path& output, const std::string& public_output, const fs::path& source,
                      std::string_view earlier) {
  make_folder(jobs_dir(), "无法写入数据目录：", 500);
  ConversionJob job;
  job.id = new_job_id();
  job.job_file = job_file_of(job.id);
  Json locations = {{"output", output.empty() ? files::utf8(files::resolve(jobs_dir() / files::path_from_utf8(job.id))) : files::utf8(output)},
                    {"source", files::utf8(source)}};
  if (!public_output.empty()) locations["public_output"] = public_output;
  result_tree::check_locations(locations);
  job.output = files::resolve(files::path_from_utf8(locations["output"].get<std::string>()));
  if (JobTable::instance().uses(job.output) || folder_in_use(job.output))
    throw ValueError("输出文件夹正被另一个任务使用：" + files::utf8(job.output), 409);
  locations["output"] = files::utf8(job.output);
  result_tree::check_folders(locations, earlier);
  return job;
}

}  // namespace

ConversionJob write_conversion_job(const ConversionRequest& request) {
  std::error_code error;
  if (!fs::is_regular_file(request.source, error))
    throw FileNotFoundError("找不到要转换的 PDF：" + files::utf8(request.source), 400);
  if (request.start < 1 || (request.end && *request.end < request.start)) {
    throw ValueError(
        "页范围无效：" + std::to_string(request.start) + "-" + (request.end ? std::to_string(*request.end) : ""), 400);
  }
  const fs::path root = settings::root();
  try {
    engine::ensure_stylesheet(root);
  } catch (const std::exception&) {
    throw OSError("无法在数据目录中写入样式表：" + files::utf8(root / "Art.css"), 500);
  }
  ConversionJob job = new_job(request.output, request.public_output, files::resolve(request.source), "这份 PDF 的早前转换结果");
  make_folder(job.output, "无法写入输出文件夹：", 400);
  const flow_preferences::Frozen frozen =
      flow_preferences::freeze(request.preferences, {.translate = request.translate, .document = request.vision});
  Json record = {{"id", job.id},
                 {"output", files::utf8(job.output)},
                 {"source", files::utf8(files::resolve(request.source))},
                 {"start", request.start},
                 {"end", request.end ? Json(*request.end) : Json(nullptr)},
                 {"config", frozen.cfg},
                 {"vision", request.vision},
                 {"translate", request.translate}};
  if (!request.public_output.empty()) record["public_output"] = request.public_output;
  try {
    files::atomic_json(job.job_file, record);
  } catch (...) {
    remote_models::release_config_snapshots(frozen.cfg);  // no worker will
    throw;
  }
  job.record = std::move(record);
  return job;
}

ConversionJob write_markdown_job(const MarkdownRequest& request) {
  if (request.source.empty()) throw ValueError("缺少要翻译的 Markdown 文稿路径", 400);
  if (!text::valid_utf8(request.text)) throw ValueError("Markdown 文稿内容不是有效的 UTF-8 文本", 400);
  if (!request.pdf.empty()) literature::check_pdf(request.pdf);
  ConversionJob job = new_job(request.output, request.public_output, files::resolve(request.source), "这份文稿的早前翻译结果");
  job.worker = "markdown_rendition";
  const Json cfg = flow_preferences::freeze(request.preferences, {.translate = true, .document = false}).cfg;
  try {
    make_folder(job.output, "无法写入输出文件夹：", 400);
    settings::atomic_text(job.output / "input.md", request.text);
    Json record = {{"id", job.id},
                   {"output", files::utf8(job.output)},
                   {"source", files::utf8(files::resolve(request.source))},
                   {"config", cfg}};
    if (!request.public_output.empty()) record["public_output"] = request.public_output;
    if (!request.pdf.empty()) record["pdf"] = files::utf8(files::resolve(request.pdf));
    files::atomic_json(job.job_file, record);
    job.record = std::move(record);
  } catch (...) {
    remote_models::release_config_snapshots(cfg);  // no worker will
    throw;
  }
  return job;
}

std::optional<Json> reusable_conversion(const ConversionRequest& request) {
  if (request.start != 1 || request.end) return std::nullopt;
  const Json found = paper_recycle::english_for_pdf(library_entries(request.source), request.source, paper_facts::has_legacy_pdf_heading);
  const std::string id = json::text_or_empty(found, "id");
  if (!valid_job_id(id)) return std::nullopt;
  const Json record = job_record(id);
  const fs::path output = files::path_from_utf8(json::text_or_empty(record, "output"));
  if (!request.output.empty() && !same_folder(request.output, output)) return std::nullopt;
  if (!request.public_output.empty() &&
      !same_folder(files::path_from_utf8(request.public_output), files::path_from_utf8(json::text_or_empty(record, "public_output"))))
    return std::nullopt;
  const Json status = job_status(id, job_file_of(id), output, [&] { return JobTable::instance().worker(id, job_file_of(id)); });
  const Json& state = json::get(status, "state");
  if (request.translate ? !(state == "completed" && json::get(record, "translate") == true)
                        : !(state == "completed" || state == "completed_with_issues"))
    return std::nullopt;
  Json answer = job_view(id, output, job_file_of(id));
  answer["reused"] = true;
  answer["document"] = found["document"];
  return answer;
}

namespace {

// The status of the job a status request names by its `id`; `missing` leads the refusal of an id
// without a job file, `process` names the worker in the status's reasons.
Json requested_status(const Request& request, const std::string& missing, std::string_view process) {
  const auto query = request.query.find("id");
  if (query == request.query.end()) throw ValueError("缺少任务 id", 400);
  const std::string id = checked_id(query->second);
  const fs::path file = job_file_of(id);
  const Json record = read_json_or_null(file);
  if (!record.is_object()) throw FileNotFoundError(missing + id, 404);
  const fs::path output = files::path_from_utf8(json::text_or_empty(record, "output"));
  Json status = with_times(
      job_status(id, file, output, [&] { return JobTable::instance().worker(id, file); }, process), id, output);
  job_protocol::mark_terminal(status, final_state(status));
  return status;
}

}  // namespace

std::vector<Route> job_routes() {
  return {
      {"POST", "/api/conversions",
       [](const Request& request) -> Json {
         const Json& body = request.body;
         if (!body.is_object()) throw ValueError("转换请求格式无效", 400);
         ConversionRequest conversion;
         conversion.source = files::path_from_utf8(json::text_or_empty(body, "source"));
         conversion.start = page_number(json::get(body, "start", 1), "起始页");
         if (py::truthy(json::get(body, "end"))) conversion.end = page_number(body["end"], "结束页");
         conversion.output = files::path_from_utf8(json::text_or_empty(body, "output"));
         conversion.public_output = json::text_or_empty(body, "public_output");
         conversion.translate = py::truthy(json::get(body, "translate", true));
         conversion.vision = py::truthy(json::get(body, "vision", true));
         conversion.preferences = json::get(body, "preferences");
         if (const auto reused = reusable_conversion(conversion)) return *reused;
         const ConversionJob job = write_conversion_job(conversion);
         JobTable::instance().start(job);
         return job_view(job.id, job.output, job.job_file);
       }},
      {"GET", "/api/conversions/status",
       [](const Request& request) { return requested_status(request, "找不到转换任务：", "转换进程"); }},
      {"POST", "/api/conversions/cancel",
       [](const Request& request) -> Json {
         const std::string id = checked_id(json::text_or_empty(request.body, "id"));
         if (!JobTable::instance().cancel(id)) throw ValueError("该任务未在运行：" + id, 404);
         return {{"id", id}, {"cancelled", true}};
       }},
      {"GET", "/api/conversions",
       [](const Request&) -> Json {
         return {{"running", JobTable::instance().running()}};
       }},
      {"GET", "/api/conversions/results", [](const Request&) -> Json { return {{"results", earlier_results()}}; }},
      {"POST", "/api/markdown-translations",
       [](const Request& request) -> Json {
         const Json& body = request.body;
         if (!body.is_object()) throw ValueError("Markdown 翻译请求格式无效", 400);
         if (!json::get(body, "text").is_string()) throw ValueError("Markdown 翻译请求缺少文稿内容", 400);
         MarkdownRequest markdown;
         markdown.source = files::path_from_utf8(json::text_or_empty(body, "source"));
         markdown.text = body["text"].get<std::string>();
         markdown.output = files::path_from_utf8(json::text_or_empty(body, "output"));
         markdown.public_output = json::text_or_empty(body, "public_output");
         markdown.pdf = files::path_from_utf8(json::text_or_empty(body, "pdf"));
         markdown.preferences = json::get(body, "preferences");
         const ConversionJob job = write_markdown_job(markdown);
         JobTable::instance().start(job);  // a refused start releases the job's snapshots
         return job_view(job.id, job.output, job.job_file);
       }},
      {"GET", "/api/markdown-translations/status",
       [](const Request& request) {
         return requested_status(request, "找不到 Markdown 翻译任务：", "翻译进程");
       }},
  };
}

}  // namespace rovuqx::runtime
