// The handoff of a verified installer to the update helper: the install registration test, the
// helper's own copy beside the installer, the 9-line handoff file, the wait for the helper's
// "ready-" marker, and the "commit-" and "cancel-" markers that decide the install.
//
// Threads: HandOffInstall and InstallTask are tasks on the updater's worker thread
// (RunUpdaterTask). IsHandoffReady, CommitHandoff and CancelHandoff run on the UI thread (the main
// window at its close, the page's "cancel"); they read the task's results through the updater's
// atomic flags and its lock. IsRegisteredInstall may run on either thread, also under the
// updater's lock (UpdateStateJson). HandoffText is pure.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "shell_update_client/manifest.h"

namespace rovuqx::shell {

struct Updater;

// The updater's install root is the registered install of this application and holds the running
// program as RovuQX.exe (by canonical paths, plain entries only); false on any failure.
bool IsRegisteredInstall(Updater& updater);

// The install task's steps: from "verified", the installer hashed again, the helper copied and
// verified, the handoff file written, the helper started and its "ready-" marker awaited; ends in
// "installation_ready".
void HandOffInstall(Updater& updater);
// HandOffInstall with its own failure handling (a failure before "preparing" keeps "verified").
void InstallTask(Updater& updater);

bool IsHandoffReady(const Updater& updater);
// Writes "commit-" + task id when a handoff is ready; true when it was written.
bool CommitHandoff(Updater& updater);
// Writes "cancel-" + task id when a handoff is ready and returns to "verified".
void CancelHandoff(Updater& updater);

// The 9-line handoff file's text.
std::string HandoffText(const UpdateRelease& release, DWORD process_id, std::uint64_t creation_time,
                        const std::wstring& own_path, const std::wstring& install_root,
                        const std::wstring& job_folder, const std::wstring& task_id);

}  // namespace rovuqx::shell
