// The local HTTP server of the worker runtime (`rovuqx-worker server --runtime <file> --owner-pid <pid>`).
//
// Binds 127.0.0.1 on a free port, writes `url` under `[runtime]` into the runtime file (whole, in
// one atomic replacement), serves the JSON entry points of routes.h, and stops by itself soon
// after the owner process is gone. The entry points are the table the caller hands in. Requests must name this server in their Host header and, when
// they change anything, come from no other origin, so that pages of other sites in a browser on
// the same machine cannot drive it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/server/route.h"

namespace rovuqx::server {

struct Options {
  std::filesystem::path runtime_file;                  // runtime-<pid>.ini
  int owner_pid = 0;                                   // 0: no owner to watch
  std::chrono::milliseconds owner_poll{250};           // how often the owner is looked for
  std::vector<Route> routes;                           // the entry points served
};

// Serves until the owner is gone; returns the process's exit code.
int run(const Options& options);

// The worker command: parses --runtime <file> --owner-pid <pid> and serves `routes`.
int command(const std::vector<std::string>& args, std::vector<Route> routes);

}  // namespace rovuqx::server
