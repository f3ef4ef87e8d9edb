// Conversion jobs: the job file, the worker process that runs it, the table of running jobs, and
// the entry points that enqueue, read and cancel them.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/py.h"
#include "code/engine/engine.h"
#include "code/flow_preferences/flow_preferences.h"
#include "platform/settings/settings.h"
#include "platform/worker_gate/worker_gate.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

std::string new_job_id() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
  return std::string(stamp) + "-" + hash::random_hex(4);
}

// A folder whose status.json says "running" for a worker that is still alive belongs to that job.
bool folder_in_use(const fs::path& output) {
  std::error_code error;
  if (!fs::is_regular_file(output / "status.json", error)) return false;
  try {
    const Json status = files::read_json(output / "status.json", json::Bom::Forbidden);
    const auto pid = py::to_int(json::get(status, "worker_pid"));
    return json::get(status, "state") == "running" && pid && process::alive(static_cast<int>(*pid));
  } catch (const Error&) {
    return false;
  }
}

Json job_view(const ConversionJob& job) {
  return {{"id", job.id}, {"output", job.output.string()}, {"job_file", job.job_file.string()}};
}

}  // namespace

JobTable& JobTable::instance() {
  static JobTable table;
  return table;
}

void JobTable::start(const ConversionJob& job) {
  std::lock_guard lock(mutex_);
  reap_locked();
  for (const auto& [id, entry] : running_) {
    if (files::resolve(entry.job.output) == files::resolve(job.output)) {
      throw ValueError("输出文件夹正被另一个任务使用：" + job.output.string(), 409);
    }
  }
  process::SpawnOptions spawn;
  spawn.argv = worker_gate::worker_command("engine", job.job_file);
  spawn.stdout_mode = process::Stream::File;
  spawn.stderr_mode = process::Stream::Stdout;
  spawn.output_file = fs::path(job.job_file).replace_extension(".log");
  running_[job.id] = Entry{job, process::spawn(spawn)};
}

std::optional<ConversionJob> JobTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  return it->second.job;
}

bool JobTable::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(id);
  if (it == running_.end()) return false;
  it->second.process.terminate();
  if (!it->second.process.wait(std::chrono::seconds(5))) it->second.process.kill();
  it->second.process.wait();
  const fs::path status = it->second.job.output / "status.json";
  Json record = Json::object();
  try {
    record = files::read_json(status, json::Bom::Forbidden);
  } catch (const Error&) {
  }
  // A worker that honoured the request ended through its clean-up as "interrupted"; the record
  // still says why it stopped.
  if (json::get(record, "state") == "running" || json::get(record, "phase") == "interrupted" || record.empty()) {
    record["id"] = id;
    record["state"] = "failed";
    record["phase"] = "cancelled";
    record["message"] = "任务已取消";
    fs::create_directories(status.parent_path());  // a job stopped before its start-up made it
    settings::atomic_json(status, record);
  }
  running_.erase(it);
  return true;
}

Json JobTable::running() {
  std::lock_guard lock(mutex_);
  reap_locked();
  Json out = Json::array();
  for (const auto& [id, entry] : running_) {
    Json view = job_view(entry.job);
    view["pid"] = entry.process.pid();
    out.push_back(std::move(view));
  }
  return out;
}

void JobTable::reap_locked() {
  for (auto it = running_.begin(); it != running_.end();) {
    it = it->second.process.poll() ? running_.erase(it) : std::next(it);
  }
}

