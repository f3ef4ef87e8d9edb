// Starts the worker runtime's server as the desktop program does, owned by a stand-in process
// (`sleep`), and waits for its runtime file. The caller ends both processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"
#include "platform/server/testing/server_testing.h"

namespace rovuqx::testing {

struct WorkerServer {
  process::Process owner;
  process::Process server;
  std::optional<server::testing::Started> started;  // none: the runtime file was never written
};

inline WorkerServer start_worker_server(const std::filesystem::path& runtime, int owner_seconds = 300) {
  WorkerServer out;
  process::SpawnOptions owner;
  owner.argv = {"sleep", std::to_string(owner_seconds)};
  out.owner = process::spawn(owner);
  process::SpawnOptions options;
  options.argv = {ROVUQX_BINARY_DIR "/bin/rovuqx-worker", "server", "--runtime", runtime.string(), "--owner-pid",
                  std::to_string(out.owner.pid())};
  out.server = process::spawn(options);
  out.started = server::testing::wait_for_runtime_file(runtime);
  return out;
}

}  // namespace rovuqx::testing
