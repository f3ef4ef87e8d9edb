// The MinerU extraction bridge: one page range of a PDF parsed by the MinerU document parser in a
// child process of its own, under the MinerU environment's interpreter, with a result cache.
//
// recognize_document() keys an extraction cache folder (ROOT/work/cache/mineru-<64 hex>) by the
// PDF's bytes, the range and the cache generation; a complete folder answers without a child.
// Otherwise it writes the parser job file and runs the child (the Python program parser_worker.py,
// installed in the folder "parser_worker" beside the worker executable) once, then, as the child's
// device facts and exit status ask, once more on the system's own GPU back end ("native") and once
// on the CPU. While a child runs, its output (both streams, mixed, through a pipe) is taken every
// poll in bounded pieces: into the attempt's log, which keeps the first RunLimits::log_head bytes
// and the last log_tail bytes of the rest, and into MineruProgress, which turns it into the
// Chinese progress message and the `stage_progress` payload handed to the status callback. A run
// counts as done when the pages file exists and the child printed its final "MinerU pages saved"
// line, whatever its exit status. A pages file without that line, or one the reader refuses (too
// large, no JSON, no pages list, a page outside the range), is set aside as
// mineru-pages.rejected.json, so that a later call runs the child again instead of trusting it.
// Page images are copied into the job's output folder (each through a temporary name, so no
// half-copied image is left).
//
// The interpreter (`mineru_python`) and the model folder (`mineru_models`) come from the live
// settings (settings::config()) only, never from the task configuration, which carries a job's own
// overrides; the task configuration gives only the device (`parser_device`, else `device`).
//
// The child leads its own process group, and the whole group ends (SIGTERM, then SIGKILL after
// RunLimits::grace) before the runner returns or an error leaves it: once the child has ended
// (so that helpers it left behind go too), on a cancel request (the check_cancel hook raises;
// its exception passes on unchanged), a time limit, or a failure of the status callback or the
// log.
//
// Errors: ValueError "MinerU 独立环境不存在：<path>", "MinerU 解析失败，详情见 <log>", and for a
// pages file over kMaxPagesBytes, or that is no object with a `pages` list or names a page outside
// the range; RuntimeError "MinerU 解析超时：……" for a child stopped by a time limit;
// FileNotFoundError for a missing child program; OSError for folders, logs and copies; the PDF's
// read errors as files::read_bytes gives them. Not thread-safe with itself for one cache folder
// (the job driver runs one parse at a time under the local-inference lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/progress.h"
#include "platform/settings/settings.h"

namespace rovuqx::parser_bridge {

namespace fs = std::filesystem;

// The module's data root: the cache under ROOT/work/cache, the default model folder ROOT/models/MinerU.
extern settings::RootBinding ROOT;

// The largest pages file read. A page record is its Markdown and formulas, some kilobytes even for
// dense mathematics, so a few hundred pages come to a few MiB; the cap leaves ample room for the
// longest papers while a runaway file is refused before it is read whole (parsing JSON costs
// several times its size in memory).
inline constexpr std::uintmax_t kMaxPagesBytes = std::uintmax_t{64} << 20;

// Exit status of a child whose private CUDA runtime could not be used.
inline constexpr std::int64_t CUDA_RETRY_EXIT = 78;
// Generation tag of the cache key, and the earlier generation whose parses are reused.
inline constexpr std::string_view CACHE_TAG = "mineru4.1.7-basic-quality-v4";
inline constexpr std::string_view EARLIER_CACHE_TAG = "mineru4.1.7-basic-quality-v3";

// How long a child may run, how it is followed, and how much of its output its log keeps.
struct RunLimits {
  std::chrono::milliseconds poll{450};                      // interval between looks at the output
  std::optional<std::chrono::milliseconds> silence{std::chrono::minutes(20)};  // longest stretch without new output
  std::optional<std::chrono::milliseconds> total{};         // longest run of one child; none: no limit
  std::chrono::milliseconds grace{2000};                    // from SIGTERM to SIGKILL when stopping a child
  std::size_t log_head = std::size_t{8} << 20;              // bytes of the output kept from its start
  std::size_t log_tail = std::size_t{1} << 20;              // bytes kept from its end, past the head
};

struct Options {
  progress::Cancel check_cancel{};  // optional: the job driver's cancel hook, called at every poll while a child runs
  RunLimits limits{};
};

// What a parse gives: the recognized page records ({number, markdown, formulas}) by PDF page
// number, and review issues ({page, type, detail}) the child recorded, e.g. image references it
// left as they were.
struct Recognized {
  std::map<std::int64_t, Json> pages;
  Json issues = Json::array();
};

// Parses pages start..end (1-based, inclusive) of the PDF `source` into `out` (an existing folder
// that receives the page images). `cfg` is the task configuration; `status` receives the progress
// (phase "recognize", the extra value `stage_progress`).
Recognized recognize_document(const fs::path& source, std::int64_t start, std::int64_t end, const fs::path& out,
                              const Json& cfg, const progress::Status& status, const Options& options = {});

// The cache key of a PDF's bytes and range under a generation tag (64 lower-case hex digits).
std::string cache_key(std::string_view pdf_bytes, std::int64_t start, std::int64_t end, std::string_view tag);

// The folder that holds the child program parser_worker.py and its module parser_device.py:
// "parser_worker" beside the worker executable (worker_gate::worker_executable()).
fs::path child_folder();

// The progress reader of one attempt: reads the child's output as it grows and keeps the state
// behind the progress message. Never raises on content. One thread only.
class MineruProgress {
 public:
  struct Snapshot {
    std::string message;
    Json payload;  // {label, completed, total, unit}
    bool operator==(const Snapshot& other) const = default;
  };

  MineruProgress(std::int64_t start, std::int64_t end);

  // The bytes appended to the output since the previous call (possibly none).
  void feed(std::string_view chunk);
  // The line rules, for one line given as bytes.
  void line(std::string_view raw);
  Snapshot snapshot() const;

  std::int64_t start, end;
  std::int64_t first, last;  // the window of the range the parser works on
  std::string label = "准备识别";
  std::string unit;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string device;                         // device summary of the attempt (at most 120 characters)
  std::map<std::string, std::string> devices;  // device label by model kind
  std::string kind;                            // "layout", "mfr", "ocr_det", "ocr_rec" or ""
  std::string pending;                         // the unfinished last line, at most 4096 bytes
  bool gpu_error = false;
  std::string retry_reason;                    // set by the bridge for a retry
  bool cuda_overlay = false;
  std::optional<std::int64_t> pages_saved;     // the count of the child's "MinerU pages saved N" line
};

}  // namespace rovuqx::parser_bridge
