// The trial's worker side: the lock, the GPU handoff, the translation, the check and the record.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/engine_models/engine_models.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/rendition_probe/rendition_probe.h"
#include "code/translation_jobs/translation_jobs.h"
#include "code/translation_jobs_worker/translation_jobs_worker.h"
#include "code/warm_models/warm_models.h"
#include "platform/outside/glossary/glossary.h"
#include "platform/settings/settings.h"

namespace rovuqx::rendition_probe {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockPoll = 250ms;
constexpr const char* kWaitingForLock = "等待本地模型空闲，正在运行的文献任务继续处理";
constexpr const char* kWaitingForGpu = "等待闲置的本地模型释放显存";
constexpr const char* kTranslating = "使用本次选定的模型试译；内部重试仍使用同一模型";
constexpr const char* kCompleted = "试译完成，已通过公式、数字与结构检查；术语与语义仍需对照原文判断";
// Takes the place of the usual completion message when the record says that no model was called.
constexpr const char* kNoModel = "该输入由内置规则处理，未调用模型；请使用一段正文比较模型效果";
constexpr const char* kAccepted = "完整性检查通过，不等于语义准确性证明";
constexpr const char* kNotText = "试译入口未返回文本结果";
constexpr const char* kCancelled = "本次试译已取消";

// Null, other JSON types and the empty string all count as absent; the fallback chains for failed
// trials depend on this.
bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// One trial: its record, its generation records and the files it writes them to.
class Trial {
 public:
  // Takes over a record that already has content and notes the starting time from which elapsed_ms
  // is measured.
  Trial(fs::path folder, std::string stage, Json record, clock::Clock& clock)
      : folder_(std::move(folder)), stage_(std::move(stage)), record_(std::move(record)), clock_(clock),
        started_(clock.now()) {}

  Json& record() { return record_; }
  const Json& generations() const { return generations_; }

  // Rounds to the nearest millisecond, so 1.6 ms gives 2. Time comes from the injected clock.
  std::int64_t elapsed_ms() {
    return static_cast<std::int64_t>(
        std::llround(std::chrono::duration<double, std::milli>(clock_.now() - started_).count()));
  }

  void write() { settings::atomic_json(folder_ / "status.json", record_); }

  // The status callback of the trial, of its model object and of the final-review pass.
  void update(const std::string& phase, const std::string& message, const Json& extra = Json::object()) {
    // Every progress report is also a cancellation point. The throw comes before the record is
    // touched, so the file still shows the last reported state.
    if (translation_jobs::cancel_requested(folder_)) throw TrialCancelled();
    // Keeps the latest reported candidate, so a trial that fails later can still show the text it
    // had reached.
    if ((phase == "candidate" || phase == "translation-candidate") && json::get(extra, "candidate").is_string()) {
      record_["candidate"] = extra["candidate"];
    }
    record_["phase"] = phase;
    record_["message"] = message;
    record_["elapsed_ms"] = elapsed_ms();
    write();
  }

  // The recording wrapper around the model object's own generate.
  engine::Generation generate(const engine::GenerateFunction& inner, const Json& messages,
                              const engine::GenerateOptions& options) {
    // A stage named in the call wins; a missing or empty one falls back to the stage of the trial.
    const std::string stage = options.stage && !options.stage->empty() ? *options.stage : stage_;
    // Written to disk before the call, so the messages can be read even while the model is still
    // working or if the process dies.
    generations_.push_back(Json{{"messages", messages}, {"stage", stage}});
    // An index stays valid if the array grows during the call, where a reference to the entry
    // might not.
    const std::size_t index = generations_.size() - 1;
    write_generations();
    try {
      engine::Generation result = inner(messages, options);
      // The stored response has the shape the caller asked for: an object with text and finish
      // reason, or the bare text.
      const Json value = options.return_finish
                             ? Json{{"text", result.text},
                                    {"finish_reason", result.finish_reason ? Json(*result.finish_reason) : Json()}}
                             : Json(result.text);
      generations_[index]["response"] = value;
      record_["raw_generation"] = value;
      write_generations();
      return result;
    } catch (...) {
      // The entry stays without a "response", which marks the call as failed; the exception then
      // travels on unchanged.
      write_generations();
      throw;
    }
  }

