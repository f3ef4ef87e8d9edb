// The passage job's worker side: the network guard, the lock, the GPU handoff, the translation
// into the job's own cache and the final record.
#include <iostream>
#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/py.h"
#include "base/text.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/marian_runner/marian_runner.h"
#include "code/paper_translation/paper_translation.h"
#include "code/translation_jobs/translation_jobs.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::excerpt_rendition {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockPoll = 250ms;
constexpr const char* kQueued = "准备翻译选区";
constexpr const char* kWaiting = "等待本地推理任务空闲，原有任务继续运行";
constexpr const char* kTranslating = "开始翻译选区，完整性检查后显示结果";
constexpr const char* kCompleted = "选区翻译完成，全部译段通过完整性检查";
constexpr const char* kCancelled = "选区翻译已取消";
constexpr const char* kFailed = "选区翻译未完成，未返回混合译文：";

// The review issues an error carries: those of an incomplete translation, or a list under
// "issues" in its details; empty when it has none.
Json issues_of(const std::exception& error) {
  if (const auto* incomplete = dynamic_cast<const paper_translation::IncompleteTranslation*>(&error)) {
    return incomplete->issues().is_array() ? incomplete->issues() : Json::array();
  }
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    const Json& issues = json::get(ours->details(), "issues");
    if (issues.is_array()) return issues;
  }
  return Json::array();
}

bool full_coverage(const Json& report) {
  const Json& coverage = json::get(report, "coverage");
  return coverage.is_number() && !coverage.is_boolean() && coverage.get<double>() == 1.0;
}

}  // namespace

void run(const fs::path& jobfile, const RunOptions& options) {
  settings::offline();
  const Json job = files::read_json(jobfile, json::Bom::Forbidden);
  for (const char* key : {"id", "output", "config"}) {
    if (!json::has(job, key)) throw ValueError("选区翻译任务文件缺少 " + std::string(key) + "：" + jobfile.string());
  }
  if (!job["output"].is_string()) throw ValueError("选区翻译任务文件的 output 不是路径：" + jobfile.string());
  const fs::path folder = job["output"].get<std::string>();
  const Json cfg = job["config"];
  clock::Clock& clock = options.clock ? *options.clock : clock::current();

  Json state = {{"id", job["id"]}, {"worker_pid", process::current_pid()}, {"state", "running"}, {"phase", "queued"},
                {"message", kQueued},  {"completed", 0},  {"total", 0}};
  const auto write = [&] { settings::atomic_json(folder / "status.json", state); };
  const auto check_cancel = [&] {
    if (translation_jobs::cancel_requested(folder)) throw SelectionCancelled();
  };
  const progress::Status update = [&](const std::string& phase, const std::string& message, const Json& extra) {
    check_cancel();
    state["phase"] = phase;
    state["message"] = message;
    if (extra.is_object()) {
      for (const auto& [key, value] : extra.items()) state[key] = value;
    }
    write();
  };
  const auto finish = [&](const char* outcome, const std::string& message) {
    state["state"] = outcome;
    state["phase"] = outcome;
    state["message"] = message;
    write();
  };

  std::optional<locks::ByteLock> lock;
  std::unique_ptr<engine::Models> model;
  std::exception_ptr failure;  // a final write that failed: raised after the clean-up
  try {
    try {
      if (!flow_preferences::has_online(cfg)) settings::prohibit_external_network();
      update("queued", kQueued, Json::object());
      if (flow_preferences::needs_local_text(cfg)) {
        const fs::path lockfile = ROOT() / "work" / "inference.lock";
        lock = translation_jobs::wait_for_lock(
            lockfile, kLockPoll, [&] { update("waiting", kWaiting, Json::object()); }, clock);
        // A cancel is seen while another window's idle model is asked to go, not after its 90 s.
        warm_models::handoff(lockfile, {.check = check_cancel, .clock = &clock});
      }
      update("translate", kTranslating, Json::object());
      const fs::path source = folder / "input.md";
      const std::string text = files::read_text(source, json::Bom::Forbidden);
      if (text.empty() || text::is_space(text) || text::length(text) > MAX_TEXT) throw ValueError("选区内容无效");
      engine::ModelsOptions models_options = options.models;
      if (!models_options.clock) models_options.clock = &clock;
      if (!models_options.marian) models_options.marian = marian_runner::marian_translation();
      model = std::make_unique<engine::Models>(cfg, update, models_options);
      const fs::path cache = folder / "cache";
      Json report;
      if (options.translate) {
        report = options.translate(source, folder, *model, cfg, update, cache);
      } else {
        const auto view = paper_translation::model_of(*model);
        paper_translation::RunOptions run_options;
        run_options.cache_root = cache;
        run_options.clock = &clock;
        report = paper_translation::translate_document(source, folder, *view, cfg, update, run_options);
      }
      check_cancel();  // a cancel during the translation overrides its result
      if (!full_coverage(report) || py::truthy(json::get(report, "issues"))) {
        throw ValueError("选区未全部通过翻译检查");
      }
      finish("completed", kCompleted);
    } catch (const SelectionCancelled&) {
      finish("cancelled", kCancelled);
    } catch (const std::exception& error) {
      const Json issues = issues_of(error);
      const std::string detail = issues.empty() ? std::string(error.what()) : py::str_or_empty(json::get(issues[0], "detail"));
      finish("failed", kFailed + detail);
      std::cerr << describe(error) << std::endl;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  translation_jobs::clean_up([&] { if (model) model->close(); }, [&] { lock.reset(); }, cfg, failure);
}

int command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "用法：rovuqx-worker excerpt_rendition <任务文件>\n";
    return 2;
  }
  run(args[0]);
  return 0;
}

}  // namespace rovuqx::excerpt_rendition