ConversionJob write_conversion_job(const ConversionRequest& request) {
  std::error_code error;
  if (!fs::is_regular_file(request.source, error))
    throw FileNotFoundError("找不到要转换的 PDF：" + request.source.string(), 400);
  if (request.start < 1 || (request.end && *request.end < request.start)) {
    throw ValueError(
        "页范围无效：" + std::to_string(request.start) + "-" + (request.end ? std::to_string(*request.end) : ""), 400);
  }
  ConversionJob job;
  job.id = new_job_id();
  const fs::path jobs = settings::root() / "jobs";
  fs::create_directories(jobs);
  job.output = request.output.empty() ? jobs / job.id : fs::path(files::resolve(request.output));
  if (folder_in_use(job.output)) throw ValueError("输出文件夹正被另一个任务使用：" + job.output.string(), 409);
  job.job_file = jobs / (job.id + ".json");
  const flow_preferences::Frozen frozen =
      flow_preferences::freeze(request.preferences, {.translate = request.translate, .document = request.vision});
  Json record = {{"id", job.id},
                 {"output", job.output.string()},
                 {"source", files::resolve(request.source).string()},
                 {"start", request.start},
                 {"end", request.end ? Json(*request.end) : Json(nullptr)},
                 {"config", frozen.cfg},
                 {"vision", request.vision},
                 {"translate", request.translate}};
  if (!request.public_output.empty()) record["public_output"] = request.public_output;
  files::atomic_json(job.job_file, record);
  job.record = std::move(record);
  return job;
}

std::vector<Route> job_routes() {
  return {
      {"POST", "/api/conversions",
       [](const Request& request) {
         const Json& body = request.body;
         if (!body.is_object()) throw ValueError("转换请求格式无效", 400);
         ConversionRequest conversion;
         conversion.source = json::text_or_empty(body, "source");
         const auto start = py::to_int(json::get(body, "start", 1));
         if (!start) throw ValueError("起始页不是整数：" + py::str(json::get(body, "start")), 400);
         conversion.start = static_cast<int>(*start);
         if (py::truthy(json::get(body, "end"))) {
           const auto end = py::to_int(body["end"]);
           if (!end) throw ValueError("结束页不是整数：" + py::str(body["end"]), 400);
           conversion.end = static_cast<int>(*end);
         }
         conversion.output = json::text_or_empty(body, "output");
         conversion.public_output = json::text_or_empty(body, "public_output");
         conversion.translate = py::truthy(json::get(body, "translate", true));
         conversion.vision = py::truthy(json::get(body, "vision", true));
         conversion.preferences = json::get(body, "preferences");
         const ConversionJob job = write_conversion_job(conversion);
         JobTable::instance().start(job);
         return job_view(job);
       }},
      {"GET", "/api/conversions/status",
       [](const Request& request) -> Json {
         const auto id = request.query.find("id");
         if (id == request.query.end()) throw ValueError("缺少任务 id", 400);
         const fs::path file = settings::root() / "jobs" / (id->second + ".json");
         if (id->second.find('/') != std::string::npos || !fs::is_regular_file(file)) {
           throw FileNotFoundError("找不到转换任务：" + id->second, 404);
         }
         const fs::path status =
             fs::path(json::text_or_empty(files::read_json(file, json::Bom::Forbidden), "output")) / "status.json";
         if (!fs::is_regular_file(status)) return {{"id", id->second}, {"state", "queued"}};
         return files::read_json(status, json::Bom::Forbidden);
       }},
      {"POST", "/api/conversions/cancel",
       [](const Request& request) -> Json {
         const std::string id = json::text_or_empty(request.body, "id");
         if (!JobTable::instance().cancel(id)) throw ValueError("该任务未在运行：" + id, 404);
         return {{"id", id}, {"cancelled", true}};
       }},
      {"GET", "/api/conversions",
       [](const Request&) -> Json {
         return {{"running", JobTable::instance().running()}};
       }},
  };
}

}  // namespace rovuqx::runtime

// ---------------------------------------------------------------------------------------------
// The people's command: rovuqx-worker convert <pdf> [--pages A-B] [--out DIR] [--translate] [--vision]

