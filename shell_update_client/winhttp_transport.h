// The program's UpdateTransport over WinHTTP.
//
// Threads: the updater's environment opens one transport per request on the task's worker thread
// (UpdaterEnvironment::open_transport); it and its responses are used on that thread alone and
// closed there. WinHTTP runs synchronously: a blocked call returns only at its time-out, which is
// why shutdown waits for a task only up to a bound.
#pragma once

#include <memory>

#include "shell_update_client/https_request.h"

namespace rovuqx::shell {

// A WinHTTP session ("RovuQX-Updater/1", automatic proxy, time-outs 8/10/15/15 s, TLS only,
// redirects never followed); "网络请求未能建立" when it cannot be opened.
std::unique_ptr<UpdateTransport> OpenWinHttpTransport();

}  // namespace rovuqx::shell
