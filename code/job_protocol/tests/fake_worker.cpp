// The worker of the protocol tests: `fake_worker <command> <job file>` does what the job file's
// "behaviour" says, after writing "started <pid>" to its log.
//   "exit"      exits at once with the job file's "code";
//   "hold"      runs until a signal ends it;
//   "stubborn"  ignores SIGTERM (on Windows: records the stop request and goes on) and runs until
//               it is killed;
//   "helper"    starts a helper process of its own (this program with "--hold"; its pid in
//               "helper.pid" beside the job file), then holds.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/interrupts.h"
#include "base/process.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  const std::vector<std::string> args = process::arguments(argc, argv);
  const auto hold = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  if (args.size() == 2 && args[1] == "--hold") hold();
  if (args.size() != 3) return 2;
  const std::filesystem::path job_file = files::path_from_utf8(args[2]);
  const Json job = files::read_json(job_file, json::Bom::Forbidden);
  const std::string behaviour = job["behaviour"];
  if (behaviour == "stubborn") {
#ifdef _WIN32
    interrupts::install();  // the first stop request is only recorded
#else
    ::signal(SIGTERM, SIG_IGN);
#endif
  }
  if (behaviour == "helper") {
    process::SpawnOptions helper;
    helper.argv = {files::utf8(*process::executable_path()), "--hold"};
    process::Process child = process::spawn(helper);
    std::ofstream(job_file.parent_path() / "helper.pid") << child.pid();
  }
  std::cout << "started " << process::current_pid() << std::endl;
  if (behaviour == "exit") return job.value("code", 0);
  hold();
}
