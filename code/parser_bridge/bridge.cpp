// recognize_document: cache, attempts, verdict, pages and images.
#include <string>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/text.h"
#include "code/parser_bridge/parser_bridge_internal.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::parser_bridge {

settings::RootBinding ROOT;

namespace {

constexpr std::string_view kPagesFile = "mineru-pages.json";
// Where a pages file goes that its run did not finish or that the reader refused: kept for
// inspection, never trusted.
constexpr std::string_view kRejectedPagesFile = "mineru-pages.rejected.json";

// The key of `bytes` + "|start|end|tag", without copying the PDF: the suffix is appended and taken off.
std::string key_of(std::string& bytes, std::int64_t start, std::int64_t end, std::string_view tag) {
  const std::size_t size = bytes.size();
  bytes += "|" + std::to_string(start) + "|" + std::to_string(end) + "|" + std::string(tag);
  std::string key = hash::sha256_hex(bytes);
  bytes.resize(size);
  return key;
}

void report(const progress::Status& status, const MineruProgress& progress) {
  MineruProgress::Snapshot snapshot = progress.snapshot();
  status("recognize", snapshot.message, Json{{"stage_progress", std::move(snapshot.payload)}});
}

// A run is done when it printed its last line and its pages file is there.
bool finished(const MineruProgress& progress, const fs::path& pages_file) {
  return progress.pages_saved.has_value() && files::is_regular(pages_file);
}

// The attempt's exit status asks for the retry on the system's own GPU back end.
bool overlay_failed(std::int64_t code, const MineruProgress& progress) {
  const std::uint32_t low = static_cast<std::uint32_t>(code);
  return code != 0 && progress.cuda_overlay &&
         (code == CUDA_RETRY_EXIT || progress.gpu_error || low == 0xC0000005u || low == 0xC0000409u);
}

// Moves the pages file out of the way, so that the next call runs the child again.
void set_aside(const fs::path& pages_file) {
  std::error_code ec;
  fs::rename(pages_file, pages_file.parent_path() / kRejectedPagesFile, ec);
  if (ec) throw OSError("无法移走不可信的 MinerU 结果文件：" + files::utf8(pages_file) + "（" + error_text(ec) + "）");
}

Recognized read_pages(const fs::path& pages_file, std::int64_t start, std::int64_t end) {
  std::error_code ec;
  if (const std::uintmax_t size = fs::file_size(pages_file, ec); !ec && size > kMaxPagesBytes) {
    throw ValueError("MinerU 结果文件过大：" + files::utf8(pages_file) + "（" + std::to_string(size) + " 字节，上限 " +
                     std::to_string(kMaxPagesBytes >> 20) + " MiB）");
  }
  Json data;
  try {
    data = files::read_json(pages_file, json::Bom::Forbidden);
  } catch (const ValueError& error) {
    throw ValueError("MinerU 结果文件无效：" + files::utf8(pages_file) + "（" + error.what() + "）");
  }
  const Json& pages = json::get(data, "pages");
  if (!pages.is_array()) throw ValueError("MinerU 结果文件缺少页面列表：" + files::utf8(pages_file));
  Recognized result;
  for (const Json& record : pages) {
    const Json& number = json::get(record, "number");
    if (!number.is_number_integer() || number.get<std::int64_t>() < start || number.get<std::int64_t>() > end) {
      throw ValueError("MinerU 结果的页码 " + py::str(number) + " 不在请求的第 " + std::to_string(start) + "–" +
                       std::to_string(end) + " 页之内：" + files::utf8(pages_file));
    }
    result.pages[number.get<std::int64_t>()] = record;
  }
  if (const Json& issues = json::get(data, "issues"); issues.is_array()) result.issues = issues;
  return result;
}

bool is_image_name(const fs::path& name) {
  const std::string ext = text::ascii_lower(files::utf8(name.extension()));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".gif";
}

void copy_images(const fs::path& cache, const fs::path& out) {
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), stop; !ec && it != stop; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (!text::starts_with(files::utf8(name), "mineru-") || !is_image_name(name)) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    const fs::path target = out / name;
    if (fs::exists(target, kind)) continue;
    files::copy_whole(it->path(), target, {.sync = false});  // images that a parse can bring again
  }
  if (ec) throw OSError("无法读取 MinerU 缓存文件夹：" + files::utf8(cache) + "（" + error_text(ec) + "）");
}

}  // namespace

