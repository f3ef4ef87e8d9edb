// The passage job's worker side: the network guard, the lock, the GPU handoff, the translation
// into the job's own cache and the final record.
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/py.h"
#include "base/text.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "code/paper_translation/paper_translation.h"
#include "code/translation_jobs/translation_jobs.h"
#include "code/translation_jobs_worker/translation_jobs_worker.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::excerpt_rendition {

namespace {

using namespace std::chrono_literals;

// Three refused attempts cost 750 ms of sleep. A cancel is noticed between attempts, so this step
// also sets how long a waiting job takes to react to one.
constexpr auto kLockPoll = 250ms;
constexpr const char* kQueued = "准备翻译选区";
constexpr const char* kWaiting = "等待本地推理任务空闲，原有任务继续运行";
constexpr const char* kTranslating = "开始翻译选区，完整性检查后显示结果";
constexpr const char* kCompleted = "选区翻译完成，全部译段通过完整性检查";
constexpr const char* kCancelled = "选区翻译已取消";
// Ends in a colon because the failure's detail is appended directly; an empty detail leaves the
// bare prefix as the message.
constexpr const char* kFailed = "选区翻译未完成，未返回混合译文：";

// The review issues an error carries: those of an incomplete translation, or a list under
// "issues" in its details; empty when it has none.
Json issues_of(const std::exception& error) {
  // Tested before the general Error because its issues come from its own accessor, not from the
  // error's details.
  if (const auto* incomplete = dynamic_cast<const paper_translation::IncompleteTranslation*>(&error)) {
    return incomplete->issues().is_array() ? incomplete->issues() : Json::array();
  }
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    const Json& issues = json::get(ours->details(), "issues");
    if (issues.is_array()) return issues;
  }
  return Json::array();
}

// Compares exactly, with no tolerance: 1 and 1.0 pass, while 0.5, a missing value or a non-number
// fails.
bool full_coverage(const Json& report) {
  const Json& coverage = json::get(report, "coverage");
  return coverage.is_number() && !coverage.is_boolean() && coverage.get<double>() == 1.0;
}

// run indexes "id" and "config" in the job without a check of its own, so both have to stay in the
// required list.
const translation_jobs::WorkerKind& kind() {
  static const translation_jobs::WorkerKind kind{.label = "选区翻译任务文件",
                                                 .required = {"id", "output", "config"},
                                                 .lock_poll = kLockPoll,
                                                 .waiting_message = kWaiting};
  return kind;
}

}  // namespace

void run(const fs::path& jobfile, const RunOptions& options) {
  translation_jobs::Worker worker(jobfile, kind(), options.clock);
  const fs::path& folder = worker.folder();
  const Json cfg = worker.job()["config"];

  // The whole record lives here and each write replaces status.json with it, so a key once merged
  // stays until the final record. The lambdas below hold it by reference and are used only while
  // worker.run runs.
  Json state = {{"id", worker.job()["id"]}, {"worker_pid", process::current_pid()}, {"state", "running"},
                {"phase", "queued"}, {"message", kQueued}, {"completed", 0}, {"total", 0}};
  const auto write = [&] { settings::atomic_json(folder / "status.json", state); };
  const auto check_cancel = [&] {
    if (translation_jobs::cancel_requested(folder)) throw SelectionCancelled();
  };
  // The cancel check comes first, so a cancelled step leaves the record as it was and the throw
  // leads to steps.failed. Extra values are merged at the top level after phase and message, so an
  // extra key with one of those names wins.
  const progress::Status update = [&](const std::string& phase, const std::string& message, const Json& extra) {
    check_cancel();
    state["phase"] = phase;
    state["message"] = message;
    if (extra.is_object()) {
      for (const auto& [key, value] : extra.items()) state[key] = value;
    }
    write();
  };
  // Does not look for the cancel file: the "cancelled" record is written while that file exists,
  // and a check here would throw again.
  const auto finish = [&](const char* outcome, const std::string& message) {
    state["state"] = outcome;
    state["phase"] = outcome;
    state["message"] = message;
    write();
  };

  translation_jobs::Worker::Steps steps;
  steps.status = update;
  steps.lock_files = {warm_models::inference_lock_path(ROOT())};
  // A cancel is seen while another window's idle model is asked to go, not after its 90 s.
  steps.handoff_check = check_cancel;
  // Writes the worker's first record. A cancel that is already there throws at this point, before
  // the lock file is touched.
  steps.before_lock = [&] { update("queued", kQueued, Json::object()); };
  steps.work = [&] {
    update("translate", kTranslating, Json::object());
    const fs::path source = folder / "input.md";
    const std::string text = files::read_text(source, json::Bom::Forbidden);
    // Repeats the start's emptiness and length limits on the file itself, before a model is made;
    // a passage of 20001 characters ends the job as "failed" here.
    if (text.empty() || text::is_space(text) || text::length(text) > MAX_TEXT) throw ValueError("选区内容无效");
    engine::Models& model = worker.make_models(cfg, update, options.models);
    const fs::path cache = folder / "cache";
    const Json report = options.translate ? options.translate(source, folder, model, cfg, update, cache)
                                          : worker.translate_document(source, folder, cfg, update, cache);
    check_cancel();  // a cancel during the translation overrides its result
    // Both conditions count: coverage 1 with one issue fails, and so does coverage 0.5 with an
    // empty list. A report without "issues" passes on its coverage alone.
    if (!full_coverage(report) || py::truthy(json::get(report, "issues"))) {
      throw ValueError("选区未全部通过翻译检查");
    }
    finish("completed", kCompleted);
  };
  steps.failed = [&](std::exception_ptr failure) {
    try {
      // Rethrown to sort the failure by type. SelectionCancelled has to be caught first, since it
      // is also a std::exception and would otherwise be recorded as "failed".
      std::rethrow_exception(failure);
    } catch (const SelectionCancelled&) {
      finish("cancelled", kCancelled);
    } catch (const std::exception& error) {
      const Json issues = issues_of(error);
      // Only the first issue's detail reaches the message. If that issue has no detail, the text
      // stays empty and the exception's own text is not used instead.
      const std::string detail =
          issues.empty() ? std::string(error.what()) : py::str_or_empty(json::get(issues[0], "detail"));
      finish("failed", kFailed + detail);
      std::cerr << describe(error) << std::endl;
    }
  };
  worker.run(steps);
}

// Returns 0 for a job that ended "failed" or "cancelled" too, because run records those outcomes
// without throwing. A caller has to read status.json for the result.
int command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "用法：rovuqx-worker excerpt_rendition <任务文件>\n";
    return 2;
  }
  run(files::path_from_utf8(args[0]));
  return 0;
}

}  // namespace rovuqx::excerpt_rendition
