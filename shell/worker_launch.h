// The worker runtime as the desktop program starts and watches it: the worker program
// <root>\runtime\rovuqx-worker.exe, its command lines, its start inside a kill-on-close job object,
// the WebView2 loader probe with the first_launch fallback, and the watch of the runtime file
// until the worker has written its base URL.
//
// Runs on the UI thread; nothing throws. Handles are owned by the returned objects.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_library.h"
#include "shell/webview_host.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {

// <root>\runtime\rovuqx-worker.exe.
std::wstring WorkerProgram(const std::wstring& root);

// The worker program between quotes, a blank and the worker command: the command line of
// first_launch; the caller appends the arguments of server (ServerArguments).
std::wstring BuildRuntimeCommandLine(const std::wstring& worker, const std::wstring& command);

// " --runtime <runtime file, quoted> --owner-pid <pid in decimal>".
std::wstring ServerArguments(const std::wstring& runtime_file, DWORD owner_pid);

// A worker process inside an anonymous job object whose limits are kill-on-job-close and
// breakaway-allowed: closing `job` ends the process and every process in the job that did not
// break away.
struct JobProcess {
  HandleGuard process;
  HandleGuard job;
};

// Creates the process suspended (the worker program as application name, no inherited handles, no
// console window, the inherited environment, `folder` as its current folder), puts it into a new
// job and only then lets it run. Every step is checked: when one fails the suspended process is
// terminated and nothing is returned, so no worker runs outside a job.
std::optional<JobProcess> StartInJob(const std::wstring& program, const std::wstring& command_line,
                                     const std::wstring& folder);

// first_launch: started as StartInJob does and waited for up to `wait_ms`; true only for exit code
// 0. A first_launch still running after the wait is ended with its job.
bool RunFirstLaunch(const std::wstring& worker, const std::wstring& root, DWORD wait_ms);

// The WebView2 loader beside the program (WebView2Loader.dll in `program_folder`, by its full
// path), or an empty library when it cannot be loaded.
SharedLibrary LoadWebView2Loader(const std::wstring& program_folder);

// True when the loader exports GetAvailableCoreWebView2BrowserVersionString and the call, without
// a browser folder, succeeds with a non-empty version.
bool WebView2RuntimePresent(const SharedLibrary& loader);

// [runtime] url of the runtime file, at most 4095 characters; empty when the file, the section or
// the key is missing.
std::wstring ReadRuntimeUrl(const std::wstring& runtime_file);

enum class RuntimeWatch { kWaiting, kReady, kFailed };

// One tick of the watch while no URL has been read: kReady with `url` set once the runtime file
// has one; else kFailed when the worker has ended or `now` has reached `deadline`; else kWaiting.
RuntimeWatch WatchRuntimeFile(const std::wstring& runtime_file, HANDLE worker, std::uint64_t now,
                              std::uint64_t deadline, std::wstring& url);

// The runtime URL with its secret taken out: the cookie the worker's server accepts in place of
// the `token` parameter (rovuqx_token_<port> for the URL's host, path "/": cookies do not tell ports
// apart) and the same URL without that parameter. Nothing when the URL is not
// http://<host>:<port>/... with a non-empty token.
struct RuntimeSecret {
  PageCookie cookie;
  std::wstring url;
};
std::optional<RuntimeSecret> TakeRuntimeSecret(std::wstring_view runtime_url);

}  // namespace rovuqx::shell
