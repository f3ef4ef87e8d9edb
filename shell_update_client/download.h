// The installer's download into a fresh job folder of the per-user update cache, its size and
// SHA-256 checked while it arrives.
//
// Threads: DownloadUpdate is a task: it runs on the updater's worker thread (RunUpdaterTask),
// posts its progress at most every 250 ms and throws its failures to the task runner, leaving no
// partial file. InstallerFileName is pure.
#pragma once

#include <string>

#include "shell_update_client/manifest.h"

namespace rovuqx::shell {

struct Updater;

// The download task: a newer verifiable release into <cache>\job-<id>\, written as setup.part and
// renamed to InstallerFileName once size and digest match; ends in "verified".
void DownloadUpdate(Updater& updater);

// "RovuQX-update.msi" for an installer URL ending in ".msi", else "RovuQX-update.exe".
std::wstring InstallerFileName(const UpdateRelease& release);

}  // namespace rovuqx::shell
