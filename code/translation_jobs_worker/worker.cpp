// The translation workers' skeleton: job file, network rule, lock and handoff, Models, clean-up.
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/marian_runner/marian_runner.h"
#include "code/paper_translation/paper_translation.h"
#include "code/remote_models/remote_models.h"
#include "code/translation_jobs_worker/translation_jobs_worker.h"
#include "code/warm_models/warm_models.h"
#include "platform/settings/settings.h"

namespace rovuqx::translation_jobs {

// A clock passed in is kept by reference, so it must outlive the Worker.
Worker::Worker(const fs::path& jobfile, const WorkerKind& kind, clock::Clock* clock)
    : kind_(kind), clock_(clock ? *clock : clock::current()) {
  settings::offline();
  job_ = files::read_json(jobfile, json::Bom::Forbidden);
  for (const std::string& key : kind_.required) {
    if (!json::has(job_, key)) throw ValueError(kind_.label + "缺少 " + key + "：" + files::utf8(jobfile));
  }
  const Json& output = json::get(job_, "output");
  // Tested for every kind, even one that does not list "output" as required, because folder()
  // depends on it.
  if (!output.is_string()) throw ValueError(kind_.label + "的 output 不是路径：" + files::utf8(jobfile));
  folder_ = files::path_from_utf8(output.get<std::string>());
  const Json& config = json::get(job_, "config");
  config_ = config.is_object() ? config : Json::object();
}

Worker::~Worker() = default;

void Worker::take_locks(const Steps& steps) {
  const warm_models::LockWait wait{
      .poll = kind_.lock_poll, .status = steps.status, .message = kind_.waiting_message, .clock = &clock_};
  // Each lock goes into locks_ as soon as it is gained. If a later wait raises, the earlier ones
  // are still held there and the clean-up in run() gives them up.
  for (const fs::path& file : steps.lock_files) locks_.push_back(warm_models::wait_for_inference_lock(file, wait));
  // back() on an empty list is undefined, so without lock files there is no handoff either.
  if (!steps.lock_files.empty()) {
    warm_models::handoff(steps.lock_files.back(), {.check = steps.handoff_check, .clock = &clock_});
  }
}

void Worker::run(const Steps& steps) {
  std::exception_ptr failure;
  try {
    // The inner block hands any error of the steps to failed; the outer one catches only what
    // failed itself raises. When failed returns normally, failure stays empty and the job counts
    // as properly ended.
    try {
      if (!flow_preferences::has_online(config_)) settings::prohibit_external_network();
      if (steps.before_lock) steps.before_lock();
      if (kind_.lock_always || flow_preferences::needs_local_text(config_)) take_locks(steps);
      steps.work();
    } catch (...) {
      steps.failed(std::current_exception());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (steps.closing) steps.closing();

  // The model goes before the lock, so that its memory is free before another holder starts;
  // the snapshots go in any case.
  for (const auto& step : {std::function<void()>([this] { if (models_) models_->close(); }),
                           std::function<void()>([this] { locks_.clear(); })}) {
    // Each step has its own handler, so an error while closing the model does not keep the locks
    // held. The first failure is kept and later ones are dropped.
    try {
      step();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  try {
    remote_models::release_config_snapshots(config_);
  } catch (const OSError& error) {
    std::cerr << error.what() << std::endl;
  } catch (const ValueError& error) {
    std::cerr << error.what() << std::endl;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Rethrown before after_clean_up, which therefore runs only when no failure is left, including
  // after an error that failed dealt with.
  if (failure) std::rethrow_exception(failure);
  if (steps.after_clean_up) steps.after_clean_up();
}

engine::Models& Worker::make_models(const Json& cfg, progress::Status status, engine::ModelsOptions options) {
  if (!options.clock) options.clock = &clock_;
  // A second call replaces the model object, so a reference returned by an earlier call is then no
  // longer valid.
  models_ = marian_runner::job_models(cfg, std::move(status), options);
  return *models_;
}

Json Worker::translate_document(const fs::path& source, const fs::path& out, const Json& cfg,
                                const progress::Status& status, const fs::path& cache_root) {
  // make_models() must have been called first, since this method does not create the model object
  // itself.
  if (!models_) throw RuntimeError("翻译任务尚未创建模型对象");
  const auto view = paper_translation::model_of(*models_);
  paper_translation::RunOptions run_options;
  run_options.cache_root = cache_root;
  run_options.clock = &clock_;
  return paper_translation::translate_document(source, out, *view, cfg, status, run_options);
}

}  // namespace rovuqx::translation_jobs
