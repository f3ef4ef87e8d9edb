#include "platform/outside/result_tree/result_tree.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/rx.h"
#include "platform/settings/settings.h"

namespace rovuqx::result_tree {

namespace fs = std::filesystem;

namespace {

void check_location(const std::string& folder, const fs::path& root, const char* what) {
  if (folder.empty()) return;
  const fs::path path = files::resolve(folder), jobs = files::resolve(root / "jobs");
  const bool job_folder = files::is_within(path, jobs) && path != jobs;
  if (files::is_within(root, path) || (files::is_within(path, root) && !job_folder)) {
    throw ValueError(std::string(what) + "不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" +
                     folder);
  }
}

// The file name of the PDF the job reads: its snapshot when it names one, else its source.
std::string pdf_name(const Json& job) {
  std::string pdf = json::text_or_empty(job, "input_snapshot");
  if (pdf.empty()) pdf = json::text_or_empty(job, "source");
  return fs::path(pdf).filename().string();
}

}  // namespace

std::string public_output(const Json& job) {
  return json::string_or_empty(job, "public_output");
}

void check_locations(const Json& job) {
  const fs::path root = files::resolve(settings::root());
  check_location(json::text_or_empty(job, "output"), root, "输出文件夹");
  check_location(public_output(job), root, "发布位置");
}

bool is_job_file(const Json& job, std::string_view name) {
  static const std::set<std::string, std::less<>> fixed = {
      "job.json",           "source-cleanup.json",    "Art.css",
      "status.json",        "paper.en.md",            "footnotes.json",
      "english-ready.json", "native.txt",             "blocks.json",
      "review.json",        "stage-timings.json",     "paper.zh.md",
      // The paper translation's own files.
      "paper.translation.partial.md", "translation-state.json", "translation-plan.json",
      "translation-failures.json", "source-structure-repairs.json", "source-structure-repaired.en.md"};
  // Page images and rejected pages, region crops and texts, native crops, the formula checks'
  // crops and sources, and the images MinerU's parse brings.
  static const rx::Regex pages(
      R"(page-\d+(?:\.png|-rejected\.md|-region-\d+\.(?:png|md))|(?:formula-p\d+-b|(?:figure|vector|table)-p\d+-)\d+\.png)"
      R"(|invalid-math-p\d+-\d+\.tex|verified-math-p\d+-\d+\.png|mineru-[^/\\]+\.(?i:png|jpe?g|webp|gif))");
  if (name.empty() || name.front() == '.') return false;
  if (fixed.count(name) || pages.fullmatch(name)) return true;
  const std::string pdf = pdf_name(job);
  if (!pdf.empty() && name == pdf) return true;
  const std::string companion = fs::path(json::text_or_empty(job, "companion_pdf")).filename().string();
  return !companion.empty() && name == companion;
}

void publish_job(const Json& job) {
  const std::string target = public_output(job);
  if (target.empty()) return;
  check_locations(job);
  const fs::path out = json::text_or_empty(job, "output");
  struct Entry {
    fs::path name;
    fs::perms bits;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (files::is_temporary_name(name) || name == "job.json" || !is_job_file(job, name)) continue;
    std::error_code unknown;
    const fs::file_status status = it->symlink_status(unknown);
    if (unknown || !fs::is_regular_file(status)) continue;
    entries.push_back({it->path().filename(), status.permissions()});
  }
  if (error) throw OSError("无法读取任务输出文件夹：" + out.string() + "（" + error.message() + "）");
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool a_last = a.name == "status.json", b_last = b.name == "status.json";
    return a_last != b_last ? b_last : a.name < b.name;
  });
  files::make_folders(target, "发布文件夹");
  for (const Entry& entry : entries) {
    const fs::path from = out / entry.name, to = fs::path(target) / entry.name;
    if (files::resolve(from) == files::resolve(to)) continue;
    const std::string bytes = files::read_bytes(from);
    // A file the last publication already brought (a page image at the next draft) is read, not
    // written again: reading costs far less than a durable write.
    std::error_code unknown;
    const fs::file_status there = fs::symlink_status(to, unknown);
    if (!unknown && fs::is_regular_file(there) && there.permissions() == entry.bits &&
        fs::file_size(to, unknown) == bytes.size() && !unknown && files::read_bytes(to) == bytes) {
      continue;
    }
    files::atomic_text(to, bytes, files::WriteOptions{.mode = entry.bits});
  }
}

}  // namespace rovuqx::result_tree
