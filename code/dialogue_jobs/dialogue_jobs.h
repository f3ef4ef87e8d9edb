// dialogue_jobs: the page's chat turns as jobs: start one from the page's request, read its
// status, stop it.
//
// Each turn has a job folder ROOT/work/chat-jobs/<id> ("chat-" and 24 hex digits), private to the
// user (folders 0700, request.json and status.json 0600), with the request.json the turn reads
// and the status.json it writes. A local turn runs in the long-lived chat process
// (dialogue_service_link) and is stopped through its cancel file; an online turn runs in a worker
// process of its own (`dialogue_worker <request.json>`) on the job protocol, which owns its end:
// the request's credential snapshot is released however the worker ends, a cancel ends its
// process group outside every lock, and the server's end ends it. A turn whose worker ended
// without closing its record is recorded "interrupted", with its exit status and signal.
//
// Once a turn's final status has been read and its worker has ended, its folder is removed and
// the table forgets it; the last final views stay readable from a bounded memory, so a late read
// or cancel of the same id still gets its answer. Turns of an earlier server (online workers still
// running on their folders) are read and stopped like this server's.
//
// Threads: any thread. Errors: ValueError with the page's sentences (400 for a bad request, 404
// for an unknown turn); the chat process client's and the snapshot's errors pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace rovuqx::dialogue_jobs {

// Starts a turn from the page's {document, question, messages, quotes, settings} and its
// answer-model choice (provider, profile_id, online_model, model, thinking); its first view.
Json start(const Json& body);
// The turn's view: {"id", ...its status record}.
Json status(const Json& id);
// Asks the turn to stop (an online one is ended before this returns) and answers its view.
Json cancel(const Json& id);

// The turns this server holds, in id order, each with the poll that says whether it still runs
// (nothing) or has ended (its exit status). The polls are safe on any thread.
std::vector<std::pair<std::string, std::function<std::optional<std::int64_t>()>>> turns();

}  // namespace rovuqx::dialogue_jobs