namespace rovuqx::runtime {

namespace {

constexpr const char* kConvertUsage =
    "用法：rovuqx-worker convert <PDF> [--pages A-B] [--out 文件夹] [--translate] [--vision]\n"
    "  --pages A-B  只转换第 A 到第 B 页（A 或 A- 表示从第 A 页到末页）\n"
    "  --out        输出文件夹（默认：数据目录下 jobs/<任务号>）\n"
    "  --translate  生成英文后继续翻译为中文（需要本地文字模型或在线配置）\n"
    "  --vision     允许视觉识别（需要识别模型或 MinerU 环境；默认只用 PDF 自带文字）\n"
    "退出码：0 完成，3 完成但有待复核问题，1 失败，2 用法错误\n";

void parse_pages(const std::string& text, ConversionRequest& request) {
  const auto dash = text.find('-');
  const auto first = py::parse_int(text.substr(0, dash));
  std::optional<std::int64_t> last;
  if (dash != std::string::npos && dash + 1 < text.size()) last = py::parse_int(text.substr(dash + 1));
  if (!first || (dash != std::string::npos && dash + 1 < text.size() && !last)) {
    throw ValueError("页范围应写作 A-B：" + text);
  }
  request.start = static_cast<int>(*first);
  if (dash == std::string::npos) request.end = request.start;
  if (last) request.end = static_cast<int>(*last);
}

Json read_status(const fs::path& file) {
  try {
    return files::read_json(file, json::Bom::Forbidden);
  } catch (const Error&) {
    return nullptr;
  }
}

void show(const Json& status, bool tty, std::string& last_line) {
  const auto done = py::to_int(json::get(status, "page_completed")).value_or(0);
  const auto total = py::to_int(json::get(status, "page_total")).value_or(0);
  const std::string phase = json::text_or_empty(status, "phase");
  const std::string message = json::text_or_empty(status, "message");
  if (tty) {
    constexpr int kWidth = 24;
    const int filled = total > 0 ? static_cast<int>(kWidth * done / total) : 0;
    std::cout << "\r\033[K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << done << "/"
              << total << " " << phase << " " << message << std::flush;
    return;
  }
  const std::string line = std::to_string(done) + "/" + std::to_string(total) + " " + phase + " " + message;
  if (line != last_line) std::cout << line << '\n' << std::flush;
  last_line = line;
}

}  // namespace

int convert_command(const std::vector<std::string>& args) {
  ConversionRequest request;
  request.translate = false;
  request.vision = false;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if ((arg == "--pages" || arg == "--out") && i + 1 >= args.size()) throw ValueError(arg + " 后缺少取值");
      if (arg == "--pages") {
        parse_pages(args[++i], request);
      } else if (arg == "--out") {
        request.output = args[++i];
      } else if (arg == "--translate") {
        request.translate = true;
      } else if (arg == "--vision") {
        request.vision = true;
      } else if (arg.rfind("--", 0) == 0 || !request.source.empty()) {
        throw ValueError("无法识别的参数：" + arg);
      } else {
        request.source = arg;
      }
    }
    if (request.source.empty()) throw ValueError("请给出要转换的 PDF");
  } catch (const ValueError& error) {
    std::cerr << error.what() << '\n' << kConvertUsage;
    return 2;
  }

  engine::ensure_stylesheet(settings::root());
  const ConversionJob job = write_conversion_job(request);
  process::SpawnOptions spawn;
  spawn.argv = worker_gate::worker_command("engine", job.job_file);
  spawn.stdout_mode = process::Stream::Null;
  process::Process worker = process::spawn(spawn);
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  const fs::path status_file = job.output / "status.json";
  std::cout << "任务 " << job.id << "，输出到 " << job.output.string() << '\n';
  std::string last_line;
  std::optional<std::int64_t> exit;
  while (!(exit = worker.wait(std::chrono::milliseconds(300)))) {
    if (const Json status = read_status(status_file); status.is_object()) show(status, tty, last_line);
  }
  const Json status = read_status(status_file);
  if (status.is_object()) show(status, tty, last_line);
  if (tty) std::cout << '\n';
  const std::string state = json::text_or_empty(status, "state");
  for (const char* name : {"paper.en.md", "paper.zh.md", "review.json", "status.json"}) {
    if (fs::exists(job.output / name)) std::cout << (job.output / name).string() << '\n';
  }
  std::cout << "状态：" << (state.empty() ? "failed" : state) << '\n';
  if (state == "completed") return 0;
  if (state == "completed_with_issues") return 3;
  return 1;
}

}  // namespace rovuqx::runtime
