/*
 * Creates the updater, runs its tasks on a worker thread and reports its state to the window.
 * HandleUpdateCommand turns a command from the page into a task, a cancel or a plain state post.
 * RunUpdaterTask lets one task run at a time, guarded by busy, while cancelRequested asks it to
 * stop and workerDone signals that it has ended. ShutdownUpdater comes last: it silences further
 * posts and waits a bounded time for the worker.
 */
#include "shell_update_client/shell_update_client.h"

#include <exception>
#include <new>
#include <utility>

#include "shell_update_client/shell_update_client_internal.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using detail::WriteCancelMarker;

// Set on a task's worker thread while the task runs: its intermediate states are posted once, at
// its end.
thread_local bool in_task = false;

}  // namespace

// Returns a copy, so the caller keeps no reference to a string that another thread may replace.
std::wstring detail::StateOf(Updater& updater) {
  std::lock_guard guard(updater.lock);
  return updater.state;
}

Updater::~Updater() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (worker.joinable()) worker.detach();
  if (workerDone != nullptr) ::CloseHandle(workerDone);
}

bool PostPageJson(HWND window, UINT message, const std::wstring& json) {
  // The copy travels in the message's LPARAM. Once posted it belongs to the receiving window,
  // which must delete it; if posting fails it is freed here.
  auto* copy = new (std::nothrow) std::wstring(json);
  if (copy == nullptr) return false;
  if (!::PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(copy))) {
    delete copy;
    return false;
  }
  return true;
}

std::shared_ptr<Updater> CreateUpdater(HWND window, std::wstring install_root, std::wstring current_version,
                                       UpdaterEnvironment environment) {
  auto updater = std::make_shared<Updater>();
  updater->window = window;
  updater->installRoot = std::move(install_root);
  updater->currentVersion = std::move(current_version);
  UpdaterEnvironment& env = updater->environment;
  // Hooks the caller has set are kept, and only empty ones get the real Windows version below, so
  // tests can replace any of them.
  env = std::move(environment);
  if (!env.post) {
    const UINT message = env.post_message;
    // Without the window's message a post would reach no receiver that frees it.
    env.post = [window, message](const std::wstring& json) {
      return message != 0 && PostPageJson(window, message, json);
    };
  }
  if (!env.open_transport) env.open_transport = OpenWinHttpTransport;
  if (!env.tick) env.tick = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
  if (!env.cache_dir) env.cache_dir = UpdateCacheDir;
  if (!env.free_bytes) {
    env.free_bytes = [](const std::wstring& folder) -> std::optional<std::uint64_t> {
      ULARGE_INTEGER available{};
      if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
      return available.QuadPart;
    };
  }
  if (!env.own_exe_path) env.own_exe_path = OwnExePath;
  if (!env.install_location) env.install_location = ReadInstallLocation;
  if (!env.start_helper) {
    env.start_helper = [](const std::wstring& program, std::wstring command_line, const std::wstring& folder) -> HANDLE {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      // CreateProcessW may write into the command line, which is why the hook takes that string by
      // value.
      if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            folder.c_str(), &startup, &info)) {
        return nullptr;
      }
      ::CloseHandle(info.hThread);
      // The process handle stays open and passes to the caller.
      return info.hProcess;
    };
  }
  if (!env.wait_process) {
    env.wait_process = [](HANDLE process, DWORD ms) { return ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0; };
  }
  // Manual-reset and signalled from the start, as no task is running yet.
  updater->workerDone = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return updater;
}

void PostUpdateState(Updater& updater) {
  if (updater.shuttingDown) return;
  const std::wstring json = UpdateStateJson(updater);
  updater.environment.post(json);
}

void SetUpdateState(Updater& updater, std::wstring state, std::wstring message) {
  // Worked out before state is moved from below. Within a task, only these three progress states
  // go out at once; others wait for the post at its end.
  const bool posted_now = !in_task || state == L"checking" || state == L"downloading" || state == L"preparing";
  {
    std::lock_guard guard(updater.lock);
    updater.state = std::move(state);
    updater.message = std::move(message);
  }
  // Outside the locked block, because UpdateStateJson takes the same lock.
  if (posted_now) PostUpdateState(updater);
}

void RunUpdaterTask(const std::shared_ptr<Updater>& updater, UpdaterTask task) {
  // A task asked for while another runs is dropped, not queued.
  if (updater->busy.exchange(true)) return;
  // The previous thread clears busy before its last post and its SetEvent. Joining it lets both
  // finish before the event is reset, and a joinable thread must not be assigned over.
  if (updater->worker.joinable()) updater->worker.join();
  updater->cancelRequested = false;
  ::ResetEvent(updater->workerDone);
  // The captured shared_ptr keeps the updater alive even if shutdown detaches this thread.
  updater->worker = std::thread([updater, task = std::move(task)] {
    in_task = true;
    try {
      task(*updater);
    } catch (const std::exception&) {
      // The flag decides, not the exception's type: any standard exception after a cancel request
      // counts as cancelled.
      if (updater->cancelRequested) {
        WriteCancelMarker(*updater);
        SetUpdateState(*updater, L"cancelled", L"更新已取消");
      } else {
        SetUpdateState(*updater, L"error", ExceptionText(std::current_exception()));
      }
    }
    in_task = false;
    // Cleared before the final post, so a page that answers it with a new command finds the
    // updater free.
    updater->busy = false;
    PostUpdateState(*updater);
    ::SetEvent(updater->workerDone);
  });
}

void HandleUpdateCommand(const std::shared_ptr<Updater>& updater, std::wstring_view command) {
  // A ready handoff stands until the window commits or cancels it: a check would drop the release
  // the waiting helper installs, and the state the page shows with it.
  const bool task = command == L"check" || command == L"check-auto" || command == L"download" || command == L"install";
  if (task && IsHandoffReady(*updater)) {
    PostUpdateState(*updater);
    return;
  }
  if (command == L"state") {
    PostUpdateState(*updater);
  } else if (command == L"cancel") {
    // Only raises a flag; a running task stops when it next looks at it.
    updater->cancelRequested = true;
    CancelHandoff(*updater);
  } else if (command == L"check" || command == L"check-auto") {
    // Leaves before automatic is changed, so a second check cannot relabel the one in progress.
    if (updater->busy) return;
    updater->automatic = command == L"check-auto";
    RunUpdaterTask(updater, CheckForUpdate);
  } else if (command == L"download") {
    RunUpdaterTask(updater, DownloadUpdate);
  } else if (command == L"install") {
    RunUpdaterTask(updater, InstallTask);
  }
}

void ShutdownUpdater(std::shared_ptr<Updater> updater) {
  if (!updater) return;
  // Set before the cancel, so a task that ends because of it posts nothing.
  updater->shuttingDown = true;
  updater->cancelRequested = true;
  if (updater->worker.joinable()) {
    // A blocked network call or a long hash cannot be interrupted; past the bound the thread ends
    // alone, holding its own reference to the updater, and posts nothing.
    if (::WaitForSingleObject(updater->workerDone, updater->environment.shutdown_wait_ms) == WAIT_OBJECT_0) {
      updater->worker.join();
    } else {
      updater->worker.detach();
    }
  }
  // Skipped once the update is committed, since the marker would call it off.
  if (!updater->committed) WriteCancelMarker(*updater);
}

}  // namespace rovuqx::shell
