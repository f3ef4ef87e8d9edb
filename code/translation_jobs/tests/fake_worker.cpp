// A child worker of the protocol tests: `fake_worker <command> <job file>` does what the job
// file's "behaviour" says.
//   "complete"  writes a terminal record and exits;
//   "exit"      exits without one (a worker that died);
//   "hold"      runs until a signal ends it;
//   "poll"      ignores SIGTERM and ends "cancelled" once it finds the cancel file;
//   "stubborn"  ignores SIGTERM and runs until it is killed.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/interrupts.h"
#include "base/process.h"
#include "code/translation_jobs/translation_jobs.h"
#include "platform/settings/settings.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const Json job = files::read_json(argv[2], json::Bom::Forbidden);
  const std::filesystem::path folder = files::path_from_utf8(job["output"].get<std::string>());
  Json record = files::read_json(folder / "status.json", json::Bom::Forbidden);
  const std::string behaviour = job["behaviour"];
  if (behaviour == "stubborn" || behaviour == "poll") {
    // Windows has no signal dispositions: a stop request sets the stop event that only a process
    // with the handlers installed watches, which here records it and goes on.
    interrupts::install();
    ::signal(SIGTERM, SIG_IGN);
  }
  std::cout << "worker " << argv[1] << " in " << std::filesystem::current_path().string() << " pid " << rovuqx::process::current_pid()
            << std::endl;
  std::cerr << "to stderr" << std::endl;  // the tests wait for it: the signal disposition is set
  if (behaviour == "complete") {
    record["state"] = "completed";
    record["phase"] = "completed";
    settings::atomic_json(folder / "status.json", record);
    return 0;
  }
  if (behaviour == "exit") return 0;
  for (;;) {
    if (behaviour == "poll" && translation_jobs::cancel_requested(folder)) {
      record["state"] = "cancelled";
      record["phase"] = "cancelled";
      record["message"] = "worker saw the cancel file";
      settings::atomic_json(folder / "status.json", record);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
