/*
 * Works out the folders and user settings the process runs with, and holds its offline and network
 * switches. Folders are not cached: root() and project_root() look at the environment at each
 * call, and config() builds on both, laying ROOT/settings.json over defaults below the
 * installation's models folder. RootBinding puts a mutex-guarded override in front of root(). The
 * two switches are process-wide and have no way back; check_host_allowed() looks at the network
 * one alone.
 */
#include "platform/settings/settings.h"

#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/net.h"
#include "base/process.h"
#include "base/text.h"

namespace rovuqx::settings {
namespace {

std::atomic<bool> g_offline{false};
std::atomic<bool> g_network_prohibited{false};

// A variable set to the empty string counts as unset, so an empty ROVUQX_ROOT falls through to the
// next choice instead of giving an empty path.
std::optional<std::string> env(const char* name) {
  std::optional<std::string> value = process::environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The folders that hold the worker executable inside the installation: bin/ of a build tree, and
// on Windows runtime\ of the installed layout (<root>\runtime\rovuqx-worker.exe).
#ifdef _WIN32
constexpr const char* kLauncherFolders[] = {"bin", "runtime"};
#else
constexpr const char* kLauncherFolders[] = {"bin"};
#endif

}  // namespace

fs::path root() {
  if (auto value = env("ROVUQX_ROOT")) return files::path_from_utf8(*value);
#ifdef _WIN32
  if (auto folder = files::local_app_data()) return *folder / "RovuQX";
#else
  if (auto value = env("XDG_DATA_HOME")) return files::path_from_utf8(*value) / "rovuqx";
  if (auto value = env("HOME")) return files::path_from_utf8(*value) / ".local" / "share" / "rovuqx";
#endif
  // The last resort depends on the current folder, so a later change of folder moves the data
  // root.
  return fs::current_path() / ".rovuqx";
}

// Returns a copy made under the lock, so a set() on another thread cannot change a path already
// handed out.
fs::path RootBinding::operator()() const {
  std::lock_guard lock(mutex_);
  return folder_ ? *folder_ : root();
}

void RootBinding::set(fs::path folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

void RootBinding::reset() {
  std::lock_guard lock(mutex_);
  folder_.reset();
}

// The region OCR model's default folder: the smallest Qwen3-VL instruction model.
constexpr char kVisionFolder[] = "Qwen3-VL-2B-Instruct";

Json config() {
  // The installation's model folders are the defaults; the user's file overrides them.
  const fs::path models = project_root(root()) / "models";
  // The two model folders come from the installation, not from the user's "model_root": overriding
  // that key alone leaves them where they are.
  Json data = {{"model_root", files::utf8(models)},
               {"document_model", files::utf8(models / "PaddleOCR-VL-1.6")},
               {"vision_model", files::utf8(models / kVisionFolder)}};
  const fs::path path = root() / "settings.json";
  std::error_code ec;
  // A missing file is the normal first run and gives the defaults. With the error code, a failing
  // lookup does so too instead of throwing.
  if (!fs::is_regular_file(path, ec)) return data;
  Json user = files::read_json(path, json::Bom::Optional);
  if (!user.is_object()) throw ValueError("设置文件格式无效：" + files::utf8(path));
  // Merges the top level only: a nested object replaces the default value whole, and keys without
  // a default are kept.
  for (auto& [key, value] : user.items()) data[key] = std::move(value);
  return data;
}

void atomic_json(const fs::path& path, const Json& data) { files::atomic_json(path, data); }

void atomic_text(const fs::path& path, std::string_view text) { files::atomic_text(path, text); }

void atomic_json(const fs::path& path, const Json& data, const files::WriteOptions& options) {
  files::atomic_text(path, files::json_text(data), options);
}

void atomic_text(const fs::path& path, std::string_view text, const files::WriteOptions& options) {
  files::atomic_text(path, text, options);
}

fs::path project_root(const fs::path&) {
  if (auto value = env("ROVUQX_PROJECT_ROOT")) return files::path_from_utf8(*value);
  // /opt/rovuqx/bin/worker gives the folder /opt/rovuqx/bin and, as "bin" is a launcher folder,
  // the result /opt/rovuqx. An unknown executable path ends as an empty path.
  fs::path folder = process::executable_path().value_or(fs::path()).parent_path();
  for (const char* name : kLauncherFolders)
    if (files::utf8(folder.filename()) == name) return folder.parent_path();
  return folder;
}

void offline() {
  g_offline = true;
  // Libraries that look for model hubs read these; nothing here fetches, but a child inherits them.
  process::set_environment("HF_HUB_OFFLINE", "1");
  process::set_environment("TRANSFORMERS_OFFLINE", "1");
}

bool is_offline() { return g_offline; }

void prohibit_external_network() { g_network_prohibited = true; }

bool external_network_prohibited() { return g_network_prohibited; }

void check_host_allowed(std::string_view host) {
  if (!g_network_prohibited) return;
  std::string name = text::lower(host);
  // Strips the brackets of an IPv6 literal, "[::1]" to "::1". The length check comes first because
  // front() and back() need a non-empty string.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!net::is_loopback(name)) throw RuntimeError("当前任务未启用在线模型，禁止访问外部网络：" + std::string(host));
}

}  // namespace rovuqx::settings
