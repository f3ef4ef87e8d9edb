// The chat process's core: the requests of its pipe, and the one thread that runs its local chat
// turns over one model cache and one idle-model keeper. Internal to dialogue_worker and its tests;
// service_command() (dialogue_worker.h) puts it on standard input and output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "code/dialogue_worker/dialogue_worker.h"

namespace rovuqx::dialogue_worker::detail {

struct ServiceOptions {
  RunOptions run{};                     // handed to every turn
  warm_models::KeeperOptions keeper{};  // of the process's idle-model keeper
  // Open the tensor runtime at once on a thread of its own: a local turn then pays only for its
  // model. A runtime that cannot be opened is reported by the turn that needs it.
  bool open_runtime = false;
};

// Jobs are accepted while another runs and wait their turn in order: the turns share one model
// cache, so they run one at a time on the service's own thread, while the pipe goes on answering
// (a release request during a turn included). Thread-safe.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  // finish().
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The reply to one request line (LF or CR LF ended or not); nothing for a blank line.
  std::optional<Json> handle(std::string_view line);
  // The input ended: the running and the waiting turns are asked to stop through their cancel
  // files, each ends with its own terminal record, then the keeper unloads the model. Idempotent.
  void finish();
  // Waits until no turn runs or waits.
  void wait_idle();

 private:
  Json accept(const Json& job);
  bool idle() const;  // with mutex_ held
  void work();
  void run_one(const fs::path& request);

  ServiceOptions options_;
  TurnCache cache_;
  warm_models::IdleChatModel keeper_;  // over cache_, declared after it
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<fs::path> waiting_;
  std::optional<fs::path> running_;
  bool ending_ = false;
  bool finished_ = false;
  bool used_gpu_ = false;  // a turn ran on a machine that places models on the GPU
  std::int64_t accepted_ = 0;
  std::thread thread_;
  std::thread opener_;  // ServiceOptions::open_runtime
};

}  // namespace rovuqx::dialogue_worker::detail
