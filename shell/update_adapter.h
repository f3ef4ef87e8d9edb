// The update client as the main window sees it (UpdateClient): one Updater for the window, whose
// update-state JSON is posted to the window as WM_POST_PAGE_JSON; dropping it shuts the updater
// down (ShutdownUpdater). UI thread.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "shell/main_window.h"

namespace rovuqx::shell {

std::unique_ptr<UpdateClient> MakeUpdateClient(HWND window, std::wstring install_root);

}  // namespace rovuqx::shell
