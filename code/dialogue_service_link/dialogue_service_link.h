// The client of the long-lived chat process that runs local chat turns.
//
// submit(path) starts the chat process on demand (worker command "dialogue_service", standard
// error appended to the log) and hands it one chat request file over its JSON-lines pipe; the
// returned Job follows the turn through `status.json` in the request's folder and cancels it by
// writing `cancel.request` there, never through the pipe. clear_gpu_memory() frees the GPU
// memory that idle local models hold in any window, unless a local job runs; shutdown() ends the
// chat process.
//
// The pipe: the process's first line is {"ready": true}; each request is one line ({"job": path}
// or {"release_gpu":true}) and gets one reply line within the reply time-out. A reply that does
// not come in time would be taken by the next request, so the process is stopped then, and the
// next submit starts a fresh one. A job whose process ended before its turn did is marked
// "interrupted" in its status.json ("streaming" false, as in every record that ends a turn).
//
// One ServiceLink serialises every exchange on its pipe under a re-entrant mutex; Job operations
// take no link lock and may run on any thread. link() is the worker runtime's own instance, which
// the module functions use. Errors: RuntimeError with the Chinese sentences below, OSError from
// starting the process or writing to it, ValueError for a reply that is not JSON (or a line past
// process::kMaxLineBytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "code/warm_models/warm_models.h"
#include "platform/settings/settings.h"

namespace rovuqx::dialogue_service_link {

namespace fs = std::filesystem;

// This module's data root.
extern settings::RootBinding ROOT;

// The job states that end a chat job.
const std::vector<std::string>& TERMINAL();

namespace detail {
class ChatProcess;
}  // namespace detail

// A chat job sent to the chat process. Copies share the process.
class Job {
 public:
  Job(std::shared_ptr<detail::ChatProcess> process, fs::path folder, Json identifier);

  // The chat process's id; the same for every job of one process.
  int pid() const;
  // Nothing while the job runs; once it has ended, 0, or the exit code of its chat process when
  // that process has exited (1 for a clean exit that left the turn unfinished, which is then
  // recorded as "interrupted").
  std::optional<std::int64_t> poll() const;
  // Asks the turn to stop: writes `cancel.request` ("stop\n") into the job folder, whatever the
  // job's state.
  void cancel() const;

  const fs::path& folder() const { return folder_; }
  // The chat process's `accepted` reply, as received.
  const Json& identifier() const { return identifier_; }

 private:
  std::shared_ptr<detail::ChatProcess> process_;
  fs::path folder_;
  Json identifier_;
};

struct LinkOptions {
  // The chat process's argument list; empty: worker_command("dialogue_service") with "-u".
  std::vector<std::string> command{};
  std::chrono::milliseconds reply_timeout{20000};  // for every reply, the ready line included
  std::chrono::milliseconds exit_timeout{5000};    // after the end of input, and again after terminating
  // Timing of the GPU handoff in clear_gpu_memory (its owner and check are not used).
  warm_models::HandoffOptions handoff{};
};

class ServiceLink {
 public:
  explicit ServiceLink(LinkOptions options = {});
  // shutdown().
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // Sends the chat request file `path` (made absolute, links resolved) to the chat process,
  // starting it when none runs. RuntimeError with the process's `error` text, or
  // "问答任务未被接受", when it refuses the job.
  Job submit(const fs::path& path);

  // {"state", "message"}: "busy" while the latest chat job runs or another holder has the
  // local-inference lock `inference_lock`; else releases parked models across windows, retires
  // this window's chat process when it holds an idle CUDA context, and says "released" or
  // "empty". The lock is tried once, as warm_models::try_inference_lock makes it ready.
  Json clear_gpu_memory(const fs::path& inference_lock);

  // Ends the chat process: closes its input, waits, terminates it when it does not exit.
  // Does nothing without a process.
  void shutdown();

  // The recorded chat process's id, or nothing.
  std::optional<int> pid() const;

 private:
  std::shared_ptr<detail::ChatProcess> start();
  Json exchange(detail::ChatProcess& process, const std::string& line);
  void stop(detail::ChatProcess& process, bool hard) const;

  LinkOptions options_;
  mutable std::recursive_mutex lock_;
  std::shared_ptr<detail::ChatProcess> process_;
};

// The worker runtime's link, created at first use and never destroyed (the chat process sees
// the end of its input when this process ends).
ServiceLink& link();

Job submit(const fs::path& path);
Json clear_gpu_memory(const fs::path& inference_lock);
void shutdown();

namespace detail {
// The chat process's default argument list.
std::vector<std::string> default_command();
// The log file: $ROVUQX_DIALOGUE_SERVICE_LOG, else work/dialogue-service.log under ROOT.
fs::path log_path();
}  // namespace detail

}  // namespace rovuqx::dialogue_service_link
