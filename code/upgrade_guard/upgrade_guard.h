// upgrade_guard: whether work is still running that an update's installer would cut off.
//
// preflight(context) reads, and only reads: the caller's document jobs and chat turns (copied
// under the caller's lock, polled after it is left), the passage translations of
// excerpt_rendition (polled under that module's lock), and the model downloads of weights_fetch
// (a running download without a process id is confirmed through its task folder's process.json,
// or listed as unconfirmed). It answers {"idle", "active", "message"}: the active entries
// ({"kind", "id"[, "unconfirmed"]}, in that order of sources) and a Chinese sentence for the page.
//
// Threads: any thread; the caller's lock and the passage lock are never held together.
// Errors: whatever a source raises (the tables, a poll, the download states, worker_alive)
// passes to the caller unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace rovuqx::upgrade_guard {

// A worker as the preflight sees it: nothing while it runs, its exit status once it has ended.
// Called after the caller's lock is left, so it must be safe on any thread.
using Poll = std::function<std::optional<std::int64_t>()>;

// One entry of a process table; `id` is reported in its text form.
struct Process {
  Json id;
  Poll poll;
};

struct Tables {
  std::vector<Process> documents;  // conversion and Markdown-file jobs
  std::vector<Process> chats;      // chat turns
};

struct Context {
  // Copies the caller's process tables under its lock over them, each in table order.
  std::function<Tables()> tables;
  // True when the process of this id (as a download recorded it) still runs.
  std::function<bool(const Json& pid)> worker_alive;
};

// Where the other two kinds of work are read; each none: the module's own.
struct Sources {
  std::function<std::vector<std::string>()> selections;  // excerpt_rendition::running()
  std::function<Json()> downloads;                        // weights_fetch::states()
  std::function<std::filesystem::path()> tasks_dir;       // weights_fetch::tasks_dir()
};

Json preflight(const Context& context, const Sources& sources = {});

}  // namespace rovuqx::upgrade_guard
