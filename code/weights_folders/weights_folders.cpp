/*
 * Keeps the chosen model folder and the earlier ones in a small JSON record and merges them into
 * configurations. Readers go through state(), which turns an unusable file into DamagedStateError;
 * apply() lays the record over a configuration, and live_config() does so for the live settings.
 * select() checks the folder first and then rebuilds the record under a file lock, while reset()
 * takes the same lock to set a damaged file aside. Lists are built with add_once(), so the order
 * of the calls is the order of the folders.
 */
#include "code/weights_folders/weights_folders.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/py.h"
#include "base/text.h"
#include "code/weights_identities/weights_identities.h"

namespace rovuqx::weights_folders {

settings::RootBinding ROOT;

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_probe_hook;

// The hook is copied under the mutex and called after its release, so a hook may itself call
// set_probe_hook() without a deadlock.
void run_probe_hook(const fs::path& probe) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_probe_hook;
  }
  if (hook) hook(probe);
}

// Appends each value not yet in `list` (the first place wins).
void add_once(Json& list, const Json& value) {
  // Entries are compared as they stand: "/a" and "/a/" would count as two folders.
  for (const auto& entry : list) {
    if (entry == value) return;
  }
  list.push_back(value);
}

constexpr const char* kNoDefault = "配置缺少默认模型文件夹（model_root）";

DamagedStateError damaged(const fs::path& path, const std::string& cause) {
  DamagedStateError error("模型文件夹设置文件已损坏，请恢复默认模型文件夹：" + files::utf8(path) + "（" + cause + "）");
  error.with_cause(cause);
  return error;
}

// Creates and deletes an empty file in `folder`; false when either step fails.
bool writable(const fs::path& folder) {
  // The random part keeps processes that probe the same folder at once from meeting each other's
  // file.
  const fs::path probe = folder / files::path_from_utf8(".rovu-write-" + hash::random_hex(8));
  try {
    run_probe_hook(probe);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  try {
    if (!files::create_new(probe, files::kPrivateFile)) return false;
  } catch (const OSError&) {
    return false;
  }
  std::error_code ec;
  // remove() also returns false when the file is already gone, so the folder passes only if this
  // call deleted the probe.
  return fs::remove(probe, ec) && !ec;
}

}  // namespace

fs::path state_file() {
  const auto configured = process::environment("ROVUQX_MODEL_PATHS_FILE");
  // A variable set to empty text counts as not set.
  if (configured && !configured->empty()) return files::path_from_utf8(*configured);
  return ROOT() / "weights-folders.json";
}

Json state() {
  const fs::path path = state_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  Json data;
  try {
    // Only a ValueError is taken for damage; other exceptions pass through under their own type,
    // and reset() then leaves the file alone.
    data = files::read_json(path, json::Bom::Forbidden);
  } catch (const ValueError& error) {
    throw damaged(path, error.what());
  }
  if (!data.is_object()) throw damaged(path, "内容不是 JSON 对象");
  return data;
}

Json& apply(Json& cfg) {
  // Read before `cfg` is touched, so a damaged file leaves the caller's record unchanged.
  const Json stored = state();
  if (!cfg.is_object() || !cfg.contains("model_root")) throw ValueError(kNoDefault);
  // A copy, because "model_root" may be overwritten just below and the default is still needed for
  // the end of the list. With default "/d", current "/b" and remembered "/b", "/a", the result is
  // "/b", "/a", "/d".
  const Json fallback = cfg["model_root"];
  const Json& current = json::get(stored, "current");
  if (py::truthy(current)) cfg["model_root"] = current;
  Json roots = Json::array();
  add_once(roots, cfg["model_root"]);
  const Json& remembered = json::get(stored, "roots");
  if (remembered.is_array()) {
    for (const auto& entry : remembered) add_once(roots, entry);
  }
  add_once(roots, fallback);
  cfg["model_roots"] = std::move(roots);
  return cfg;
}

fs::path default_folder(const Json& cfg) {
  const Json& root = json::get(cfg, "model_root");
  if (root.is_string() && !root.get_ref<const std::string&>().empty()) return files::path_from_utf8(root.get<std::string>());
  return weights_registry::install_model_root();
}

Json live_config() {
  Json cfg = settings::config();
  // Must come before apply(), which demands "model_root" and takes it as the default.
  cfg["model_root"] = files::utf8(default_folder(cfg));
  return apply(cfg);
}

std::vector<fs::path> roots(const Json& cfg) {
  if (!cfg.is_object() || !cfg.contains("model_root")) throw ValueError(kNoDefault);
  // A "model_roots" that is present decides alone, even when it is an empty list.
  const Json& named = cfg.contains("model_roots") ? cfg["model_roots"] : cfg["model_root"];
  std::vector<fs::path> out;
  if (named.is_string()) out.emplace_back(named.get<std::string>());
  if (named.is_array()) {
    for (const auto& entry : named) {
      if (entry.is_string()) out.emplace_back(entry.get<std::string>());
    }
  }
  return out;
}

Json select(const std::string& path, const fs::path& default_folder) {
  // Two quote marks alone would otherwise name the process's working folder.
  const std::string chosen = text::strip(text::strip(path), "\"");
  // Only the test trims again; blanks that stood inside the quotes stay part of the folder name.
  if (text::strip(chosen).empty()) throw ValueError(kNoFolder, 400);
  const fs::path target = files::resolve(files::path_from_utf8(chosen));
  // The probe needs an existing folder. Both steps come before the lock, so a refused folder does
  // not hold up other processes.
  files::make_folders(target, "模型文件夹");
  if (!writable(target)) throw ValueError(kNotWritable);

  const fs::path file = state_file();
  // The lock file lies in the same folder, so that folder has to exist before the lock is taken.
  if (file.has_parent_path()) files::make_folders(file.parent_path());
  locks::FileLock lock(file);
  // Read under the lock: a record read earlier could miss a choice that another process has just
  // written.
  const Json previous = state();
  Json roots = Json::array();
  add_once(roots, files::utf8(target));
  const Json& remembered = json::get(previous, "roots");
  if (remembered.is_array()) {
    for (const auto& entry : remembered) add_once(roots, entry);
  }
  const Json& current = json::get(previous, "current");
  // Keeps the previous current folder even if the stored "roots" do not list it.
  add_once(roots, py::truthy(current) ? current : Json(files::utf8(default_folder)));
  add_once(roots, files::utf8(default_folder));
  Json record = Json::object();
  record["current"] = files::utf8(target);
  record["roots"] = roots;
  settings::atomic_json(file, record);
  return Json{{"path", files::utf8(target)}, {"roots", roots}};
}

std::optional<fs::path> reset() {
  const fs::path file = state_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  locks::FileLock lock(file);
  try {
    // Checked again under the lock, since another process may have reset the file in the meantime;
    // a record that is now usable or gone needs nothing.
    state();
    return std::nullopt;
  } catch (const DamagedStateError&) {
  }
  // Copy first, then remove: if copying throws, the damaged file is still in place.
  fs::path copy = files::keep_copy(file);
  fs::remove(file, ec);
  if (ec) throw OSError("无法移除已损坏的模型文件夹设置文件：" + files::utf8(file) + "（" + error_text(ec) + "）");
  return copy;
}

namespace testing {

void set_probe_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_probe_hook = std::move(hook);
}

}  // namespace testing
}  // namespace rovuqx::weights_folders
