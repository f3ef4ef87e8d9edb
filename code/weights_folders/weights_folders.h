// The remembered model folders: the folder the user chose for models and every folder chosen
// before, kept in weights-folders.json ({"current", "roots"}).
//
// state_file(): $ROVUQX_MODEL_PATHS_FILE when set, else ROOT/weights-folders.json, worked out at
// every call. state(): the stored record (empty when there is no file). apply(cfg): puts the
// current folder and every remembered one into a configuration record as "model_root" and
// "model_roots". select(path, default): checks that the chosen folder can be written (an empty
// probe file is created and deleted), makes it current and records it.
//
// The file is plain UTF-8 JSON (a byte-order mark is an error). select holds the lock file
// beside it from reading the previous record to writing the new one, so choices made by several
// processes at once are serialised and none is lost; state and apply read without the lock and
// rely on whole-file replacement. Errors: ValueError "模型文件夹不可写，请选择其他位置" for a folder
// that cannot be written, OSError for one that cannot be created, the read or parse error of a
// broken state file; nothing is written on any failure.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::weights_folders {

namespace fs = std::filesystem;

// This module's data root.
extern settings::RootBinding ROOT;

inline constexpr const char* kNotWritable = "模型文件夹不可写，请选择其他位置";

fs::path state_file();
Json state();

// Sets cfg["model_root"] (the stored current folder, else the default already there) and
// cfg["model_roots"] (current, remembered, default; each once). `cfg` must hold "model_root".
Json& apply(Json& cfg);

// Makes `path` (surrounding blanks and double quotes removed, made absolute with links resolved)
// the current model folder; `default_folder` is the default model folder. Returns
// {"path", "roots"}.
Json select(const std::string& path, const fs::path& default_folder);

namespace testing {
// Called with the probe file's path before it is created; throwing std::filesystem_error from it
// makes the probe fail as an unwritable folder would. Empty: no faults.
void set_probe_hook(std::function<void(const fs::path&)> hook);
}  // namespace testing

}  // namespace rovuqx::weights_folders
