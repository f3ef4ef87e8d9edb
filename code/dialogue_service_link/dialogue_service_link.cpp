#include "code/dialogue_service_link/dialogue_service_link.h"

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/py.h"
#include "base/text.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::dialogue_service_link {

settings::RootBinding ROOT;

namespace {

const char* const kExited = "本地问答服务意外退出";
const char* const kInitFailed = "本地问答服务初始化失败";
const char* const kRefused = "问答任务未被接受";
const char* const kNoReply = "本地问答服务没有及时响应，已停止；下次提问时会重新启动。";
const char* const kCannotSend = "本地问答服务已退出，无法发送请求";
const char* const kInterrupted = "本地问答服务意外退出，回答已中断";
const char* const kBusy = "本地任务正在使用推理引擎，请在任务结束后清理显存。";
const char* const kReleased = "已释放启翔空闲模型占用的显存。下次使用时会自动加载。";
const char* const kEmpty = "启翔目前没有可释放的 GPU 显存。";
const char* const kReleaseRequest = "{\"release_gpu\":true}\n";

// A reply that did not come in time. The chat process is stopped before this reaches the caller.
class NoReply : public RuntimeError {
 public:
  NoReply() : RuntimeError(kNoReply) {}
};

// The process closed its output: nothing more can come from it.
class OutputEnded : public RuntimeError {
 public:
  OutputEnded() : RuntimeError(kExited) {}
};

bool terminal(const std::string& state) {
  const auto& states = TERMINAL();
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The turn's status record, or nothing while it cannot be read.
std::optional<Json> read_status(const fs::path& folder) {
  try {
    Json status = files::read_json(folder / "status.json", json::Bom::Forbidden);
    if (status.is_object()) return status;
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::optional<std::string> state_of(const std::optional<Json>& status) {
  if (!status) return std::nullopt;
  const Json& state = json::get(*status, "state");
  if (!state.is_string()) return std::nullopt;
  return state.get<std::string>();
}

Json result(const char* state, const char* message) { return Json{{"state", state}, {"message", message}}; }

}  // namespace

const std::vector<std::string>& TERMINAL() {
  static const std::vector<std::string> states = {"completed", "completed_with_issues", "failed", "cancelled",
                                                  "interrupted"};
  return states;
}

namespace detail {

// The chat process handle: the child, its pipes and the last job it accepted. Pipe reads and
// writes and `last_job` belong to the link, under its lock; the child's status has a mutex of
// its own, because jobs poll it from any thread.
class ChatProcess {
 public:
  struct LastJob {
    fs::path folder;
    Json identifier;
  };

  explicit ChatProcess(process::Process child)
      : child_(std::move(child)), pid_(child_.pid()), output_(child_.stdout_fd(), kService) {}

  int pid() const { return pid_; }

  std::optional<std::int64_t> exit_code() {
    std::lock_guard lock(mutex_);
    return child_.poll();
  }

  // False when the child no longer reads its input.
  bool write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    return child_.write_stdin(line);
  }

  // The next line on the child's output, decoded as JSON.
  Json read_reply(std::chrono::milliseconds timeout) {
    process::LineRead read = output_.next(clock::current().now() + timeout);
    if (read.kind == process::LineRead::Kind::TimedOut) throw NoReply();
    if (read.kind == process::LineRead::Kind::Ended) throw OutputEnded();
    std::string& line = read.text;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::valid_utf8(line)) line = text::from_u32(text::to_u32(line));
    return json::parse(line);
  }

  void close_input() {
    std::lock_guard lock(mutex_);
    child_.close_stdin();
  }
  void terminate() {
    std::lock_guard lock(mutex_);
    child_.terminate();
  }
  void kill() {
    std::lock_guard lock(mutex_);
    child_.kill();
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    clock::Clock& clock = clock::current();
    const auto deadline = clock.now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
      {
        // In short slices: jobs on other threads poll the same child under this mutex.
        std::lock_guard lock(mutex_);
        if (child_.wait(std::clamp(left, std::chrono::milliseconds(0), kWaitSlice))) return true;
      }
      if (left <= kWaitSlice) return false;
    }
  }

  // Closes our end of the child's output. The handle keeps owning the descriptor number (jobs
  // may still hold the handle), so the pipe end is given up in place.
  void close_output() {
    std::lock_guard lock(mutex_);
    const int fd = child_.stdout_fd();
    if (fd < 0 || output_closed_) return;
    try {
      child_.end_stdout();
    } catch (const OSError&) {
      return;
    }
    output_closed_ = true;
    // Lines already buffered are dropped with the pipe: the reader now sees only the end.
    output_ = process::LineReader(fd, kService);
  }

  std::optional<LastJob> last_job;

 private:
  static constexpr const char* kService = "本地问答服务";
  static constexpr std::chrono::milliseconds kWaitSlice{10};

  std::mutex mutex_;
  process::Process child_;
  int pid_;
  process::LineReader output_;  // over the child's stdout; used by the link only, under its lock
  bool output_closed_ = false;
};

std::vector<std::string> default_command() {
  worker_gate::WorkerCommandOptions options;
  options.flags = {"-u"};
  return worker_gate::worker_command("dialogue_service", std::nullopt, options);
}

fs::path log_path() {
  if (const auto value = process::environment("ROVUQX_DIALOGUE_SERVICE_LOG"); value && !value->empty()) {
    return files::path_from_utf8(*value);
  }
  return ROOT() / "work" / "dialogue-service.log";
}

}  // namespace detail