std::string cache_key(std::string_view pdf_bytes, std::int64_t start, std::int64_t end, std::string_view tag) {
  std::string bytes(pdf_bytes);
  return key_of(bytes, start, end, tag);
}

fs::path child_folder() { return worker_gate::worker_executable().parent_path() / "parser_worker"; }

Recognized recognize_document(const fs::path& source, std::int64_t start, std::int64_t end, const fs::path& out,
                              const Json& cfg, const progress::Status& status, const Options& options) {
  // The interpreter and the model folder are the installation's, never a job's: a job's overrides
  // must not choose the program this worker starts.
  const Json live = settings::config();
  const std::string configured_python = json::text_or_empty(live, "mineru_python");
  const fs::path python =
      configured_python.empty() ? worker_gate::runtime_dir() / "python" / "bin" / "python3" : files::path_from_utf8(configured_python);
  if (!files::is_regular(python)) throw ValueError("MinerU 独立环境不存在：" + files::utf8(python));

  MineruProgress progress(start, end);
  report(status, progress);

  std::string bytes = files::read_bytes(source);
  const fs::path cache_root = ROOT() / "work" / "cache";
  const fs::path cache = cache_root / files::path_from_utf8("mineru-" + key_of(bytes, start, end, CACHE_TAG));
  const fs::path earlier = cache_root / files::path_from_utf8("mineru-" + key_of(bytes, start, end, EARLIER_CACHE_TAG)) / "mineru-source";
  bytes = std::string();
  const fs::path pages_file = cache / kPagesFile;

  if (!files::is_regular(pages_file)) {
    files::make_folders(cache, " MinerU 缓存文件夹");
    const std::string models = json::text_or_empty(live, "mineru_models");
    Json job = {{"source", files::utf8(source)},
                {"start", start},
                {"end", end},
                {"output", files::utf8(cache)},
                {"model_root", models.empty() ? files::utf8(ROOT() / "models" / "MinerU") : models}};
    if (files::is_regular(earlier / "middle_json.json")) job["reuse_directory"] = files::utf8(earlier);
    const Json& device = json::has(cfg, "parser_device") ? json::get(cfg, "parser_device") : json::get(cfg, "device");
    if (device == "cpu") job["device"] = "cpu";

    std::string log_name = "worker.log";
    std::int64_t code = detail::run_parser(python, cache, job, log_name, progress, status, options);
    MineruProgress* latest = &progress;
    bool done = finished(progress, pages_file);

    std::optional<MineruProgress> native;
    if (!done && overlay_failed(code, progress)) {
      job["device"] = "native";
      native.emplace(start, end);
      native->retry_reason = "CUDA 未能完成识别，正在尝试系统图形后端";
      log_name = "worker-native-retry.log";
      code = detail::run_parser(python, cache, job, log_name, *native, status, options);
      latest = &*native;
      done = finished(*native, pages_file);
    }
    std::optional<MineruProgress> cpu;
    if (!done && code != 0 && latest->gpu_error && json::get(job, "device") != "cpu") {
      job["device"] = "cpu";
      cpu.emplace(start, end);
      cpu->device = "CPU";
      cpu->retry_reason = "显卡推理失败，已改用 CPU 重试";
      log_name = "worker-cpu-retry.log";
      code = detail::run_parser(python, cache, job, log_name, *cpu, status, options);
      done = finished(*cpu, pages_file);
    }
    if (!done) {
      // A pages file of a run that did not finish is set aside, so that no later call trusts it.
      if (files::is_regular(pages_file)) set_aside(pages_file);
      throw ValueError("MinerU 解析失败，详情见 " + files::utf8(cache / files::path_from_utf8(log_name)));
    }
  }

  Recognized result;
  try {
    result = read_pages(pages_file, start, end);
  } catch (const ValueError&) {
    // Refused content, fresh or cached, would answer every later call the same way.
    set_aside(pages_file);
    throw;
  }
  copy_images(cache, out);
  return result;
}

}  // namespace rovuqx::parser_bridge
