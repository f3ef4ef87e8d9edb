// One attempt of the MinerU child: job file, log, start, follow, stop.
#include <algorithm>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/parser_bridge/parser_bridge_internal.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::parser_bridge::detail {
namespace {

using std::chrono::milliseconds;

// Everything appended to the log since the last call.
std::string read_new(std::ifstream& in) {
  std::string out;
  char buffer[65536];
  in.clear();
  for (;;) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  in.clear();
  return out;
}

std::string duration_text(milliseconds limit) {
  if (limit.count() % 60000 == 0) return std::to_string(limit.count() / 60000) + " 分钟";
  return std::to_string((limit.count() + 999) / 1000) + " 秒";
}

// SIGTERM to the child's group, SIGKILL after `grace`, then reaped. Never throws: it runs while
// another error is on its way out.
void stop(process::Process& child, clock::Clock& clock, milliseconds grace) noexcept {
  try {
    if (child.poll()) return;
    child.terminate();
    const auto deadline = clock.now() + grace;
    while (clock.now() < deadline) {
      if (child.poll()) return;
      clock.sleep_for(std::min<clock::Duration>(grace, milliseconds(20)));
    }
    child.kill();
    child.wait();
  } catch (...) {
    // The child is already gone or cannot be signalled; nothing more can be done for it.
  }
}

}  // namespace

std::int64_t run_parser(const fs::path& python, const fs::path& cache, const Json& job, const std::string& log_name,
                        MineruProgress& progress, const Status& status, const Options& options) {
  const fs::path script = child_folder() / "parser_worker.py";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) throw FileNotFoundError("MinerU 子进程程序不存在：" + script.string());
  if (options.check_cancel) options.check_cancel();

  const fs::path job_file = cache / "job.json";
  files::atomic_json(job_file, job);
  const fs::path log = cache / log_name;
  {
    std::ofstream truncate(log, std::ios::binary | std::ios::trunc);
    if (!truncate) throw OSError("无法创建 MinerU 日志文件：" + log.string());
  }
  std::ifstream reader(log, std::ios::binary);
  if (!reader) throw OSError("无法读取 MinerU 日志文件：" + log.string());

  process::SpawnOptions spawn;
  spawn.argv = worker_gate::worker_command(script.string(), job_file, {.interpreter = python, .flags = {"-u"}});
  // The child's settings follow this module's data root and the installation of this worker.
  spawn.env_changes = {{"PYTHONIOENCODING", "utf-8"},
                       {"ROVUQX_ROOT", ROOT().string()},
                       {"ROVUQX_PROJECT_ROOT", settings::project_root(ROOT()).string()}};
  spawn.stdin_mode = process::Stream::Inherit;
  spawn.stdout_mode = process::Stream::File;
  spawn.stderr_mode = process::Stream::File;
  spawn.output_file = log;
  spawn.new_process_group = true;
  process::Process child = process::spawn(spawn);

  clock::Clock& clock = clock::current();
  const auto started = clock.now();
  auto heard = started;
  std::optional<MineruProgress::Snapshot> previous;
  try {
    for (;;) {
      // The end test comes before the read, so the child's last output is reported too.
      const auto ended = child.poll();
      const std::string bytes = read_new(reader);
      const auto now = clock.now();
      if (!bytes.empty()) heard = now;
      progress.feed(bytes);
      MineruProgress::Snapshot snapshot = progress.snapshot();
      if (snapshot != previous) {
        status("recognize", snapshot.message, Json{{"stage_progress", snapshot.payload}});
        previous = std::move(snapshot);
      }
      if (ended) return *ended;
      if (options.check_cancel) options.check_cancel();
      const auto& limits = options.limits;
      if (limits.silence && now - heard >= *limits.silence) {
        throw RuntimeError("MinerU 解析超时：已有 " + duration_text(*limits.silence) + "没有新的输出，已停止子进程，详情见 " +
                           log.string());
      }
      if (limits.total && now - started >= *limits.total) {
        throw RuntimeError("MinerU 解析超时：运行已超过 " + duration_text(*limits.total) + "，已停止子进程，详情见 " +
                           log.string());
      }
      clock.sleep_for(limits.poll);
    }
  } catch (...) {
    stop(child, clock, options.limits.grace);
    throw;
  }
}

}  // namespace rovuqx::parser_bridge::detail
