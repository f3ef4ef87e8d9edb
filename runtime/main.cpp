// rovuqx-worker: runs one worker command per process. The command table lives here, the only
// place that links every module.
#include <filesystem>

#include "platform/server/server.h"
#include "platform/settings/settings.h"
#include "platform/worker_gate/worker_gate.h"
#include "runtime/routes.h"

namespace {

// Nothing to install on this platform; the data root is made ready for the first start.
int first_launch(const std::vector<std::string>&) {
  std::filesystem::create_directories(rovuqx::settings::root());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const rovuqx::worker_gate::CommandTable commands = {
      {"server", [](const std::vector<std::string>& args) { return rovuqx::server::command(args, rovuqx::runtime::routes()); }},
      {"first_launch", first_launch},
  };
  return rovuqx::worker_gate::main(argc, argv, commands);
}
