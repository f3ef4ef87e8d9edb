/*
 * Recognises known models from a table of keys, names, repositories and accepted folder names, and
 * reads the metadata files that tell where a folder's weights came from. bundled_id() compares the
 * id found by repository() and the folder's own name with the table, while bundled_location()
 * looks only at where a path lies. Path comparisons work on lists of components and do not touch
 * the disk. Metadata goes through detail::read(), which answers any failure with an empty object,
 * so callers test contents and need no error handling. walk_folders() visits a folder tree without
 * following links.
 */
#include "code/weights_identities/weights_identities.h"

#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::weights_registry {

settings::RootBinding ROOT;

namespace {

#ifdef _WIN32
constexpr bool kPathsIgnoreCase = true;
#else
// Letter case separates folders here, so "MinerU" and "mineru" are two different paths.
constexpr bool kPathsIgnoreCase = false;
#endif

// Exactly one slash with word characters, dots or dashes on both sides. The callers use
// fullmatch(), so a longer path that merely contains such a piece is refused.
const rx::Regex& repo_pattern() {
  static const rx::Regex pattern(R"([\w.-]+/[\w.-]+)");
  return pattern;
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string s = files::utf8(part);
    // Drops "." and the empty part after a closing slash, so "m/./a/" and "m/a" give the same
    // list. A ".." stays, since collapsing it could be wrong where a link is involved.
    if (s.empty() || s == ".") continue;
    parts.push_back(kPathsIgnoreCase ? text::casefold(s) : s);
  }
  return parts;
}

// The record's `key` when it is text holding a full owner/name id.
std::optional<std::string> repo_id_in(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::nullopt;
  std::string value = record[key].get<std::string>();
  if (!repo_pattern().fullmatch(value)) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<Identity>& MODEL_IDENTITIES() {
  // The accepted folder names must be written in lower case: bundled_id() folds the folder's name
  // but compares these as they stand.
  static const std::vector<Identity> table = {
      {"qwen06", "Qwen3-0.6B", "Qwen/Qwen3-0.6B", {"rovuqx-qwen06", "rovuqx-qwen3-0.6b"}},
      {"opus-enzh", "opus-mt-en-zh", "Helsinki-NLP/opus-mt-en-zh",
       {"rovuqx-opus-enzh", "rovuqx-opus-enzh-safe", "rovuqx-opus-mt-en-zh"}},
      {"paddle16", "PaddleOCR-VL-1.6", "PaddlePaddle/PaddleOCR-VL-1.6", {"rovuqx-paddle16", "rovuqx-paddleocr-vl-1.6"}},
      {"mineru", "MinerU", "opendatalab/MinerU-4_models_onnx", {"rovuqx-mineru", "mineru-4_models_onnx"}},
  };
  return table;
}

const std::vector<Identity>& BUNDLED() {
  // Built from the full table by key, so a key missing there throws on first use.
  static const std::vector<Identity> table = {identity("qwen06"), identity("paddle16"), identity("mineru")};
  return table;
}

// The reference points into the static table and stays valid for the life of the program.
const Identity& identity(std::string_view key) {
  for (const auto& entry : MODEL_IDENTITIES()) {
    if (entry.key == key) return entry;
  }
  throw ValueError("未知的内置模型：" + std::string(key));
}

std::optional<std::string> bundled_id(const fs::path& folder, std::string_view repo) {
  // A given `repo` skips the disk. Otherwise the empty configuration leaves the download record
  // and the hub-style folder names as sources.
  const std::string id = text::casefold(repo.empty() ? repository(folder, Json::object()) : std::string(repo));
  const std::string name = text::casefold(detail::name_of(folder));
  // Id and name are tested entry by entry, so if they point to different models the one earlier in
  // the table is returned.
  for (const auto& entry : MODEL_IDENTITIES()) {
    if (id == text::casefold(entry.repo)) return entry.key;
    if (name == text::casefold(entry.name)) return entry.key;
    for (const auto& accepted : entry.folder_names) {
      if (name == accepted) return entry.key;
    }
  }
  return std::nullopt;
}

std::optional<std::string> bundled_location(const fs::path& path, const fs::path& root) {
  for (const auto& entry : BUNDLED()) {
    // Only the entry's display name counts as a folder: root/MinerU/x belongs to "mineru", while
    // root/rovuqx-mineru does not.
    if (path_within(path, root / files::path_from_utf8(entry.name))) return entry.key;
  }
  return std::nullopt;
}

fs::path install_model_root() { return settings::project_root(ROOT()) / "models"; }

Json release_identity(const fs::path& folder) {
  Json record = detail::read(folder, "tivel_identity.json");
  static const rx::Regex revision(R"([0-9a-f]{40})");
  if (record.value("kind", Json()) != "verified_base_release") return Json::object();
  // A missing key is refused like a wrong value: the record has to state outright that the weights
  // are unmodified.
  if (!record.contains("weights_modified") || record["weights_modified"] != false) return Json::object();
  if (text::strip(json::text_or_empty(record, "name")).empty()) return Json::object();
  if (!repo_pattern().fullmatch(json::text_or_empty(record, "source"))) return Json::object();
  if (!revision.fullmatch(json::text_or_empty(record, "revision"))) return Json::object();
  return record;
}

std::string repository(const fs::path& folder, const Json& config) {
  // The download record comes before the configuration, and text that is no owner/name id falls
  // through to the next source.
  if (auto id = repo_id_in(detail::read(folder, "rovuqx-download.json"), "repo")) return *id;
  if (auto id = repo_id_in(config, "_name_or_path")) return *id;
  // A hub-cache component such as models--Qwen--Qwen3-0.6B, innermost first.
  std::vector<std::string> parts;
  for (const auto& part : folder) parts.push_back(files::utf8(part));
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const auto pieces = text::split(*it, "--");
    // "models--Qwen--Qwen3-0.6B" splits into "models", "Qwen" and "Qwen3-0.6B", which gives
    // "Qwen/Qwen3-0.6B". Single dashes do not split.
    if (pieces.size() >= 3 && (pieces[0] == "verified" || pieces[0] == "pretrained" || pieces[0] == "models")) {
      return pieces[1] + "/" + pieces[2];
    }
  }
  return "";
}

