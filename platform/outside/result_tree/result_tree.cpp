#include "platform/outside/result_tree/result_tree.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/rx.h"
#include "base/text.h"
#include "platform/settings/settings.h"

namespace rovuqx::result_tree {

namespace fs = std::filesystem;

namespace {

void check_location(const std::string& folder, const fs::path& root, const char* what) {
  if (folder.empty()) return;
  // A relative path would name a folder of whichever process reads it (the server's working
  // folder is the install folder).
  const fs::path named = files::path_from_utf8(folder);
  if (!named.is_absolute()) throw ValueError(std::string(what) + "必须是完整路径：" + folder, 400);
  const fs::path path = files::resolve(named), jobs = files::resolve(root / "jobs");
  const bool job_folder = files::is_within(path, jobs) && path != jobs;
  if (files::is_within(root, path) || (files::is_within(path, root) && !job_folder)) {
    throw ValueError(std::string(what) + "不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" +
                         folder,
                     400);
  }
}

std::string pdf_name(const Json& job) { return files::utf8(source_file(job).filename()); }

// Whether `copy` holds the bytes of `source` (or is that very file); false when `source` is gone.
bool same_bytes(const fs::path& copy, const fs::path& source) {
  if (files::resolve(copy) == files::resolve(source)) return true;
  std::error_code error;
  const auto size = fs::file_size(source, error);
  if (error || fs::file_size(copy, error) != size || error) return false;
  return hash::sha256_file_hex(copy) == hash::sha256_file_hex(source);
}

// A job id as the jobs folder names its job files: nothing that could leave that folder.
bool plain_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

Json object_or_null(const fs::path& file) {
  if (!files::is_regular_here(file)) return nullptr;
  try {
    Json record = files::read_json(file, json::Bom::Forbidden);
    if (record.is_object()) return record;
  } catch (const Error&) {
  }
  return nullptr;
}

// The job record of the run a folder holds: its job.json (a conversion's output folder), else the
// job file of the job its status.json names (a public location, a Markdown translation's output
// folder); null when there is neither.
Json earlier_job(const fs::path& folder) {
  Json record = object_or_null(folder / "job.json");
  if (record.is_object()) return record;
  const std::string id = json::text_or_empty(object_or_null(folder / "status.json"), "id");
  if (!plain_id(id)) return nullptr;
  return object_or_null(settings::root() / "jobs" / files::path_from_utf8(id + ".json"));
}

// Whether `folder` holds an earlier run on `source`: the job it names read a file whose copy in
// the folder has the same bytes or, when the folder holds no copy (a conversion stopped before
// making it, a Markdown translation), the same file or file name.
bool earlier_run(const fs::path& folder, const fs::path& source) {
  const Json earlier = earlier_job(folder);
  const fs::path earlier_source = earlier.is_object() ? source_file(earlier) : fs::path();
  if (source.empty() || earlier_source.filename().empty()) return false;
  const fs::path copy = folder / earlier_source.filename();
  if (files::is_regular_here(copy)) return same_bytes(copy, source);
  return earlier_source.filename() == source.filename() || files::resolve(earlier_source) == files::resolve(source);
}

// The files that file managers leave in any folder they show.
bool os_metadata(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  return lower == ".ds_store" || lower == "thumbs.db" || lower == "ehthumbs.db" || lower == "desktop.ini";
}

// The records that an attempt writes before anything else: a folder that a failed attempt left
// holds no result of anyone's, only these.
bool attempt_record(const fs::path& file) {
  static const std::set<std::string, std::less<>> names = {"job.json", "status.json", "source-cleanup.json",
                                                           "stage-timings.json"};
  return names.count(files::utf8(file.filename())) && object_or_null(file).is_object();
}

// Whether an entry of a folder is nothing a user would miss: an interrupted write's leftover, a
// file manager's metadata, a folder holding nothing else (links are never followed), a copy of
// the file the job reads, or an attempt's records.
bool free_entry(const fs::directory_entry& entry, const fs::path& source) {
  const std::string name = files::utf8(entry.path().filename());
  if (files::is_temporary_name(name)) return true;
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  if (error) return false;
  if (fs::is_directory(status)) {
    for (fs::directory_iterator it(entry.path(), error), end; !error && it != end; it.increment(error)) {
      if (!free_entry(*it, {})) return false;
    }
    return !error;
  }
  if (source.empty()) return fs::is_regular_file(status) && os_metadata(name);
  if (!fs::is_regular_file(status)) return files::resolve(entry.path()) == files::resolve(source);  // a link to it
  return os_metadata(name) || attempt_record(entry.path()) || same_bytes(entry.path(), source);
}

void check_folder(const fs::path& folder, const fs::path& source, const char* what, std::string_view earlier) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return;  // a new folder, or a file in the way
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (free_entry(*it, source)) continue;
    if (earlier_run(folder, source)) return;
    throw ValueError(std::string(what) + "里已有别的文件，不是" + std::string(earlier) +
                         "；为免覆盖，请改选空文件夹或新文件夹：" + files::utf8(folder),
                     409);
  }
  if (error) throw OSError("无法读取" + std::string(what) + "：" + files::utf8(folder) + "（" + error_text(error) + "）");
}

}  // namespace

fs::path source_file(const Json& job) {
  const std::string snapshot = json::text_or_empty(job, "input_snapshot");
  return files::path_from_utf8(snapshot.empty() ? json::text_or_empty(job, "source") : snapshot);
}

std::string public_output(const Json& job) {
  return json::string_or_empty(job, "public_output");
}

void check_locations(const Json& job) {
  const fs::path root = files::resolve(settings::root());
  check_location(json::text_or_empty(job, "output"), root, "输出文件夹");
  check_location(public_output(job), root, "发布位置");
}

void check_folders(const Json& job, std::string_view earlier) {
  const fs::path source = source_file(job);
  const fs::path output = files::path_from_utf8(json::text_or_empty(job, "output"));
  check_folder(output, source, "输出文件夹", earlier);
  const fs::path target = files::path_from_utf8(public_output(job));
  if (!target.empty() && files::resolve(target) != files::resolve(output)) check_folder(target, source, "发布位置", earlier);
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
  const std::string companion = files::utf8(files::path_from_utf8(json::text_or_empty(job, "companion_pdf")).filename());
  return !companion.empty() && name == companion;
}

void publish_job(const Json& job) {
  const fs::path target = files::path_from_utf8(public_output(job));
  if (target.empty()) return;
  check_locations(job);
  const fs::path out = files::path_from_utf8(json::text_or_empty(job, "output"));
  struct Entry {
    fs::path name;
    fs::perms bits;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error)) {
    const std::string name = files::utf8(it->path().filename());
    if (files::is_temporary_name(name) || name == "job.json" || !is_job_file(job, name)) continue;
    std::error_code unknown;
    const fs::file_status status = it->symlink_status(unknown);
    if (unknown || !fs::is_regular_file(status)) continue;
    entries.push_back({it->path().filename(), status.permissions()});
  }
  if (error) throw OSError("无法读取任务输出文件夹：" + files::utf8(out) + "（" + error_text(error) + "）");
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool a_last = a.name == "status.json", b_last = b.name == "status.json";
    return a_last != b_last ? b_last : a.name < b.name;
  });
  files::make_folders(target, "发布文件夹");
  for (const Entry& entry : entries) {
    const fs::path from = out / entry.name, to = target / entry.name;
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
