// The chat process: worker command `dialogue_service`. One JSON object per line on standard input
// ({"job": path} or {"release_gpu": true}), one reply line for each on standard output, after the
// ready line; diagnostics go to standard error, which the client makes the log file.
#include <exception>
#include <iostream>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "code/dialogue_worker/service_internal.h"
#include "platform/outside/automatic/automatic.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::dialogue_worker {

namespace detail {

namespace {

constexpr const char* kUnknownRequest = "问答服务无法识别的请求";
constexpr const char* kNoRequestFile = "问答请求文件不存在：";
constexpr const char* kEnding = "问答服务正在退出，不再接受任务";
constexpr const char* kBroken = "问答任务意外中断：";
constexpr const char* kUnknownFailure = "未知错误";

bool terminal(const Json& status) {
  const Json& state = json::get(status, "state");
  return state.is_string() && state != "running";
}

Json error_reply(const std::string& message) { return Json{{"error", message}}; }

// A turn that raised may have left its status running; nobody would ever end it then.
void end_broken_turn(const fs::path& request, const std::string& reason) {
  const fs::path statusfile = request.parent_path() / "status.json";
  try {
    Json status = Json::object();
    try {
      Json read = files::read_json(statusfile, json::Bom::Forbidden);
      if (read.is_object()) status = std::move(read);
    } catch (const Error&) {
    }
    if (terminal(status)) return;
    status["state"] = "failed";
    status["message"] = kBroken + reason;
    if (!json::has(status, "model_reused")) status["model_reused"] = false;
    status["streaming"] = false;
    settings::atomic_json(statusfile, status);
  } catch (const std::exception& error) {
    std::cerr << "无法写入问答任务的结束状态：" << files::utf8(statusfile) << "：" << error.what() << std::endl;
  }
}

void write_line(const Json& message) {
  std::cout << message.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)), keeper_(cache_, options_.keeper) {
  thread_ = std::thread([this] { work(); });
  if (options_.open_runtime) {
    opener_ = std::thread([] {
      try {
        transformers::open_runtime();
      } catch (const std::exception&) {
        // The next use tries again and reports it.
      }
    });
  }
}

Service::~Service() { finish(); }

std::optional<Json> Service::handle(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::strip(std::string(line)).empty()) return std::nullopt;
  Json request;
  try {
    request = json::parse(line);
  } catch (const Error&) {
    return error_reply(kUnknownRequest);
  }
  if (!request.is_object()) return error_reply(kUnknownRequest);
  if (json::has(request, "job")) return accept(request["job"]);
  if (json::has(request, "release_gpu")) {
    // Parked models went with the handoff the client made first; what stays is the CUDA context
    // of a process that used the GPU, which only ending the process gives back.
    std::lock_guard lock(mutex_);
    return Json{{"retiring_gpu", idle() && used_gpu_}};
  }
  return error_reply(kUnknownRequest);
}

Json Service::accept(const Json& job) {
  if (!job.is_string() || job.get<std::string>().empty()) return error_reply(kUnknownRequest);
  const fs::path given = files::path_from_utf8(job.get<std::string>());
  // A request that cannot be read would end without any status: refused now, it is not lost.
  if (!files::is_regular(given)) return error_reply(kNoRequestFile + files::utf8(given));
  std::lock_guard lock(mutex_);
  if (ending_) return error_reply(kEnding);
  waiting_.push_back(given);
  changed_.notify_all();
  return Json{{"accepted", ++accepted_}};
}

bool Service::idle() const { return !running_ && waiting_.empty(); }

void Service::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return idle(); });
}

void Service::work() {
  for (;;) {
    fs::path request;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      request = waiting_.front();
      waiting_.pop_front();
      running_ = request;
    }
    run_one(request);
    {
      std::lock_guard lock(mutex_);
      running_.reset();
    }
    changed_.notify_all();
  }
}

void Service::run_one(const fs::path& request) {
  RunOptions turn = options_.run;
  turn.hardware = [this, hardware = options_.run.hardware] {
    Json machine = hardware ? hardware() : automatic::hardware();
    if (json::get(machine, "device") != "cpu") {
      std::lock_guard lock(mutex_);
      used_gpu_ = true;
    }
    return machine;
  };
  // The process serves the next turn whatever this one did.
  try {
    run(request, &cache_, request.parent_path() / "cancel.request", &keeper_, turn);
    return;
  } catch (const std::exception& error) {
    std::cerr << "问答任务出错：" << files::utf8(request) << "：" << error.what() << std::endl;
    end_broken_turn(request, error.what());
  } catch (...) {
    std::cerr << "问答任务出错：" << files::utf8(request) << "：" << kUnknownFailure << std::endl;
    end_broken_turn(request, kUnknownFailure);
  }
}

void Service::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    ending_ = true;
    std::vector<fs::path> folders;
    if (running_) folders.push_back(running_->parent_path());
    for (const fs::path& request : waiting_) folders.push_back(request.parent_path());
    for (const fs::path& folder : folders) {
      try {
        settings::atomic_text(folder / "cancel.request", "stop\n");
      } catch (const std::exception& error) {
        std::cerr << "无法停止问答任务：" << files::utf8(folder) << "：" << error.what() << std::endl;
      }
    }
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (opener_.joinable()) opener_.join();
  keeper_.shutdown();
}

}  // namespace detail

int service_command(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "用法：rovuqx-worker dialogue_service\n";
    return 2;
  }
  detail::Service service({.open_runtime = true});
  detail::write_line(Json{{"ready", true}});
  for (std::string line; std::getline(std::cin, line);) {
    if (std::optional<Json> reply = service.handle(line)) detail::write_line(*reply);
  }
  service.finish();
  return 0;
}

}  // namespace rovuqx::dialogue_worker
