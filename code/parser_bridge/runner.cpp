// One attempt of the MinerU child: job file, log, start, follow, stop.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/parser_bridge/parser_bridge_internal.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::parser_bridge::detail {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kReadPiece = 64 * 1024;
// The most output one pass takes, so that a child that writes without pause still lets every
// pass report, check for a cancel and look at the time limits.
constexpr std::size_t kPassBytes = 4 * 1024 * 1024;

std::string duration_text(milliseconds limit) {
  if (limit.count() % 60000 == 0) return std::to_string(limit.count() / 60000) + " 分钟";
  return std::to_string((limit.count() + 999) / 1000) + " 秒";
}

// The attempt's log, bounded whatever the child writes: its output as it came up to `head` bytes;
// of what follows only the last `tail` bytes are kept, in memory, and written when the attempt
// ends, after a line that says how much was left out. A runaway child so costs at most head + tail
// bytes of disk (plus that line) and about twice `tail` of memory; the start (device facts) and
// the end (the error that stopped it) are both kept.
class KeptLog {
 public:
  KeptLog(fs::path path, std::size_t head, std::size_t tail)
      : path_(std::move(path)), head_(head), tail_bytes_(tail), out_(path_, std::ios::binary | std::ios::trunc) {
    if (!out_) throw OSError("无法创建 MinerU 日志文件：" + files::utf8(path_));
  }
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;
  ~KeptLog() { finish_quietly(); }

  void write(std::string_view bytes) {
    const std::size_t room = head_ - std::min(head_, written_);
    const std::string_view now = bytes.substr(0, room);
    if (!now.empty()) {
      out_.write(now.data(), static_cast<std::streamsize>(now.size()));
      out_.flush();  // the log on disk follows the child, for whoever looks at it meanwhile
      written_ += now.size();
      check();
    }
    const std::string_view later = bytes.substr(now.size());
    if (later.empty()) return;
    beyond_ += later.size();
    tail_.append(later);
    if (tail_.size() > 2 * tail_bytes_) tail_.erase(0, tail_.size() - tail_bytes_);
  }

  // Writes the kept tail; later calls do nothing.
  void finish() {
    if (finished_) return;
    finished_ = true;
    const std::size_t kept = std::min(tail_.size(), tail_bytes_);
    if (const std::uint64_t left_out = beyond_ - kept; left_out > 0) {
      const std::string note = "\n[日志过长，此处略去 " + std::to_string(left_out) + " 字节]\n";
      out_.write(note.data(), static_cast<std::streamsize>(note.size()));
    }
    out_.write(tail_.data() + (tail_.size() - kept), static_cast<std::streamsize>(kept));
    out_.flush();
    tail_ = std::string();
    check();
  }

  // finish() while another error is on its way out.
  void finish_quietly() noexcept {
    try {
      finish();
    } catch (...) {
      // The log stays as far as it was written; the error on its way out says more.
    }
  }

 private:
  void check() {
    if (!out_) throw OSError("无法写入 MinerU 日志文件：" + files::utf8(path_));
  }

  fs::path path_;
  std::size_t head_, tail_bytes_;
  std::ofstream out_;
  std::size_t written_ = 0;
  std::uint64_t beyond_ = 0;  // bytes past the head, kept or not
  std::string tail_;
  bool finished_ = false;
};

}  // namespace

std::int64_t run_parser(const fs::path& python, const fs::path& cache, const Json& job, const std::string& log_name,
                        MineruProgress& progress, const progress::Status& status, const Options& options) {
  const fs::path script = child_folder() / "parser_worker.py";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) throw FileNotFoundError("MinerU 子进程程序不存在：" + files::utf8(script));
  if (options.check_cancel) options.check_cancel();

  const fs::path job_file = cache / "job.json";
  files::atomic_json(job_file, job);
  const fs::path log_file = cache / files::path_from_utf8(log_name);
  const RunLimits& limits = options.limits;
  KeptLog log(log_file, limits.log_head, limits.log_tail);

  process::SpawnOptions spawn;
  spawn.argv = worker_gate::worker_command(files::utf8(script), job_file, {.interpreter = python, .flags = {"-u"}});
  // The child's settings follow this module's data root and the installation of this worker.
  spawn.env_changes = {{"PYTHONIOENCODING", "utf-8"},
                       {"ROVUQX_ROOT", files::utf8(ROOT())},
                       {"ROVUQX_PROJECT_ROOT", files::utf8(settings::project_root(ROOT()))}};
  spawn.stdin_mode = process::Stream::Inherit;
  // Both streams, mixed, through a pipe that this process empties into the log: what the child
  // writes is read in bounded pieces and kept within the log's bounds.
  spawn.stdout_mode = process::Stream::Pipe;
  spawn.stderr_mode = process::Stream::Stdout;
  spawn.new_process_group = true;
  process::Process child = process::spawn(spawn);

  clock::Clock& clock = clock::current();
  // Everything the child has written since the last pass, up to kPassBytes: true when any came.
  auto take = [&] {
    bool any = false;
    for (std::size_t taken = 0; taken < kPassBytes;) {
      const process::Available piece = child.read_stdout_available(kReadPiece);
      if (!piece.bytes.empty()) {
        any = true;
        taken += piece.bytes.size();
        log.write(piece.bytes);
        progress.feed(piece.bytes);
      }
      if (piece.bytes.empty() || piece.ended) break;
    }
    return any;
  };
  const auto started = clock.now();
  auto heard = started;
  std::optional<MineruProgress::Snapshot> previous;
  try {
    for (;;) {
      // The end test comes before the read, so the child's last output is reported too. Helpers
      // the child left in its group end with it; after that the pipe holds all there is.
      std::optional<std::int64_t> code;
      if (child.ended()) code = child.end_group(limits.grace, clock);
      const bool heard_now = take();
      const auto now = clock.now();
      if (heard_now) heard = now;
      MineruProgress::Snapshot snapshot = progress.snapshot();
      if (snapshot != previous) {
        status("recognize", snapshot.message, Json{{"stage_progress", snapshot.payload}});
        previous = std::move(snapshot);
      }
      if (code) {
        log.finish();
        return *code;
      }
      if (options.check_cancel) options.check_cancel();
      if (limits.silence && now - heard >= *limits.silence) {
        throw RuntimeError("MinerU 解析超时：已有 " + duration_text(*limits.silence) + "没有新的输出，已停止子进程，详情见 " +
                           files::utf8(log_file));
      }
      if (limits.total && now - started >= *limits.total) {
        throw RuntimeError("MinerU 解析超时：运行已超过 " + duration_text(*limits.total) + "，已停止子进程，详情见 " +
                           files::utf8(log_file));
      }
      clock.sleep_for(limits.poll);
    }
  } catch (...) {
    // Whatever stops the following (a cancel, a time limit, a failing callback or log) ends the
    // child's whole group before it passes on.
    child.end_group(limits.grace, clock);
    log.finish_quietly();
    throw;
  }
}

}  // namespace rovuqx::parser_bridge::detail
