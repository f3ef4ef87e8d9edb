// The desktop program's start-up (RunApp, which wWinMain calls with the program's arguments):
// the command line and the install layout, the removal of ROVUQX_EDITION, forwarding to a running
// instance under the single-instance mutex, the per-user runtime folder, the WebView2 runtime
// (else the worker command first_launch), the worker runtime's server inside a kill-on-close job,
// the Windows Runtime, the main window with its 25 ms watch of the runtime file, the message loop
// and the shutdown: the job closed (which ends the worker), the runtime file deleted.
//
// Exit codes: 0 a normal end (also after the start was given up once the window existed, and
// after paths were handed to a running instance); 1 the program's path or the local
// application-data folder unavailable, the runtime folder not created, no worker program (source
// tree), first_launch failed; 2 the worker not started in its job, the Windows Runtime not
// initialised; --register-md: 0 or 4 (file_associations.h). Start-up errors are message boxes
// captioned "罗甫·启翔" with the error icon.
//
// The installed layout is recognised by resources\ui.pak beside the program; the install root is
// then the program's folder, else (a source tree) its parent. The worker is
// <root>\runtime\rovuqx-worker.exe, started as "server --runtime <file> --owner-pid <pid>" in the
// install root without a console window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rovuqx::shell {

struct StartArguments {
  std::wstring reviewValue;              // --review <value>
  std::wstring transferValue;            // --tab-transfer <value>
  std::deque<std::wstring> pendingOpen;  // full paths of the openable documents, in order
  bool newWindow = false;                // --new-window
  bool registerMd = false;               // --register-md: nothing after it is read
};

// The arguments after the program path (the first), left to right. "--open-associated", which the
// association's open command puts before the path, is taken and ignored. Any other argument is a
// document candidate, kept (as its full path) only when IsOpenableDocument holds.
StartArguments ParseCommandLine(const std::vector<std::wstring>& arguments);

struct Layout {
  bool installed = false;
  std::wstring programFolder;
  std::wstring root;
};

Layout DecideLayout(const std::wstring& program_path);

// What start-up takes from the system; every member left empty is the real one.
struct AppEnvironment {
  HINSTANCE instance = nullptr;
  // The program's own path; nullopt when it cannot be had whole. Default: GetModuleFileNameW.
  std::function<std::optional<std::wstring>()> program_path;
  // The user's local application-data folder; nullopt when unavailable. Default: the known folder.
  std::function<std::optional<std::wstring>()> local_app_data;
  // A start-up error box owned by `owner` (null before the window exists). Default: MessageBoxW.
  std::function<void(HWND owner, const std::wstring& text)> show_error;
  // The tick count in milliseconds. Default: GetTickCount64.
  std::function<std::uint64_t()> tick;
  // RoInitialize(RO_INIT_SINGLETHREADED); its result. Default: the real call.
  std::function<HRESULT()> initialize_runtime;
  // Told once when the runtime URL has been read. Default: nothing.
  std::function<void(HWND window)> navigate;
  // Creates the main web view for the window through the loader's
  // CreateCoreWebView2EnvironmentWithOptions (`create_environment`, null when the loader or the
  // export is missing). Default: the WebView2 adapter, with the message "缺少 WebView2Loader.dll，
  // 请重新构建。" and the window closed when the export is missing.
  std::function<void(HWND window, void* create_environment, const std::wstring& user_data_folder)> create_web_view;
  DWORD mutex_wait_ms = 30000;
  DWORD first_launch_wait_ms = 250000;
};

// `arguments` as the shell's command-line splitter gives them, the program path first.
int RunApp(const std::vector<std::wstring>& arguments, const AppEnvironment& environment = {});

}  // namespace rovuqx::shell
