// The passage job's starter side: request checks, freezing, the job folder and its public view.
#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/text.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/translation_jobs/translation_jobs.h"

namespace rovuqx::excerpt_rendition {

// Evaluated by ROOT() at the time of use: start asks it only when its own root argument is empty,
// and run asks it for the inference lock's path.
settings::RootBinding ROOT;

namespace {

constexpr const char* kQueued = "准备翻译选区";
constexpr const char* kResultMissing = "翻译结果缺失，请重新翻译";
// Inclusive: page 1000000 is accepted and 1000001 is refused.
constexpr std::int64_t kLastPage = 1000000;

// The model the job's frozen translation route names: {"provider", "name"} and, online, the
// profile's "profile"; null when the job file holds none.
Json route_model(const fs::path& folder) {
  Json job;
  try {
    job = files::read_json(folder / "job.json", json::Bom::Forbidden);
  } catch (const Error&) {
    // A job file that cannot be read costs the view only its "model" key; the status call itself
    // goes on.
    return nullptr;
  }
  // A missing level anywhere on this path ends as a route that is no object, and so as null.
  const Json& route = json::get(json::get(json::get(json::get(job, "config"), "pipeline"), "stages"), "translation");
  if (!route.is_object()) return nullptr;
  Json model = {{"provider", json::get(route, "provider")}, {"name", json::get(route, "model_name")}};
  // Copied only when the route has the key, so a local route's model holds just "provider" and
  // "name".
  if (json::has(route, "profile_name")) model["profile"] = route["profile_name"];
  return model;
}

// The passage kind's public view after the common keys: source, document, can_cancel, page,
// the model its translation route names and, for a completed job, its translation (or the
// missing-result correction).
void complete_view(const fs::path& folder, Json& record, Json& view) {
  // The view is rebuilt instead of extended because its key order is part of the result: the
  // common keys, then source, document, can_cancel, page, model and translation. The three keys
  // skipped in the loop are added again at their later places.
  Json out = Json::object();
  for (const auto& [key, value] : view.items()) {
    if (key != "can_cancel" && key != "document" && key != "page") out[key] = value;
  }
  out["source"] = files::read_text(folder / "input.md", json::Bom::Forbidden);
  out["document"] = json::get(view, "document");
  out["can_cancel"] = json::get(view, "can_cancel");
  if (json::has(view, "page")) out["page"] = view["page"];
  if (Json model = route_model(folder); !model.is_null()) out["model"] = std::move(model);
  // The paper is looked for at each call, so a job already shown as completed turns "failed" once
  // its paper.zh.md is gone.
  if (json::get(record, "state") == "completed") {
    if (files::is_regular(folder / "paper.zh.md")) {
      out["translation"] = files::read_text(folder / "paper.zh.md", json::Bom::Forbidden);
    } else {
      // The stored record and the outgoing view are corrected together, so that this answer and
      // the file agree.
      for (Json* target : {&record, &out}) {
        (*target)["state"] = "failed";
        (*target)["phase"] = "failed";
        (*target)["message"] = kResultMissing;
      }
      // Writing the correction makes it lasting: the next call reads "failed" and skips this
      // branch, even if the paper comes back.
      settings::atomic_json(folder / "status.json", record);
      out["can_cancel"] = false;
    }
  }
  // Replaced only at the end, so an exception from one of the reads above leaves the caller's view
  // as it was.
  view = std::move(out);
}

translation_jobs::Kind selection_kind() {
  translation_jobs::Kind kind;
  kind.prefix = "selection-";
  kind.worker = "excerpt_rendition";
  kind.live_limit = LIVE_LIMIT;
  // The worker ends its own record as "completed", "failed" or "cancelled"; run does not write
  // "interrupted", which stands for a worker process that stopped without a final record.
  kind.terminal.assign(TERMINAL.begin(), TERMINAL.end());
  // "source" and the record's own keys follow in complete_view.
  kind.public_keys = {"id", "state", "phase", "message", "completed", "total"};
  kind.default_folder = "work/selection-jobs";
  kind.limit_message = "已有多个选区在翻译，请等待完成或取消后再试";
  kind.unknown_message = "选区翻译任务不存在或所属窗口已关闭";
  kind.start_failed = "选区翻译进程启动失败：";
  kind.interrupted_message = "选区翻译进程已停止，请重新翻译";
  kind.cancelled_message = "选区翻译已取消";
  kind.still_running_message = "取消请求已发出，正在等待选区翻译进程停止";
  kind.complete_view = complete_view;
  return kind;
}

// Built on first use, with thread-safe initialization by the language, and shared by start,
// status, cancel and running. The live limit and the known ids therefore belong to this one
// process.
translation_jobs::Table& jobs() {
  static translation_jobs::Table table(selection_kind());
  return table;
}

}  // namespace

namespace detail {

// The order of the checks decides which sentence is given: 30000 spaces count as no selection, not
// as too long, and an overlong text with a NUL is reported as too long. The text is returned
// untrimmed.
std::string passage(const Json& text) {
  if (!text.is_string()) throw ValueError("请先选择要翻译的文字", 400);
  const std::string& body = text.get_ref<const std::string&>();
  if (body.empty() || text::is_space(body)) throw ValueError("请先选择要翻译的文字", 400);
  // Counts characters, not bytes: 20000 Chinese characters pass although they take 60000 bytes in
  // UTF-8.
  if (text::length(body) > MAX_TEXT) throw ValueError("选区过长，请控制在 20000 个字符以内", 400);
  if (body.find('\0') != std::string::npos) throw ValueError("选区含无效字符，请重新选择", 400);
  return body;
}

std::optional<std::int64_t> page(const Json& data) {
  const Json& value = json::get(data, "page");
  if (value.is_null()) return std::nullopt;
  // An unsigned value is compared as unsigned, so a number beyond the signed range cannot wrap
  // into a valid page. Booleans, strings and floats such as 2.0 match neither branch and are
  // refused.
  const bool in_range = value.is_number_unsigned()
                            ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= kLastPage
                            : value.is_number_integer() && value.get<std::int64_t>() >= 1 &&
                                  value.get<std::int64_t>() <= kLastPage;
  if (!in_range) throw ValueError("选区页码无效", 400);
  return value.get<std::int64_t>();
}

}  // namespace detail

// Everything that can refuse the request, the freezing included, runs before jobs().start, so a
// refused request leaves no job folder.
Json start(const Json& document, const Json& text, const Json& data_value, const fs::path& root) {
  const std::string passage = detail::passage(text);
  if (!data_value.is_null() && !data_value.is_object()) throw ValueError("选区翻译请求格式无效", 400);
  const Json data = data_value.is_object() ? data_value : Json::object();
  const std::optional<std::int64_t> page = detail::page(data);
  const fs::path runtime_root = translation_jobs::runtime_root(root.empty() ? ROOT() : root);
  Json preferences = Json::object();
  // Only these keys reach the freezing; others in the request are dropped. An absent key stays
  // absent, while one given as null is passed on as null.
  for (const char* key : {"provider", "profile_id", "online_model"}) {
    if (data.contains(key)) preferences[key] = data[key];
  }
  const Json cfg = flow_preferences::freeze(preferences, {.translate = true, .document = false}).cfg;

  const std::string document_text = py::str(document);
  // job.json keeps the "page" key with null when no page was given, whereas the public view leaves
  // the key out.
  const Json page_value = page ? Json(*page) : Json(nullptr);
  translation_jobs::Job job;
  job.root = runtime_root;
  job.input = passage;
  // Captures locals by reference, so it may be called only while this function runs.
  job.job_file = [&](const std::string& id, const fs::path& folder) {
    return Json{{"id", id}, {"document", document_text}, {"page", page_value}, {"output", files::utf8(folder)},
                {"config", cfg}};
  };
  // Gives a readable status before the worker has written anything. It has no "worker_pid"; that
  // key appears with the worker's first record.
  job.first_status = [](const std::string& id) {
    return Json{{"id", id}, {"state", "running"}, {"phase", "queued"}, {"message", kQueued},
                {"completed", 0}, {"total", 0}};
  };
  job.extra = {{"document", document_text}};
  if (page) job.extra["page"] = *page;
  job.config = cfg;
  return jobs().start(job);
}

// A number or other value is looked up by its text, so it is not refused for its type.
Json status(const Json& identifier) { return jobs().status(py::str(identifier)); }

Json cancel(const Json& identifier) { return jobs().cancel(py::str(identifier)); }

std::vector<std::string> running() { return jobs().running(); }

}  // namespace rovuqx::excerpt_rendition