bool is_link(const fs::path& folder) {
  std::error_code ec;
  // symlink_status() examines the entry itself; status() would follow the link and report its
  // target.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return true;
  return fs::is_symlink(status);
}

namespace detail {

Json read(const fs::path& folder, std::string_view name) {
  try {
    Json value = files::read_json(folder / files::path_from_utf8(std::string(name)), json::Bom::Optional);
    // Valid JSON of another kind, such as a list, falls through to the empty object.
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace detail

void walk_folders(const fs::path& top, PermissionDenied denied,
                  const std::function<bool(const fs::path&, const std::vector<fs::path>&)>& visit) {
  // An explicit stack, so the depth of the tree does not use up the call stack. A folder is
  // visited before its subfolders.
  std::vector<fs::path> stack{top};
  std::vector<fs::path> entries;
  while (!stack.empty()) {
    // Taken out before pop_back(), which destroys the element.
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    entries.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
      // Only a denied subfolder may be skipped. The top folder must be readable, and other errors
      // end the walk even with Skip.
      if (folder != top && denied == PermissionDenied::Skip && ec == std::errc::permission_denied) continue;
      throw OSError("无法遍历模型文件夹：" + files::utf8(folder) + "（" + error_text(ec) + "）");
    }
    // When `visit` returns false, nothing below this folder is walked.
    if (!visit(folder, entries)) continue;
    // Pushed in reverse, so the subfolder listed first is the next one taken from the stack.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      std::error_code type_ec;
      // A link to a folder is not a directory by this status, so links are not entered and cannot
      // lead the walk in a circle. An entry that cannot be examined is passed over.
      if (fs::is_directory(fs::symlink_status(*entry, type_ec))) stack.push_back(*entry);
    }
  }
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// `base` itself counts as within. Whole components are compared, so "/m/ab" is not within "/m/a"
// as a plain text prefix would suggest.
bool path_within(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  // Also keeps the loop below from reading past the end of `p`.
  if (p.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

namespace detail {

// filename() would be empty for "/m/Qwen3-0.6B/"; taking the last part that is neither empty nor
// "." gives "Qwen3-0.6B". The root folder has no name and gives empty text.
std::string name_of(const fs::path& path) {
  std::string last;
  for (const auto& part : path) {
    std::string s = files::utf8(part);
    if (s.empty() || s == ".") continue;
    last = std::move(s);
  }
  return last == "/" ? "" : last;
}

}  // namespace detail
}  // namespace rovuqx::weights_registry
