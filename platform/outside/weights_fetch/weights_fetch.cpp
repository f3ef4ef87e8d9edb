/*
 * Builds both answers afresh on each call; the folder is neither created nor checked.
 */
#include "platform/outside/weights_fetch/weights_fetch.h"

namespace rovuqx::weights_fetch {

settings::RootBinding ROOT;

Json states() { return Json::array(); }

std::filesystem::path tasks_dir() { return ROOT() / "work" / "downloads"; }

}  // namespace rovuqx::weights_fetch
