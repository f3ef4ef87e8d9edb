// The WebView2 adapter: creates the environment through the loader's entry point, then the main
// controller for a window, sets the web view up (no developer tools, status bar, zoom control,
// default context menus or browser accelerator keys; zoom held at 1.0; monitor scale changes
// followed where the runtime offers it) and wraps it as a WebViewHost.
//
// Every call and completion runs on the UI thread. COM failures become results; nothing throws.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/webview_host.h"

namespace rovuqx::shell {

struct MainWebViewStart {
  // The environment's completion: null when it failed. Returning false stops there.
  std::function<bool(std::shared_ptr<IUnknown> environment)> environment_created;
  // The controller's completion: null when it failed.
  std::function<void(std::unique_ptr<WebViewHost> host)> controller_created;
  WebViewEvents events;
};

// Calls CreateCoreWebView2EnvironmentWithOptions (`create_environment`, the loader's export) with
// no browser folder, `user_data_folder` and no options; its result. The completions follow later.
HRESULT CreateMainWebView(void* create_environment, const std::wstring& user_data_folder, HWND window,
                          MainWebViewStart start);

}  // namespace rovuqx::shell
