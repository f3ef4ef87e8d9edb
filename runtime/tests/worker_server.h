// Starts the worker runtime's server as the desktop program does, owned by a stand-in process
// (runtime_test_owner), and waits for its runtime file. The caller ends both processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "platform/server/testing/server_testing.h"

namespace rovuqx::testing {

// The worker executable the tests start: $ROVUQX_WORKER (the Linux build's tests get it), else
// this build tree's.
inline std::string worker_program() {
  if (auto value = process::environment("ROVUQX_WORKER"); value && !value->empty()) return *value;
  return files::utf8(std::filesystem::path(ROVUQX_BINARY_DIR) / "bin" / "rovuqx-worker");
}

// The command of a stand-in for the desktop program that owns a server: alive for `seconds`.
inline std::vector<std::string> owner_command(int seconds) {
  return {files::utf8(std::filesystem::path(ROVUQX_BINARY_DIR) / "bin" / "runtime_test_owner"), std::to_string(seconds)};
}

struct WorkerServer {
  process::Process owner;
  process::Process server;
  std::optional<server::testing::Started> started;  // none: the runtime file was never written
};

inline WorkerServer start_worker_server(const std::filesystem::path& runtime, int owner_seconds = 300) {
  WorkerServer out;
  process::SpawnOptions owner;
  owner.argv = owner_command(owner_seconds);
  out.owner = process::spawn(owner);
  process::SpawnOptions options;
  options.argv = {worker_program(), "server", "--runtime", files::utf8(runtime), "--owner-pid",
                  std::to_string(out.owner.pid())};
  out.server = process::spawn(options);
  out.started = server::testing::wait_for_runtime_file(runtime);
  return out;
}

}  // namespace rovuqx::testing
