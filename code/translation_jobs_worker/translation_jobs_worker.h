// translation_jobs_worker, the worker side of the translation jobs (above translation_jobs): the
// one skeleton of the trial, passage and Markdown-file workers.
//
// A worker makes a Worker from its job file (settings::offline(), the job file read as plain
// UTF-8 JSON and checked for the kind's keys), builds its own status record and callback over
// folder() and job(), and hands its steps to run(), which does, in this order:
// - the network rule: the network is forbidden unless a stage of config() is routed online;
// - Steps::before_lock (what the kind does before it may wait);
// - the local-inference lock, when a text stage of config() runs locally or the kind always takes
//   it: every file of Steps::lock_files is waited for in turn (warm_models::wait_for_inference_lock,
//   the kind's poll and "waiting" message reported through Steps::status), then the GPU is handed
//   over beside the last one (warm_models::handoff with Steps::handoff_check);
// - Steps::work, which makes the job's Models through make_models() and may translate through
//   translate_document();
// - Steps::failed for any error of the steps above (the kind's cancel among them): it ends the job
//   in the kind's record;
// - Steps::closing, then the clean-up, each step whatever the one before did: the Models are
//   closed, the locks given up, the credential snapshots of config() released (their OSError and
//   ValueError are reported on standard error only); then Steps::after_clean_up.
// The worker's own files and messages are the kind's; the skeleton writes none of them.
//
// Threads: one Worker per process, used on one thread. Errors: the constructor raises for a job
// file that cannot be read (its own errors) or lacks a key (ValueError "<label>缺少 <key>：<file>",
// or "<label>的 output 不是路径：<file>"); run() raises what Steps::failed raised (a failed final
// write) or, when it raised nothing, the first failure of the clean-up, once the clean-up is done.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"

namespace rovuqx::translation_jobs {

namespace fs = std::filesystem;

// What one kind of translation worker fixes of the skeleton.
struct WorkerKind {
  std::string label;                  // the job file in its errors: "选区翻译任务文件"
  std::vector<std::string> required;  // keys the job file must have; "output" must be a text
  bool lock_always = false;           // take the lock also when no text stage runs locally
  clock::Duration lock_poll{};        // between attempts at the lock
  std::string waiting_message;        // the phase "waiting" while another process holds the lock
};

class Worker {
 public:
  struct Steps {
    progress::Status status;               // the kind's status callback: the lock wait reports through it
    std::vector<fs::path> lock_files;      // waited for in this order; the handoff goes beside the last
    std::function<void()> handoff_check;   // before every probe of the GPU handoff; raises to end it
    std::function<void()> before_lock;     // none: nothing
    std::function<void()> work;
    std::function<void(std::exception_ptr error)> failed;  // ends the job in its record; may raise
    std::function<void()> closing;         // none: nothing
    std::function<void()> after_clean_up;  // none: nothing
  };

  // `clock`: the lock poll's, the handoff's and the Models' clock; none: clock::current().
  Worker(const fs::path& jobfile, const WorkerKind& kind, clock::Clock* clock = nullptr);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Json& job() { return job_; }
  const fs::path& folder() const { return folder_; }
  // The job's "config", or an empty object when it has none.
  const Json& config() const { return config_; }
  clock::Clock& clock() const { return clock_; }

  void run(const Steps& steps);

  // The job's model object (marian_runner::job_models), on the worker's clock unless `options`
  // name one; owned by the worker, which closes it in the clean-up.
  engine::Models& make_models(const Json& cfg, progress::Status status, engine::ModelsOptions options = {});
  // The paper translation of `source` into `out` through the job's model object, on the worker's
  // clock; `cache_root` empty: the shared cache.
  Json translate_document(const fs::path& source, const fs::path& out, const Json& cfg, const progress::Status& status,
                          const fs::path& cache_root = {});

 private:
  void take_locks(const Steps& steps);

  WorkerKind kind_;
  clock::Clock& clock_;
  Json job_;
  fs::path folder_;
  Json config_;
  std::vector<locks::ByteLock> locks_;
  std::unique_ptr<engine::Models> models_;
};

}  // namespace rovuqx::translation_jobs
