// The local HTTP server of the worker runtime (`rovuqx-worker server --runtime <file> --owner-pid <pid>`).
//
// Binds 127.0.0.1 on a free port, writes `url = http://127.0.0.1:<port>/?token=<secret>` under
// `[runtime]` into the runtime file (whole, in one atomic replacement, 0600; a folder it has to
// create for the file is 0700), serves the JSON entry points of the route table the caller hands
// in, and stops by itself soon after the owner process is gone, even when that happens before it
// listens.
//
// Every request is screened on its headers before any body byte is read:
// - its Host header must name this server (127.0.0.1 or localhost with this port), and a request
//   other than GET that carries an Origin must come from this server's own origin, so that pages
//   of other sites in a browser on the same machine cannot drive it;
// - it must carry the secret of this start (64 random hex digits, never logged): as the `token`
//   query parameter (the desktop program opens the url as written; the answer then sets the
//   HttpOnly, SameSite=Strict cookie `rovuqx_token_<port>`, Path=/, so the page keeps it, and a GET
//   is answered 303 to the same target without the parameter, so that the secret stays out of the
//   browser's history and the page's address), by that cookie, or in the header `X-RovuQX-Token`
//   (for programs). Secrets are compared in constant time. Every answer is `Cache-Control: no-store`
//   (the page's scripts and styles `no-cache`) and `Referrer-Policy: no-referrer`.
// Refusals answer 403. A body over MAX_BODY_BYTES answers 413; every refusal, including those the
// HTTP library makes itself (a malformed request, an unknown method), has the body
// {"error": <Chinese message>}. Each connection carries one request, so a refused request's unread
// body is never taken for the next one. A handler that waits for a settings file lock
// (locks::FileLock) gives up after Options::lock_wait with 503, so one stuck holder cannot tie up
// every server thread. A connection holds no server thread until its request line and headers have
// arrived; one that takes longer than Options::header_wait to send them is answered 408 and closed,
// so connections that send nothing never delay the requests of the page.
//
// A GET of a path that is no route, outside /api/, is served from the page's archive (Options::pak): the paths
// of Options::pages name their member, any other path the member of the same name. Members under
// _private/ (the math checker) are never served. Pages are served with a content security policy
// that allows scripts, styles, images and connections of this server alone, and no inline script,
// so that a document the page shows can never run script in it. Members are kept inflated
// (PageArchive) and carry an ETag; a GET whose If-None-Match names it answers 304 without a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/server/route.h"

namespace rovuqx::server {

// The largest request body served; larger ones answer 413 without being kept.
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;

struct Options {
  std::filesystem::path runtime_file;                  // runtime-<pid>.ini
  int owner_pid = 0;                                   // 0: no owner to watch
  std::chrono::milliseconds owner_poll{250};           // how often the owner is looked for
  std::chrono::milliseconds lock_wait{3000};           // per request, the longest wait for a file lock
  std::chrono::milliseconds header_wait{2000};         // the longest a connection may take to send its headers
  std::vector<Route> routes;                           // the entry points served
  std::filesystem::path pak;                           // the page's archive (resources/ui.pak); empty: none
  std::map<std::string, std::string> pages;            // path -> archive member ("/" -> "index.html")
};

// Serves until the owner is gone or a stop request has come (base/interrupts.h, when the caller
// installed it); returns the process's exit code.
int run(const Options& options);

// The worker command: parses --runtime <file> --owner-pid <pid> into `options` and serves them.
int command(const std::vector<std::string>& args, Options options);

}  // namespace rovuqx::server
