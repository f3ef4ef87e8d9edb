// weights_fetch: the model downloads, as the update preflight sees them.
//
// No model is downloaded on this platform (weights are installed into model folders by hand), so
// states() lists no task. tasks_dir() is where a download's task folder would lie, one folder per
// task id, holding its `process.json` ({"pid": ...}). Thread-safe; never raises.
#pragma once

#include <filesystem>

#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::weights_fetch {

// This module's data root.
extern settings::RootBinding ROOT;

// The download task records ({"state", "id", "pid"} each): an empty list.
Json states();
// ROOT/work/downloads.
std::filesystem::path tasks_dir();

}  // namespace rovuqx::weights_fetch
