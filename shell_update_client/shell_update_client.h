// The desktop program's update client: the Updater, which runs one task at a time (the check, the
// download, the install handoff) on a worker thread, takes the page's update commands and reports
// every change to the page as one update-state JSON document. Its parts have headers of their own:
// versions.h, manifest.h (and the check task), https_request.h, winhttp_transport.h, download.h,
// handoff.h and update_state.h; this header includes them all.
//
// Threads: the UI thread creates the updater, gives the page's commands (HandleUpdateCommand),
// commits or cancels a handoff (handoff.h) and shuts the updater down at exit; one worker thread
// at a time runs a task (RunUpdaterTask), which is the only thread that reaches the network and
// the update cache. The Updater's lock guards state, message, release, received, jobFolder and
// taskId; the flags are atomic. SetUpdateState and PostUpdateState run on either thread; the post
// hook is called on the thread that changed the state. Task failures never leave the worker
// thread: they become the state "error" (or "cancelled" after a cancel request) with a complete
// Chinese sentence.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell_update_client/download.h"
#include "shell_update_client/handoff.h"
#include "shell_update_client/https_request.h"
#include "shell_update_client/manifest.h"
#include "shell_update_client/update_state.h"
#include "shell_update_client/versions.h"
#include "shell_update_client/winhttp_transport.h"

namespace rovuqx::shell {

// What the updater takes from the system; every member left empty is the real one.
struct UpdaterEnvironment {
  // Hands one update-state JSON document to the main window; false when it could not be posted.
  // Default: PostPageJson to the window with the message `post_message` (nothing is posted while
  // that is 0); the window's handler deletes the std::wstring* in lparam once the page has it.
  std::function<bool(const std::wstring& json)> post;
  UINT post_message = 0;  // the main window's WM_POST_PAGE_JSON
  // Opens the transport of one request. Default: OpenWinHttpTransport.
  std::function<std::unique_ptr<UpdateTransport>()> open_transport;
  // Monotonic milliseconds. Default: GetTickCount64.
  std::function<std::uint64_t()> tick;
  // The update cache folder. Default: UpdateCacheDir.
  std::function<std::wstring()> cache_dir;
  // Bytes free to the user on the volume of `folder`; nullopt when the query fails.
  std::function<std::optional<std::uint64_t>(const std::wstring& folder)> free_bytes;
  // The running program's path and the registered install folder. Defaults: OwnExePath,
  // ReadInstallLocation.
  std::function<std::wstring()> own_exe_path;
  std::function<std::wstring()> install_location;
  // Starts the helper; returns its process handle (null on failure). Default: CreateProcessW.
  std::function<HANDLE(const std::wstring& program, std::wstring command_line, const std::wstring& folder)>
      start_helper;
  // Waits up to `ms` for `process` to end; true when it has. Default: WaitForSingleObject.
  std::function<bool(HANDLE process, DWORD ms)> wait_process;
  // How long ShutdownUpdater waits for a running task before it leaves the thread to end alone.
  DWORD shutdown_wait_ms = 3000;
};

struct Updater {
  HWND window = nullptr;
  std::wstring installRoot;
  std::wstring jobFolder;
  std::wstring currentVersion;
  std::wstring state = L"idle";
  std::wstring message;
  std::wstring taskId;
  UpdateRelease release;
  std::uint64_t received = 0;
  std::atomic<bool> automatic{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> handoffReady{false};
  std::atomic<bool> committed{false};
  std::atomic<bool> shuttingDown{false};
  std::thread worker;
  std::mutex lock;

  UpdaterEnvironment environment;
  // Signalled by a task's thread when it has ended; ShutdownUpdater's bounded wait.
  HANDLE workerDone = nullptr;
  ~Updater();
};

using UpdaterTask = std::function<void(Updater&)>;

// The updater in the state "idle". Shared: a task's thread holds it too, so that a thread left to
// end alone at shutdown never outlives it.
std::shared_ptr<Updater> CreateUpdater(HWND window, std::wstring install_root, std::wstring current_version,
                                       UpdaterEnvironment environment = {});

// A page command: "state", "cancel", "check", "check-auto", "download", "install"; others are
// ignored. UI thread. (The web bridge calls this with the text after "update" and a tab.)
void HandleUpdateCommand(const std::shared_ptr<Updater>& updater, std::wstring_view command);
// Starts `task` on a new worker thread unless one runs. UI thread.
void RunUpdaterTask(const std::shared_ptr<Updater>& updater, UpdaterTask task);
// Sets state and message; posts the state at once outside a task, and inside one for the states
// that start a step ("checking", "downloading", "preparing"): a task's end posts the rest.
void SetUpdateState(Updater& updater, std::wstring state, std::wstring message);
// Hands UpdateStateJson to the post hook, unless the updater is shutting down.
void PostUpdateState(Updater& updater);
// Stops the updater at program exit: nothing more is posted, the running task is asked to stop
// and waited for (bounded), an uncommitted handoff attempt gets its "cancel-" marker. UI thread.
void ShutdownUpdater(std::shared_ptr<Updater> updater);

// Posts a heap-allocated copy of `json` (a std::wstring the receiver deletes) with `message` and
// no wparam; frees it when the post fails. Any thread.
bool PostPageJson(HWND window, UINT message, const std::wstring& json);

}  // namespace rovuqx::shell