Job::Job(std::shared_ptr<detail::ChatProcess> process, fs::path folder, Json identifier)
    : process_(std::move(process)), folder_(std::move(folder)), identifier_(std::move(identifier)) {}

int Job::pid() const { return process_->pid(); }

std::optional<std::int64_t> Job::poll() const {
  if (const std::optional<std::int64_t> code = process_->exit_code()) {
    // The process is gone, and with it the turn: its status can change no more. A turn it left
    // unfinished is recorded as interrupted, so that a clean exit does not pass it off as done.
    std::optional<Json> status = read_status(folder_);
    std::optional<std::string> state = state_of(status);
    if (!state || !terminal(*state)) {
      Json record = status ? std::move(*status) : Json::object();
      record["state"] = "interrupted";
      record["message"] = kInterrupted;
      record["streaming"] = false;  // the turn's end: nothing streams any more
      try {
        settings::atomic_json(folder_ / "status.json", record);
      } catch (const Error&) {
        // A job folder that is gone or read-only: the exit code below still tells the caller.
      }
      state = "interrupted";
    }
    if (*code == 0 && *state == "interrupted") return 1;
    return code;
  }
  std::optional<std::string> state = state_of(read_status(folder_));
  if (state && terminal(*state)) return 0;
  return std::nullopt;
}

void Job::cancel() const { settings::atomic_text(folder_ / "cancel.request", "stop\n"); }

ServiceLink::ServiceLink(LinkOptions options) : options_(std::move(options)) {
  options_.handoff.owner = nullptr;
  options_.handoff.check = nullptr;
}

ServiceLink::~ServiceLink() {
  try {
    shutdown();
  } catch (...) {
    // Stopping is best effort; the child sees the end of its input when this process ends.
  }
}

std::optional<int> ServiceLink::pid() const {
  std::lock_guard lock(lock_);
  if (!process_) return std::nullopt;
  return process_->pid();
}

