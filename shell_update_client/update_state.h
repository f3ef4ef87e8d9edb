// The update-state JSON document that the page receives for every change of the updater.
//
// Threads: either thread calls it (the worker thread after each step of a task, the UI thread for
// the page's "state" command); it reads the updater under its lock and never throws for what the
// updater holds.
#pragma once

#include <string>

namespace rovuqx::shell {

struct Updater;

// {"type":"rovu-update-state", "state", "current", "latest", "available", "release_notes",
// "website", "download_url", "bytes", "received", "can_download", "can_install", "message",
// "automatic"} in this order, on one line, written by base's JSON writer.
std::wstring UpdateStateJson(Updater& updater);

}  // namespace rovuqx::shell
