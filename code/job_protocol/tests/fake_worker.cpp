// The worker of the protocol tests: `fake_worker <command> <job file>` does what the job file's
// "behaviour" says, after writing "started <pid>" to its log.
//   "exit"      exits at once with the job file's "code";
//   "hold"      runs until a signal ends it;
//   "stubborn"  ignores SIGTERM and runs until it is killed;
//   "helper"    starts a helper process of its own (its pid in "helper.pid" beside the job file),
//               then holds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/process.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const Json job = files::read_json(argv[2], json::Bom::Forbidden);
  const std::string behaviour = job["behaviour"];
  if (behaviour == "stubborn") ::signal(SIGTERM, SIG_IGN);
  if (behaviour == "helper") {
    process::SpawnOptions helper;
    helper.argv = {"sleep", "300"};
    process::Process child = process::spawn(helper);
    std::ofstream(std::filesystem::path(argv[2]).parent_path() / "helper.pid") << child.pid();
  }
  std::cout << "started " << ::getpid() << std::endl;
  if (behaviour == "exit") return job.value("code", 0);
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