std::shared_ptr<detail::ChatProcess> ServiceLink::start() {
  std::lock_guard lock(lock_);
  if (process_ && !process_->exit_code()) return process_;

  const fs::path root = ROOT();
  files::make_folders(root / "work");
  process::SpawnOptions spawn;
  spawn.argv = options_.command.empty() ? detail::default_command() : options_.command;
  spawn.cwd = root;
  spawn.stdin_mode = process::Stream::Pipe;
  spawn.stdout_mode = process::Stream::Pipe;
  spawn.stderr_mode = process::Stream::File;
  spawn.output_file = detail::log_path();
  auto chat = std::make_shared<detail::ChatProcess>(process::spawn(spawn));

  try {
    const Json ready = chat->read_reply(options_.reply_timeout);
    if (!py::truthy(json::get(ready, "ready"))) throw RuntimeError(kInitFailed);
  } catch (...) {
    stop(*chat, true);
    throw;
  }
  if (process_) process_->close_output();  // it exited by itself
  process_ = chat;
  return chat;
}

Json ServiceLink::exchange(detail::ChatProcess& process, const std::string& line) {
  if (!process.write_line(line)) throw OSError(kCannotSend);
  try {
    return process.read_reply(options_.reply_timeout);
  } catch (const NoReply&) {
    // A late reply would be taken as the answer to the next request: this process is done.
    if (process_.get() == &process) process_.reset();
    stop(process, true);
    throw;
  } catch (const OutputEnded&) {
    if (process_.get() == &process) process_.reset();
    stop(process, true);
    throw;
  }
}

void ServiceLink::stop(detail::ChatProcess& process, bool hard) const {
  try {
    process.close_input();
    if (!hard) process.wait_exit(options_.exit_timeout);
    if (!process.exit_code()) {
      process.terminate();
      if (!process.wait_exit(options_.exit_timeout) && hard) {
        process.kill();
        process.wait_exit(options_.exit_timeout);
      }
    }
  } catch (const Error&) {
    // Stopping never fails; a child that will not end is reaped once it does.
  }
  process.close_output();
}

Job ServiceLink::submit(const fs::path& path) {
  const fs::path resolved = files::resolve(path);
  std::lock_guard lock(lock_);
  std::shared_ptr<detail::ChatProcess> chat = start();
  json::DumpOptions dump;
  dump.ensure_ascii = false;
  const Json reply = exchange(*chat, json::dumps(Json{{"job", files::utf8(resolved)}}, dump) + "\n");
  const Json& accepted = json::get(reply, "accepted");
  if (!py::truthy(accepted)) {
    const Json& error = json::get(reply, "error");
    if (!py::truthy(error)) throw RuntimeError(kRefused);
    throw RuntimeError(error.is_string() ? error.get<std::string>() : py::str(error));
  }
  Job job(chat, resolved.parent_path(), accepted);
  chat->last_job = detail::ChatProcess::LastJob{job.folder(), accepted};
  return job;
}

Json ServiceLink::clear_gpu_memory(const fs::path& inference_lock) {
  std::lock_guard lock(lock_);
  const std::shared_ptr<detail::ChatProcess> chat = process_;
  if (chat && chat->last_job) {
    if (!Job(chat, chat->last_job->folder, chat->last_job->identifier).poll()) return result("busy", kBusy);
  }
  const std::optional<locks::ByteLock> held = warm_models::try_inference_lock(inference_lock);
  if (!held) return result("busy", kBusy);

  bool released = warm_models::handoff(inference_lock, options_.handoff);
  if (chat && !chat->exit_code()) {
    const Json reply = exchange(*chat, kReleaseRequest);
    if (py::truthy(json::get(reply, "retiring_gpu"))) {
      shutdown();
      released = true;
    }
  }
  return released ? result("released", kReleased) : result("empty", kEmpty);
}

void ServiceLink::shutdown() {
  std::shared_ptr<detail::ChatProcess> chat;
  {
    std::lock_guard lock(lock_);
    chat = std::exchange(process_, nullptr);
  }
  if (chat) stop(*chat, false);
}

ServiceLink& link() {
  static ServiceLink* const instance = new ServiceLink();
  return *instance;
}

Job submit(const fs::path& path) { return link().submit(path); }
Json clear_gpu_memory(const fs::path& inference_lock) { return link().clear_gpu_memory(inference_lock); }
void shutdown() { link().shutdown(); }

}  // namespace rovuqx::dialogue_service_link
