// The trial's starter side: request checks, freezing, the job folder and its public view.
#include <algorithm>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/remote_models/remote_models.h"
#include "code/rendition_probe/rendition_probe.h"
#include "code/translation_jobs/translation_jobs.h"

namespace rovuqx::rendition_probe {

namespace {

// Turns a trial request into a running worker process and answers later questions about it by
// identifier. start checks the request, freezes a configuration, cuts it down to one route and
// hands a job with two record builders to a shared table, which also serves status, cancel and
// running. The functions in detail keep no state: one checks strings, one describes the model from
// the configuration, and two lay out the records that go to disk. The steps in start are ordered
// so that a request refused by its own checks has frozen nothing.
translation_jobs::Kind trial_kind() {
  translation_jobs::Kind kind;
  kind.prefix = "trial-";
  kind.worker = "rendition_probe";
  kind.live_limit = LIVE_LIMIT;
  kind.terminal.assign(TERMINAL.begin(), TERMINAL.end());
  kind.public_keys.assign(PUBLIC_KEYS.begin(), PUBLIC_KEYS.end());
  kind.folder_env = "ROVUQX_RENDITION_PROBE_DIR";
  kind.default_folder = "work/translation-tests";
  kind.limit_message = "已有多个试译，请等待或取消后再开始";
  kind.unknown_message = "试译不存在或所属窗口已关闭";
  kind.start_failed = "无法启动试译：";
  kind.interrupted_message = "试译工作进程已停止，可重新试译";
  kind.cancelled_message = "本次试译已取消，原有任务不受影响";
  return kind;
}

// Built on first use and shared by start, status, cancel and running; a second table would come
// with a live limit of its own.
translation_jobs::Table& jobs() {
  static translation_jobs::Table table(trial_kind());
  return table;
}

// Takes both separators whatever the platform and drops trailing ones first, so
// "/models/Qwen3-0.6B/" gives "Qwen3-0.6B" and not an empty name. The loop stops at one character,
// so "/" alone ends as an empty string.
std::string last_component(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

namespace detail {

std::string text(const Json& value, std::string_view label, std::size_t limit, bool required) {
  if (!value.is_string()) throw ValueError(std::string(label) + "格式无效", 400);
  const std::string& body = value.get_ref<const std::string&>();
  // Blank text is refused before its length is looked at, so 7000 spaces are reported as blank and
  // not as too long.
  if (required && (body.empty() || text::is_space(body))) throw ValueError("请输入一段试译原文", 400);
  if (text::length(body) > limit) {
    throw ValueError(std::string(label) + "请控制在 " + std::to_string(limit) + " 个字符以内", 400);
  }
  if (body.find('\0') != std::string::npos) throw ValueError(std::string(label) + "含无效字符", 400);
  return body;
}

Json model_description(const Json& cfg) {
  const std::string provider = json::has(cfg, "provider") ? py::str(cfg["provider"]) : "local";
  const bool online = provider == "online";
  const Json& text_model = json::get(cfg, "text_model");
  std::string name = json::text_or_empty(cfg, "trial_model_name");
  // Without a name set by start, an online model shows its id and a local one the last folder of
  // its path; a text_model that is not a string leaves the name empty.
  if (name.empty()) {
    name = online ? json::text_or_empty(cfg, "online_model")
                  : (text_model.is_string() ? last_component(text_model.get<std::string>()) : std::string());
  }
  return Json{{"provider", provider},
              {"model", online ? json::get(cfg, "online_model") : text_model},
              {"profile_id", online ? json::get(cfg, "profile_id") : Json(nullptr)},
              {"math_input", json::get(cfg, "math_input")},
              {"text_backend", json::get(cfg, "text_backend")},
              {"name", name}};
}

Json job_record(const std::string& id, const std::string& stage, const fs::path& folder, const fs::path& root,
                const Json& cfg, const Json& context, const Json& model) {
  return Json{{"id", id},          {"stage", stage},     {"output", files::utf8(folder)}, {"runtime_root", files::utf8(root)},
              {"config", cfg},     {"context", context}, {"model", model}};
}

// The trial counts as running from this record on, with the phase "queued" until the worker
// rewrites it. The worker's own keys are added after these, so the order here shows in the
// finished record too.
Json first_record(const std::string& id, const std::string& stage, const Json& cfg, const Json& model) {
  const Json& revision = json::get(json::get(cfg, "prompt_snapshot"), "revision");
  return Json{{"id", id},
              {"stage", stage},
              {"state", "running"},
              {"phase", "queued"},
              {"message", "试译已冻结当前模型与提示词草稿，准备运行"},
              {"model", model},
              {"prompt_revision", revision},
              {"prompt_applicability", json::get(cfg, "text_backend") == "opus-mt" ? "not-used-by-opus-mt"
                                                                                     : "instruction-system-template"},
              {"elapsed_ms", 0}};
}

}  // namespace detail

Json start(const Json& data, const fs::path& root) {
  if (!data.is_object()) throw ValueError("试译请求格式无效", 400);
  const Json stage_value = json::get(data, "stage", "translation");
  // The default covers an absent key; an explicit null stays null and is refused here. The type
  // test has to come first because get<std::string>() throws its own error on other types.
  if (!stage_value.is_string() ||
      std::find(STAGES.begin(), STAGES.end(), stage_value.get<std::string>()) == STAGES.end()) {
    throw ValueError("此阶段不支持文字试译", 400);
  }
  const std::string stage = stage_value;
  const std::string text = detail::text(json::get(data, "text", nullptr), "试译原文", MAX_TEXT, true);
  Json context = Json::object();
  // An absent field is stored as "", so the worker finds four strings. With several bad fields,
  // the first in CONTEXT_FIELDS order decides the sentence.
  for (const auto& [key, label] : CONTEXT_FIELDS) {
    context[std::string(key)] = detail::text(json::get(data, key, ""), label, MAX_CONTEXT);
  }

  Json cfg = flow_preferences::freeze_trial(stage, json::get(data, "choice", {{"mode", "auto"}}),
                                            {.prompt_templates = json::get(data, "prompt_templates", nullptr)});
  translation_jobs::Job job;
  try {
    // The chosen model's own name (a local model's display name, an online model's id), which
    // the trial shows; it is taken from the stage's route before the pipeline goes.
    const Json& model_name = json::get(json::get(json::get(json::get(cfg, "pipeline"), "stages"), stage), "model_name");
    // model_name refers into the pipeline, so it is copied before the erase below destroys it. An
    // empty name or a non-string sets nothing and leaves the choice to model_description, which
    // therefore has to run after this line.
    if (model_name.is_string() && !model_name.get<std::string>().empty()) cfg["trial_model_name"] = model_name;
    // The route sits at the top level only: the worker must not find a second, fallback route.
    cfg.erase("pipeline");
    cfg["trial_stage"] = stage;
    cfg["trial_no_fallback"] = true;
    const Json model = detail::model_description(cfg);
    job.root = translation_jobs::runtime_root(root);
    job.input = text;
    // model is copied because it dies with the try block, before the table gets the job. The rest,
    // job.root included, is captured by reference, so both callbacks depend on this call of start
    // still being on the stack.
    job.job_file = [&, model](const std::string& id, const fs::path& folder) {
      return detail::job_record(id, stage, folder, job.root, cfg, context, model);
    };
    job.first_status = [&, model](const std::string& id) { return detail::first_record(id, stage, cfg, model); };
    job.extra = {{"source", text}};
    job.config = cfg;
  } catch (...) {
    // A failure after freezing would leave the snapshots named in cfg behind, so they are released
    // before the same error goes on. The hand-over to the table is outside this block.
    remote_models::release_config_snapshots(cfg);
    throw;
  }
  return jobs().start(job);
}

Json status(const std::string& identifier) { return jobs().status(identifier); }

Json cancel(const std::string& identifier) { return jobs().cancel(identifier); }

std::vector<std::string> running() { return jobs().running(); }

}  // namespace rovuqx::rendition_probe
