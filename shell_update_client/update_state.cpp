/*
 * Builds a snapshot of the updater as JSON text, with flags derived from the release and the
 * installation that tell the page which actions to offer.
 */
#include "shell_update_client/update_state.h"

#include <mutex>

#include "base/json.h"
#include "shell_update_client/handoff.h"
#include "shell_update_client/manifest.h"
#include "shell_update_client/shell_update_client.h"
#include "shell_update_client/versions.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {

std::wstring UpdateStateJson(Updater& updater) {
  // SetUpdateState writes state and message under this same lock, so a snapshot cannot pair a new
  // state with an old message.
  std::lock_guard guard(updater.lock);
  const UpdateRelease& release = updater.release;
  // The same version compares as 0 and is not offered; 2.0.0 over 1.10.0 gives 1 and is.
  const bool available = release.published && !release.version.empty() &&
                         CompareSemver(release.version, updater.currentVersion) > 0;
  Json state = Json::object();
  state["type"] = "rovu-update-state";
  state["state"] = WideToUtf8Lossy(updater.state);
  state["current"] = WideToUtf8Lossy(updater.currentVersion);
  state["latest"] = WideToUtf8Lossy(release.version);
  state["available"] = available;
  state["release_notes"] = WideToUtf8Lossy(release.releaseNotes);
  state["website"] = WideToUtf8Lossy(L"https://" + UpdateHost() + L"/");
  state["download_url"] = WideToUtf8Lossy(release.installerUrl);
  state["bytes"] = release.installerSize;
  state["received"] = updater.received;
  state["can_download"] = available && IsVerifiableInstaller(release);
  // The installation is looked up only once the state is verified.
  state["can_install"] = updater.state == L"verified" && IsRegisteredInstall(updater);
  state["message"] = WideToUtf8Lossy(updater.message);
  state["automatic"] = updater.automatic.load();
  return JsonText(state);
}

}  // namespace rovuqx::shell