 private:
  void write_generations() { settings::atomic_json(folder_ / "generations.json", generations_); }

  fs::path folder_;
  std::string stage_;
  Json record_;
  Json generations_ = Json::array();
  clock::Clock& clock_;
  clock::SteadyTime started_;
};

// Built on first use and kept until the process ends, so the reference given to the worker stays
// valid.
const translation_jobs::WorkerKind& kind() {
  static const translation_jobs::WorkerKind kind{.label = "试译任务文件",
                                                 .required = {"id", "output", "config"},
                                                 .lock_always = true,
                                                 .lock_poll = kLockPoll,
                                                 .waiting_message = kWaitingForLock};
  return kind;
}

}  // namespace

// The environment variable replaces the path completely; without it the trial uses the same lock
// as the other local model work.
fs::path detail::lock_path(const fs::path& root) {
  if (const auto value = process::environment("ROVUQX_TRIAL_INFERENCE_LOCK")) return files::path_from_utf8(*value);
  return warm_models::inference_lock_path(root);
}

// Sets up the steps as callbacks and hands them to the worker in the last line. They share the
// trial, the configuration, the translation and the attempt by reference, so these locals must
// live until worker.run returns.
void run(const fs::path& jobfile, const RunOptions& options) {
  translation_jobs::Worker worker(jobfile, kind(), options.clock);
  const Json& job = worker.job();
  const fs::path& folder = worker.folder();
  // A copy, since the work step adds keys of its own.
  Json cfg = worker.config();
  const std::string stage = json::text_or_empty(job, "stage");
  const Json context = json::get(job, "context");
  const fs::path root = files::path_from_utf8(json::text_or_empty(job, "runtime_root"));
  // The record starts from the existing status.json, so fields already in it are kept when the
  // file is rewritten.
  Trial trial(folder, stage, files::read_json(folder / "status.json", json::Bom::Forbidden), worker.clock());
  Json& record = trial.record();
  const progress::Status update = [&trial](const std::string& phase, const std::string& message, const Json& extra) {
    trial.update(phase, message, extra);
  };

  translation_jobs::Worker::Steps steps;
  steps.status = update;
  // The trial's lock file, and the conversion jobs' own when a test moved the trial's elsewhere:
  // holding both keeps a moved lock from letting two local models run at once.
  const fs::path shared = warm_models::inference_lock_path(root);
  steps.lock_files = {detail::lock_path(root)};
  // Compares resolved paths, so two spellings of one file do not list it twice.
  if (files::resolve(steps.lock_files[0]) != files::resolve(shared)) steps.lock_files.push_back(shared);
  // Reports through update, so a trial waiting for memory can still be cancelled here.
  steps.handoff_check = [&trial] { trial.update("waiting", kWaitingForGpu); };

  // Set once a text result exists and read by the failure step, which is why it lives outside
  // both.
  std::optional<std::string> translation;
  rendition_finish::Attempt attempt;  // what the final-review pass had got to when it failed
  steps.work = [&] {
    const std::string text =
        detail::text(Json(files::read_text(folder / "input.md", json::Bom::Forbidden)), "试译原文", MAX_TEXT, true);
    // Both keys must be in place before a model object is made from this configuration.
    cfg["document_context"] = context;
    cfg["trial_work_dir"] = files::utf8(folder);
    trial.update("translate", kTranslating);
    engine::ROOT.set(folder);

    Json result;
    if (stage == rendition_finish::STAGE) {
      // A supplied final_unit stands in for the real call with the same arguments. The null model
      // makes the real one create and close its own, and the attempt keeps partial results if it
      // throws.
      result = options.final_unit ? options.final_unit(text, cfg, update, context, nullptr, &attempt)
                                  : rendition_finish::translate_final_unit(text, cfg, update, context, nullptr,
                                                                           &attempt);
      // An object is unpacked into the record and reduced to its translation. A plain string
      // passes on as the translation itself; anything else is refused further down.
      if (result.is_object()) {
        const Json& raw = json::get(result, "raw_generation");
        record["raw_generation"] = non_empty_text(raw) ? raw : Json("");
        record["model_called"] = json::get(result, "model_called", true);
        result = json::get(result, "translation");
      }
    } else {
      engine::Models& models = worker.make_models(cfg, update, options.models);
      if (options.prepare_models) options.prepare_models(models);
      // Taken after prepare_models, so a generate replaced there is the one being recorded, and
      // before the replacement below, since the wrapper would otherwise call itself.
      engine::GenerateFunction inner = models.generate_function();
      models.replace_generate([&trial, inner](const Json& messages, const engine::GenerateOptions& generate_options) {
        return trial.generate(inner, messages, generate_options);
      });
      {
        auto scope = models.using_stage(stage);
        result = models.translate(text, stage == "translation_repair" ? 1 : 0);
      }
      // A loaded model counts as called even when no generation was recorded.
      record["model_called"] = !trial.generations().empty() || !std::holds_alternative<std::monostate>(models.model());
    }
    if (!result.is_string()) throw ValueError(kNotText);
    translation = result.get<std::string>();
    // Recorded before validation, so a refused text can still be shown.
    record["candidate"] = *translation;
    // Throws on refusal; the completed state below is therefore set only for a text that passed.
    paper_translation::validate_translation(text, *translation,
                                            glossary::with_defaults(json::get(cfg, "glossary", Json::array())));
    record["state"] = "completed";
    record["phase"] = "completed";
    record["message"] = record["model_called"] == false ? kNoModel : kCompleted;
    record["accepted"] = true;
    record["translation"] = *translation;
    record["validation"] = {{"accepted", true}, {"message", kAccepted}};
  };
  // Turns the exception into the final state of the record. Cancellation has its own handler ahead
  // of the general one, so it is not reported as rejected or failed.
  steps.failed = [&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const TrialCancelled&) {
      record["state"] = "cancelled";
      record["phase"] = "cancelled";
      record["message"] = kCancelled;
    } catch (const std::exception& error) {
      const auto* ours = dynamic_cast<const Error*>(&error);
      const Json details = ours != nullptr && ours->details().is_object() ? ours->details() : Json::object();
      // The first non-empty text wins: from the error's details, then the final-stage attempt,
      // then the returned translation, then the last one reported. The raw reply below follows a
      // similar chain.
      Json candidate = json::get(details, "candidate");
      if (!non_empty_text(candidate) && attempt.candidate) candidate = *attempt.candidate;
      if (!non_empty_text(candidate) && translation) candidate = *translation;
      if (!non_empty_text(candidate)) candidate = json::get(record, "candidate");
      if (non_empty_text(candidate)) record["candidate"] = candidate;
      Json raw = json::get(details, "raw_generation");
      if (!non_empty_text(raw) && attempt.raw_generation) raw = *attempt.raw_generation;
      if (!non_empty_text(raw)) raw = json::get(record, "raw_generation");
      if (non_empty_text(raw)) record["raw_generation"] = raw;
      // Text that was produced but refused makes the trial "rejected"; without any text it is
      // "failed". A translation refused by validation is rejected, while a model that throws
      // before giving any text leaves the trial failed.
      const std::string outcome =
          non_empty_text(json::get(record, "candidate")) || non_empty_text(json::get(record, "raw_generation"))
              ? "rejected"
              : "failed";
      record["state"] = outcome;
      record["phase"] = outcome;
      record["message"] = error.what();
      record["accepted"] = false;
      record["validation"] = {{"accepted", false}, {"message", error.what()}};
      std::cerr << describe(error) << std::endl;
    }
  };
  // Only fills in the closing numbers; the file itself is written after clean-up.
  steps.closing = [&] {
    record["elapsed_ms"] = trial.elapsed_ms();
    record["generation_count"] = trial.generations().size();
  };
  // A failed clean-up keeps the final record from being written, so that the starter reports the
  // worker as stopped.
  steps.after_clean_up = [&] { trial.write(); };
  worker.run(steps);
}

// Returns 2 for a wrong number of arguments. Otherwise it returns 0 whenever run returns, whatever
// state the record holds, so the outcome has to be read from status.json.
int command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "用法：rovuqx-worker rendition_probe <任务文件>\n";
    return 2;
  }
  run(files::path_from_utf8(args[0]));
  return 0;
}

}  // namespace rovuqx::rendition_probe
