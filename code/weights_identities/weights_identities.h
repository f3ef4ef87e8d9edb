// Built-in model identities and release records of the installed-model registry.
//
// The registry knows four models by identity (the instruction model Qwen3-0.6B, the Marian
// English-to-Chinese model, the document OCR model PaddleOCR-VL-1.6 and the MinerU parser
// models); three of them ship with the product under the built-in model root. These lookups say
// which identity a folder is, which built-in folder a path lies in, where downloaded models go by
// default, which upstream repository a folder comes from and whether it carries a verified
// release record. Beside them sit the pieces of folder handling that the scan and marian_runner
// share: the blob store of a hub-cache snapshot, a folder walk that keeps one folder open at a
// time, and a size sum that saturates.
//
// This part is its own small library (rovuqx_weights_identities) below both the registry's scan
// and marian_runner: the Marian discovery orders its results by these identities while the scan
// asks marian_runner whether a Marian folder is ready, so the shared piece sits underneath both
// instead of the two libraries depending on each other.
//
// Every function reads its files afresh and keeps no state; any thread may call them. Missing,
// unreadable or malformed model-folder files count as empty records and never raise; only
// walk_folders raises (OSError, for a folder it cannot list).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::weights_registry {

namespace fs = std::filesystem;

// One known model: its key, display name (also its folder name under the built-in model root),
// upstream repository id and the further folder names (lower case) that name it.
struct Identity {
  std::string key;
  std::string name;
  std::string repo;
  std::vector<std::string> folder_names;
};

// "qwen06", "opus-enzh", "paddle16", "mineru", in this order.
const std::vector<Identity>& MODEL_IDENTITIES();
// The identities installed with the product: "qwen06", "paddle16", "mineru".
const std::vector<Identity>& BUNDLED();
// The identity of `key`; an unknown key raises ValueError.
const Identity& identity(std::string_view key);

// This module's data root.
extern settings::RootBinding ROOT;

// The identity key the folder is, or nothing: its repository id (`repo`, or when empty the one
// found by repository()) or its own folder name, both compared after case folding.
std::optional<std::string> bundled_id(const fs::path& folder, std::string_view repo = "");

// The key of the built-in identity whose folder `root`/<display name> holds `path` (lexically,
// component by component, links not resolved), or nothing.
std::optional<std::string> bundled_location(const fs::path& path, const fs::path& root);

// The default model root, project_root(ROOT) / "models", read anew at every call.
fs::path install_model_root();

// The folder's "tivel_identity.json" when it is a verified, unmodified base release with a name,
// an owner/name source and a 40-digit revision; else an empty record.
Json release_identity(const fs::path& folder);

// The upstream owner/name repository id of the folder: its download record, then the config's
// "_name_or_path", then a hub-cache folder name on the path; "" when none is known.
std::string repository(const fs::path& folder, const Json& config);

// True for a symbolic link, and for an entry that cannot be examined (a missing one included).
bool is_link(const fs::path& folder);

// Lexical, component-wise path comparison under the platform's letter-case rule (case ignored
// on Windows only); "." components are ignored and ".." is kept as written.
bool same_path(const fs::path& a, const fs::path& b);
// `path` is `base` or lies below it, by the same rule.
bool path_within(const fs::path& path, const fs::path& base);

// What walk_folders does with a folder below its top that it may not list.
enum class PermissionDenied { Skip, Raise };

// Visits `top` and every folder below it, top-down, with the paths of each folder's entries in
// listing order; `visit` returns whether to go below that folder. Links to folders are not
// entered, and only one folder is open at a time, so the depth of the tree costs no descriptors.
// OSError "无法遍历模型文件夹：<folder>（<cause>）" for a folder that cannot be listed, except a
// folder below `top` that may not be read when `denied` is Skip.
void walk_folders(const fs::path& top, PermissionDenied denied,
                  const std::function<bool(const fs::path& folder, const std::vector<fs::path>& entries)>& visit);

// a + b, held at the largest value instead of wrapping: a size sum past 2^64 bytes stays huge.
inline std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

namespace detail {

// The JSON object in `folder`/`name` (UTF-8, optional byte-order mark); an empty record when the
// file is missing, unreadable, not JSON or not an object.
Json read(const fs::path& folder, std::string_view name);

// A path's own last name ("b" for "a/b/").
std::string name_of(const fs::path& path);

}  // namespace detail
}  // namespace rovuqx::weights_registry
