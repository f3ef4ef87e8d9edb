// The remembered model folders: the folder the user chose for models and every folder chosen
// before, kept in weights-folders.json ({"current", "roots"}), and the one rule by which every
// page works out the model folders of the live settings.
//
// state_file(): $ROVUQX_MODEL_PATHS_FILE when set, else ROOT/weights-folders.json, worked out at
// every call. state(): the stored record (empty when there is no file). apply(cfg): puts the
// current folder and every remembered one into a configuration record as "model_root" and
// "model_roots". live_config(): settings::config() with those two keys filled by apply() from
// the default folder; a "model_roots" in settings.json does not count. roots(cfg): the folders a
// configuration names for a scan. select(path, default): checks that the chosen folder can be
// written (an empty probe file is created and deleted), makes it current and records it.
// reset(): sets a damaged file aside so that the default folder applies again.
//
// The file is plain UTF-8 JSON (a byte-order mark is an error). select and reset hold the lock
// file beside it from reading the previous record to writing the new one, so choices made by
// several processes at once are serialised and none is lost; state and apply read without the
// lock and rely on whole-file replacement. Errors: ValueError "请选择模型文件夹" for an empty
// choice, ValueError "模型文件夹不可写，请选择其他位置" for a folder that cannot be written,
// OSError for one that cannot be created, DamagedStateError (naming the file) for a state file
// that cannot be used, OSError for one that cannot be read; nothing is written on any failure.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::weights_folders {

namespace fs = std::filesystem;

// This module's data root.
extern settings::RootBinding ROOT;

inline constexpr const char* kNotWritable = "模型文件夹不可写，请选择其他位置";
inline constexpr const char* kNoFolder = "请选择模型文件夹";

// The state file exists but cannot be used (not UTF-8, not JSON, a byte-order mark, cut short,
// not an object). reset() gets past it; the message names the file and asks for that.
class DamagedStateError : public ValueError {
 public:
  using ValueError::ValueError;
};

fs::path state_file();
Json state();

// Sets cfg["model_root"] (the stored current folder, else the default already there) and
// cfg["model_roots"] (current, remembered, default; each once). `cfg` must hold "model_root".
Json& apply(Json& cfg);

// The default model folder of a configuration: its "model_root" when that is a non-empty text,
// else the installation's models folder.
fs::path default_folder(const Json& cfg);

// The live settings with their model folders: settings::config(), "model_root" set to its
// default_folder(), then apply(). The models page and the model-step page both read them here.
Json live_config();

// The folders a configuration names for a scan: its "model_roots" when present (a text or a
// list of texts; other entries are ignored), else its "model_root". ValueError
// "配置缺少默认模型文件夹（model_root）" when it has no "model_root".
std::vector<fs::path> roots(const Json& cfg);

// Makes `path` (surrounding blanks and double quotes removed, made absolute with links resolved)
// the current model folder; `default_folder` is the default model folder. Returns
// {"path", "roots"}. A choice that is empty once trimmed is refused with kNoFolder (400).
Json select(const std::string& path, const fs::path& default_folder);

// Replaces a state file that cannot be used: its bytes are kept beside it as
// <file>.bad-<stamp>-<hex> and the file is removed, so the default folder is current again. A
// usable or missing file is left as it is. Returns the kept copy's path, or none.
std::optional<fs::path> reset();

namespace testing {
// Called with the probe file's path before it is created; throwing std::filesystem_error from it
// makes the probe fail as an unwritable folder would. Empty: no faults.
void set_probe_hook(std::function<void(const fs::path&)> hook);
}  // namespace testing

}  // namespace rovuqx::weights_folders
