// The Markdown-file translation worker: the English side, the lock, one configuration, the
// translation with the shared cache, review.json, the reports and their publication.
#include <iostream>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/interrupts.h"
#include "base/process.h"
#include "base/py.h"
#include "code/markdown_rendition/markdown_rendition.h"
#include "code/paper_translation/paper_translation.h"
#include "code/translation_jobs_worker/translation_jobs_worker.h"
#include "code/warm_models/warm_models.h"
#include "platform/outside/files/files.h"
#include "platform/outside/literature/literature.h"
#include "platform/outside/result_tree/result_tree.h"

namespace rovuqx::markdown_rendition {

settings::RootBinding ROOT;

namespace {

using namespace std::chrono_literals;

constexpr auto kLockPoll = 1s;
constexpr const char* kWaiting = "等待本地推理任务空闲";
constexpr const char* kReady = "可读 Markdown 译稿已生成";
constexpr const char* kKeptSource = "，未翻译段落已保留完整原文";
constexpr const char* kNotice = "可读译稿保留已译段落与待译原文，请查看标记后重试。";
constexpr const char* kStopped = "Markdown 翻译已停止";

// Decides two things in the reports below: a final state skips the stop check and triggers
// publication.
bool final_state(const Json& state) {
  return state == "completed" || state == "completed_with_issues" || state == "failed";
}

const translation_jobs::WorkerKind& kind() {
  // Static, so the reference handed to the worker stays valid for the whole process.
  static const translation_jobs::WorkerKind kind{.label = "Markdown 翻译任务文件",
                                                 .required = {"id", "output"},
                                                 .lock_poll = kLockPoll,
                                                 .waiting_message = kWaiting};
  return kind;
}

}  // namespace

void run(const fs::path& jobfile, const RunOptions& options) {
  translation_jobs::Worker worker(jobfile, kind(), options.clock);
  Json& job = worker.job();
  const fs::path& out = worker.folder();
  const Json& overrides = worker.config();
  const bool published = !result_tree::public_output(job).empty();

  // The one status object of the job: reports merge into it and each write saves it whole. A
  // public job shows its public location as output instead of the local folder.
  Json status = {{"id", job["id"]},
                 {"worker_pid", process::current_pid()},
                 {"state", "running"},
                 {"message", "准备翻译"},
                 {"output", json::has(job, "public_output") ? job["public_output"] : Json(files::utf8(out))},
                 {"completed", 0},
                 {"total", 0}};
  const auto write = [&] { settings::atomic_json(out / "status.json", status); };
  // The report is written first and published after, so the public copy holds it.
  const progress::Status update = [&](const std::string& phase, const std::string& message, const Json& given) {
    // A copy, because a key may be erased below; a report that is not an object counts as empty.
    Json extra = given.is_object() ? given : Json::object();
    // A stop surfaces at the next progress report. Final reports skip the check, so a stop
    // arriving that late cannot keep the finished result out of status.json.
    if (!final_state(json::get(extra, "state"))) interrupts::check();
    bool publish = false;
    if (published) {
      // For a published job draft_written is only a signal and is removed before the merge;
      // otherwise it is merged like the other keys.
      publish = py::truthy(json::get(extra, "draft_written"));
      extra.erase("draft_written");
      // english_ready publishes only in phase "translate"; the closing reports also carry it, but
      // publish through their final state.
      publish = publish || (phase == "translate" && py::truthy(json::get(extra, "english_ready"))) ||
                final_state(json::get(extra, "state"));
    }
    status["message"] = message;
    status["phase"] = phase;
    // Keys a report leaves out keep their last value: after completed = 3, a report with only a
    // message still shows 3.
    for (const auto& [key, value] : extra.items()) status[key] = value;
    write();
    if (publish) result_tree::publish_job(job);
  };
  // A state the worker sets itself, outside the reports: written, then published.
  const auto end_directly = [&](const std::string& message) {
    // Bypasses update, so no stop check can throw again here; phase and counters stay as last
    // reported.
    status["state"] = "failed";
    status["message"] = message;
    write();
    if (published) result_tree::publish_job(job);
  };

  // The steps capture locals of run by reference, so they may only be called while run is active.
  translation_jobs::Worker::Steps steps;
  steps.status = update;
  steps.lock_files = {warm_models::inference_lock_path(ROOT())};
  steps.handoff_check = [] { interrupts::check(); };
  // The English side is complete before the job may wait for the lock.
  steps.before_lock = [&] {
    if (!json::get(job, "source").is_string() || job["source"].get_ref<const std::string&>().empty()) {
      throw ValueError("Markdown 翻译任务缺少文稿路径（source）");
    }
    const fs::path source = files::path_from_utf8(job["source"].get<std::string>());
    const std::string text = files::read_text(out / "input.md", json::Bom::Forbidden);
    files::save_as_markdown(out / "paper.en.md", text, source);
    const Json paired = json::get(literature::resolve(source, files::path_from_utf8(json::text_or_empty(job, "pdf"))), "pdf");
    // A document without a companion PDF is a normal case, and the job goes on without one.
    if (py::truthy(paired)) {
      const fs::path pdf = files::path_from_utf8(json::text_or_empty(paired, "path"));
      files::copy_whole(pdf, out / pdf.filename());
      job["companion_pdf"] = files::utf8(pdf.filename());  // published with the job's files
    }
  };
  steps.work = [&] {
    // Checked here and not among the required keys, so a missing config ends the job as failed in
    // status.json instead of making run raise.
    if (!json::has(job, "config")) throw ValueError("Markdown 翻译任务文件缺少 config");
    // One configuration for the whole run: the live settings read once, the job's keys over them.
    Json cfg = settings::config();
    // Overrides replace whole top-level keys: live {"a": {"x": 1, "y": 2}} with job {"a": {"x":
    // 5}} gives {"a": {"x": 5}}, without y.
    for (const auto& [key, value] : overrides.items()) cfg[key] = value;
    engine::Models& model = worker.make_models(cfg, update, options.models);

    const fs::path english = out / "paper.en.md";
    const fs::path chinese = out / "paper.zh.md";
    // Taken before the translation starts, so the error path can tell a new paper.zh.md from an
    // old one.
    const std::optional<files::Stamp> before = files::stamp(chinese);
    Json report;
    try {
      // No cache root: the shared cache.
      report = options.translate ? options.translate(english, out, model, cfg, update)
                                 : worker.translate_document(english, out, cfg, update);
    } catch (const std::exception& error) {
      // Any other exception gives a null pointer here and becomes a single issue on page 0 with
      // the exception's text as detail.
      const auto* incomplete = dynamic_cast<const paper_translation::IncompleteTranslation*>(&error);
      const Json issues = incomplete != nullptr ? incomplete->issues()
                                                : Json::array({{{"page", 0},
                                                                {"type", "translation-incomplete"},
                                                                {"detail", std::string(error.what())}}});
      // Must precede the final report, which publishes the job, so that the published results can
      // include the review.
      settings::atomic_json(out / "review.json", {{"issues", issues}, {"notice", kNotice}});
      // Only a readable translation this run wrote counts, not one an earlier run left.
      const std::optional<files::Stamp> after = files::stamp(chinese);
      // No file before and a regular one now counts as written; an unchanged stamp or a missing
      // file does not, and the job ends failed.
      const bool written = after && after->regular && before != after;
      update("finished", error.what(),
             {{"state", written ? "completed_with_issues" : "failed"},
              {"translation_incomplete", true},
              {"english_ready", true}});
      return;
    }
    // Outside the try block, so this error goes to steps.failed and not through the
    // incomplete-translation path.
    if (!json::has(report, "issues")) throw ValueError("翻译报告缺少 issues");
    settings::atomic_json(out / "review.json", {{"issues", report["issues"]}});
    // A failed_count of 0 or none at all means completed; 3 means completed_with_issues and adds
    // the note about untranslated paragraphs to the message.
    const bool failed = py::truthy(json::get(report, "failed_count"));
    update("finished", failed ? std::string(kReady) + kKeptSource : std::string(kReady),
           {{"state", failed ? "completed_with_issues" : "completed"},
            {"failed_count", json::get(report, "failed_count", 0)},
            {"failed_units", json::get(report, "failed_units", Json::array())},
            {"content_coverage", json::get(report, "content_coverage", 1)},
            {"translation_coverage", json::get(report, "coverage", 1)},
            {"translation_incomplete", failed},
            {"english_ready", true}});
  };
  // Rethrowing recovers the exception's type. Interrupted is caught first so that a stop gets its
  // own message and no error output.
  steps.failed = [&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const interrupts::Interrupted&) {
      end_directly(kStopped);
    } catch (const std::exception& error) {
      end_directly(error.what());
      std::cerr << describe(error) << std::endl;
    }
  };
  worker.run(steps);
}

int command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "用法：rovuqx-worker markdown_rendition <任务文件>\n";
    return 2;
  }
  // Installed before the job starts; under the default action SIGTERM would kill the process with
  // no clean-up and no final status.
  interrupts::install();
  run(files::path_from_utf8(args[0]));
  return 0;
}

}  // namespace rovuqx::markdown_rendition
