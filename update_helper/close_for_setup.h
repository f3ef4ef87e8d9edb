// Closing the running product of an install before its files are replaced: for an installer (the
// mode --close-for-setup) and for an update once the desktop program that handed it over has
// exited (ApplyUpdate).
//
// Windows of the desktop program (class "RovuQXWindow" in a process whose image is
// <install>\RovuQX.exe) are never killed: each is asked through the registered message
// "RovuQX.Setup.CloseRequest.v1" (answer 1: its close handshake with the page has started), or
// sent WM_CLOSE when it does not take the request, and its refusal is polled through
// "RovuQX.Setup.CloseState.v1" (answer 2). A window still open after 15 s brings up a Retry/Cancel
// box, and each Retry waits 30 s more. The install's helper programs, which hold no user data, are
// terminated with exit code 1223 whatever they are doing, and the box says so. Processes of the
// same names that run from elsewhere are left alone: every identity is a canonical image path.
//
// Single-threaded; failures are RuntimeErrors with the user's sentence.
#pragma once

#include <windows.h>

#include <map>
#include <string>

#include "update_helper/update_helper.h"

namespace rovuqx::update_helper {

// "RovuQX.CPU.Offline", optionally followed by ".QA." and 1 to 64 of A-Z a-z 0-9 _ -.
bool IsAppId(const std::wstring& app_id);

// The mode --close-for-setup: 0 everything of the install closed; 1223 the user kept a window
// open; 2 an invalid app id, a folder other than the one registered for that app id (its
// uninstall key's InstallLocation), no install layout there, or any failure while closing.
int CloseForSetup(const std::wstring& install_folder, const std::wstring& app_id,
                  const HelperEnvironment& environment = {});

// True when nothing of the install runs any more; false when the user kept a product window open.
// At most 12 rounds of process snapshots; a round that still finds something after the twelfth is
// "启翔仍在启动新任务，安装已暂停。".
bool CloseProductProcesses(const std::wstring& install_folder, const HelperEnvironment& environment = {});

// The helper programs of the install that exist now, by lower-cased file name, each with its
// canonical path (the first one wins when two share a name).
std::map<std::wstring, std::wstring> HelperProgramTable(const std::wstring& install_folder);

// The canonical path of a process's image; empty when it cannot be had.
std::wstring ProcessImagePath(HANDLE process);

// The registered messages of the close handshake.
inline constexpr wchar_t kCloseRequestMessage[] = L"RovuQX.Setup.CloseRequest.v1";
inline constexpr wchar_t kCloseStateMessage[] = L"RovuQX.Setup.CloseState.v1";

}  // namespace rovuqx::update_helper
