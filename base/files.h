// Whole-file reads and atomic whole-file replacement.
//
// atomic_text/atomic_json write a temporary file in the target's folder, flush and fsync it, then
// rename it over the target: a reader in another process sees the old or the new content, never
// a partial file. On any failure the target is untouched, the temporary file is removed and
// OSError is raised. The folder must exist. A new file gets 0666 less the umask; a replaced file
// keeps its permission bits (a private 0600 file stays private). Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::files {

namespace fs = std::filesystem;

void atomic_text(const fs::path& path, std::string_view text);
// The record as UTF-8 JSON without a byte-order mark (indented by 2, non-ASCII kept).
void atomic_json(const fs::path& path, const Json& data);

// The whole file's bytes. A missing file raises FileNotFoundError, other failures OSError; both
// name the path.
std::string read_bytes(const fs::path& path);
// The file as UTF-8 text; with Bom::Optional a leading byte-order mark is dropped. Invalid UTF-8
// raises ValueError.
std::string read_text(const fs::path& path, json::Bom bom);
// read_text + json::parse_text.
Json read_json(const fs::path& path, json::Bom bom);

// Python's Path.resolve(strict=False): absolute, "." and ".." removed, symlinks resolved as far as
// the path exists, the rest appended lexically. Never throws for a missing path.
fs::path resolve(const fs::path& path);

// True when `path` is `base` or lies below it, both resolved.
bool is_within(const fs::path& path, const fs::path& base);

// Creates `dir` (and missing parents) with the folder itself 0700, for keys, profiles and other
// private files. An existing folder is left as it is. Returns the folder, lexically normalised.
// Failures raise OSError naming the folder.
fs::path make_private_folder(const fs::path& dir);

// Copies an unusable file byte for byte to `<path>.bad-<YYYYmmdd-HHMMSS>-<4 hex>` beside it, before
// a reset replaces it, and returns the copy's path. Failures raise OSError naming the copy.
fs::path keep_copy(const fs::path& path);

namespace testing {
// Fault injection for tests: called before each step of an atomic write ("write", "fsync",
// "rename") with the target path; throwing from it makes that step fail. Empty: no faults.
void set_fault_hook(std::function<void(std::string_view step, const fs::path& target)> hook);
}  // namespace testing

}  // namespace rovuqx::files
