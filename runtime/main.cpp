// rovuqx-worker: runs one worker command per process. The command table lives here, the only
// place that links every module.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "base/interrupts.h"
#include "base/process.h"
#include "code/dialogue_worker/dialogue_worker.h"
#include "code/engine/engine.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/job_protocol/job_protocol.h"
#include "code/markdown_rendition/markdown_rendition.h"
#include "code/remote_models/remote_models.h"
#include "code/rendition_probe/rendition_probe.h"
#include "code/template_preferences/template_preferences.h"
#include "code/weights_folders/weights_folders.h"
#include "platform/server/server.h"
#include "platform/settings/settings.h"
#include "platform/worker_gate/worker_gate.h"
#include "runtime/routes.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuqx;

// Older than any atomic write still in progress in another process can be.
constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Removes what interrupted atomic writes left in the folders of the settings and state files
// (not below them), before the server starts. A folder that cannot be swept is reported on
// standard error and left as it is: leftovers never keep the server from starting.
void sweep_settings_folders() {
  const std::function<fs::path()> folders[] = {
      [] { return settings::root(); },
      [] { return settings::root() / "jobs"; },  // the conversion job files
      [] { return weights_folders::state_file().parent_path(); },
      [] { return template_preferences::settings_path().parent_path(); },
      [] { return flow_preferences::settings_path().parent_path(); },
      [] { return remote_models::private_dir(); },           // profiles and the key file
      [] { return remote_models::snapshot_dir(); },  // the credential snapshots
  };
  std::vector<fs::path> swept;
  for (const auto& folder : folders) {
    try {
      const fs::path path = folder().lexically_normal();
      if (std::find(swept.begin(), swept.end(), path) != swept.end()) continue;
      swept.push_back(path);
      files::sweep_temporaries(path, kStaleTemporaryAge);
    } catch (const Error& error) {
      std::cerr << error.what() << std::endl;
    }
  }
}

// Nothing to install on this platform; the data root is made ready for the first start, with
// what every conversion job takes from it.
int first_launch(const std::vector<std::string>&) {
  files::make_folders(settings::root());
  engine::ensure_stylesheet(settings::root());
  return 0;
}

// The jobs a server started end with it: the owner that ends the server has no use for them, and
// their lock would refuse the jobs of the next one.
int serve(const std::vector<std::string>& args) {
  interrupts::install();  // a stop request ends the server through the end of its jobs below
  sweep_settings_folders();
  try {
    engine::ensure_stylesheet(settings::root());
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;  // each conversion tries again before it starts
  }
  struct EndJobs {
    ~EndJobs() { job_protocol::stop_all(); }
  } end_jobs;
  server::Options options;
  options.routes = runtime::routes();
  options.pak = runtime::page_archive();
  options.pages = runtime::page_paths();
  return server::command(args, std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  const rovuqx::worker_gate::CommandTable commands = {
      {"server", serve},
      {"first_launch", first_launch},
      {"engine", rovuqx::engine::command},
      {"convert", rovuqx::runtime::convert_command},
      {"rendition_probe", rovuqx::rendition_probe::command},
      {"excerpt_rendition", rovuqx::excerpt_rendition::command},
      {"markdown_rendition", rovuqx::markdown_rendition::command},
      {"dialogue_worker", rovuqx::dialogue_worker::command},
      {"dialogue_service", rovuqx::dialogue_worker::service_command},
  };
  // The arguments as UTF-8 (on Windows from the wide command line), so that a job file or paper
  // under a name outside the ANSI code page reaches the command as it was given.
  std::vector<std::string> args = rovuqx::process::arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return rovuqx::worker_gate::main(static_cast<int>(args.size()), pointers.data(), commands);
}
