#include "code/dialogue_jobs/dialogue_jobs.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/dialogue_service_link/dialogue_service_link.h"
#include "code/job_protocol/job_protocol.h"
#include "code/remote_models/remote_models.h"
#include "platform/outside/paper_text/paper_text.h"
#include "platform/settings/settings.h"

namespace rovuqx::dialogue_jobs {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const char* const kUnknown = "对话任务不存在或所属窗口已关闭";
const char* const kStopped = "回答已停止";
const char* const kInterrupted = "对话进程意外停止，回答已中断，请重新提问";
const char* const kPrefix = "chat-";

// The final views kept after their folders are gone.
constexpr std::size_t kKeptEnds = 64;

fs::path jobs_dir() { return settings::root() / "work" / "chat-jobs"; }

bool valid_turn_id(const std::string& id) {
  const std::size_t prefix = std::string_view(kPrefix).size();
  return id.size() == prefix + 24 && id.rfind(kPrefix, 0) == 0 &&
         id.find_first_not_of("0123456789abcdef", prefix) == std::string::npos;
}

// The turn's status record; null while there is none to read (not yet written, or being
// replaced on a system without atomic replacement).
Json read_status(const fs::path& folder) {
  try {
    Json record = files::read_json(folder / "status.json", json::Bom::Forbidden);
    if (record.is_object()) return record;
  } catch (const Error&) {
  }
  return nullptr;
}

bool terminal(const Json& record) {
  const Json& state = json::get(record, "state");
  const auto& states = dialogue_service_link::TERMINAL();
  return state.is_string() && std::find(states.begin(), states.end(), state.get<std::string>()) != states.end();
}

// What the page sees before the turn's first write: the turn's own starting record.
Json first_status() { return {{"state", "running"}, {"message", "准备文章片段"}, {"answer", ""}}; }

// Closes a record the turn itself can no longer close.
Json close_record(Json record, const char* state, const char* message, const fs::path& folder,
                  const job_protocol::Worker* worker = nullptr) {
  if (!record.is_object()) record = first_status();
  record["state"] = state;
  record["message"] = message;
  if (std::string_view(state) == "cancelled") record["thinking_text"] = "";
  record["streaming"] = false;
  if (worker) job_protocol::describe_end(*worker, record);
  try {
    settings::atomic_json(folder / "status.json", record);
  } catch (const Error&) {
    // A folder that cannot take it: the answer below still tells the page.
  }
  return record;
}

job_protocol::Kind turn_kind() {
  job_protocol::Kind kind;
  kind.worker = "dialogue_worker";
  kind.id_of = [](const fs::path& request_file) -> std::string {
    const std::string id = files::utf8(request_file.parent_path().filename());
    if (request_file.filename() != "request.json" || !valid_turn_id(id)) return "";
    std::error_code error;
    return fs::equivalent(request_file.parent_path().parent_path(), jobs_dir(), error) ? id : "";
  };
  kind.stopped = [](const std::string& id, const Json&, const job_protocol::Worker&) {
    const fs::path folder = jobs_dir() / files::path_from_utf8(id);
    const Json record = read_status(folder);
    if (!terminal(record)) close_record(record, "cancelled", kStopped, folder);
  };
  kind.forget = [](const std::string& id, const Json&) { files::remove_tree(jobs_dir() / files::path_from_utf8(id)); };
  return kind;
}

job_protocol::Table& table() {
  static job_protocol::Table turns(turn_kind());
  return turns;
}

// The final views of the turns whose folders are gone, the latest last.
class Ends {
 public:
  std::optional<Json> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, view] : ends_)
      if (key == id) return view;
    return std::nullopt;
  }
  void keep(const std::string& id, const Json& view) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, kept] : ends_)
      if (key == id) return;
    ends_.emplace_back(id, view);
    if (ends_.size() > kKeptEnds) ends_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, Json>> ends_;
};

Ends& ends() {
  static Ends kept;
  return kept;
}

// The folder of a turn this server holds, or of one an earlier server's worker still runs; ""
// for any other id.
fs::path folder_of(const std::string& id) {
  if (!valid_turn_id(id)) return {};
  const fs::path folder = jobs_dir() / files::path_from_utf8(id);
  if (table().holds(id) || table().worker(id, folder / "request.json").running) return folder;
  return {};
}

std::string checked_id(const Json& id) {
  const std::string text = id.is_string() ? id.get<std::string>() : "";
  if (ends().find(text) || !folder_of(text).empty()) return text;
  throw ValueError(kUnknown, 404);
}

Json view(const std::string& id) {
  if (const std::optional<Json> kept = ends().find(id)) return *kept;
  const fs::path folder = jobs_dir() / files::path_from_utf8(id);
  const job_protocol::Worker worker = table().worker(id, folder / "request.json");
  Json record = read_status(folder);
  if (!terminal(record) && !worker.running) {
    record = read_status(folder);  // its last write may have come just before the end
    // A worker ended by the stop, before the stop's own closing step wrote it, was stopped.
    if (!terminal(record))
      record = worker.stopping ? close_record(std::move(record), "cancelled", kStopped, folder)
                               : close_record(std::move(record), "interrupted", kInterrupted, folder, &worker);
  }
  if (!record.is_object()) record = first_status();
  Json out = {{"id", id}};
  for (auto& [key, value] : record.items())
    if (key != "id" && key != "terminal") out[key] = value;
  job_protocol::mark_terminal(out, terminal(record));
  if (terminal(record)) {
    // Read to its end: the folder goes once the worker has gone too.
    ends().keep(id, out);
    if (table().holds(id)) {
      table().finished(id);
    } else if (!worker.running) {
      files::remove_tree(folder);
    }
  }
  return out;
}

// --- The chat request from the page's request ---

// A member of the request that is absent, null or text; anything else is refused.
std::string text_member(const Json& body, const char* key) {
  const Json& value = json::get(body, key);
  if (value.is_null()) return "";
  if (!value.is_string()) throw ValueError("对话设置无效", 400);
  return value.get<std::string>();
}

Json list_member(const Json& body, const char* key, const char* refusal) {
  const Json& value = json::get(body, key);
  if (value.is_null()) return Json::array();
  if (!value.is_array()) throw ValueError(refusal, 400);
  return value;
}

// The open paper's Markdown, when the document is a Markdown file that exists; one that is a link
// is refused, not read through.
std::string article_of(const std::string& document) {
  if (document.empty()) return "";
  const fs::path file = files::path_from_utf8(document);
  const std::string ext = text::ascii_lower(files::utf8(file.extension()));
  std::error_code error;
  if ((ext != ".md" && ext != ".markdown") || !fs::exists(fs::symlink_status(file, error))) return "";
  return files::read_text(file, json::Bom::Optional, files::Links::Refuse);
}

// The lines of each source page of the article, from its page markers: {from, to, page}, with
// lines counted in the text the turn numbers (paper_text's, split at line feeds).
Json page_spans(const std::string& article) {
  // \d takes the decimal digits of every script, which std::stoll refuses and int() reads.
  static const rx::Regex marker(R"(\A\s*<!-- source-page:(\d{1,7}) -->\s*\Z)");
  const std::vector<std::string> lines = text::split(paper_text::for_context(article), "\n");
  Json spans = Json::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto m = marker.search(lines[i]);
    if (!m) continue;
    if (!spans.empty()) spans.back()["to"] = i;
    spans.push_back({{"from", i}, {"to", lines.size()}, {"page", *py::parse_int(m->group(1))}});
  }
  return spans;
}

// Further papers of the turn, each named by the path of its Markdown file: its text with the
// lines of each page, as the open paper's.
Json documents_of(const Json& body) {
  Json out = Json::array();
  for (const Json& item : list_member(body, "documents", "附加文献格式无效")) {
    if (!item.is_string() || item.get<std::string>().empty()) throw ValueError("附加文献格式无效", 400);
    const std::string path = item.get<std::string>();
    const std::string ext = text::ascii_lower(files::utf8(files::path_from_utf8(path).extension()));
    if ((ext != ".md" && ext != ".markdown") || !files::is_regular(files::path_from_utf8(path)))
      throw ValueError("附加文献须为已有的 Markdown 文件：" + path, 400);
    const std::string text = article_of(path);
    out.push_back({{"document", path}, {"text", text}, {"pages", page_spans(text)}});
  }
  return out;
}

// The turn's attachments as the page added them ({id, name}); an id is 32 lowercase hex digits.
Json attachments_of(const Json& body) {
  Json out = Json::array();
  for (const Json& item : list_member(body, "attachments", "附件格式无效")) {
    const Json& id = json::get(item, "id");
    const Json& name = json::get(item, "name");
    const std::string key = json::string_or_empty(id);
    const bool hex = key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex || !(name.is_null() || name.is_string())) throw ValueError("附件格式无效", 400);
    Json one = {{"id", id}};
    if (name.is_string()) one["name"] = name;
    out.push_back(std::move(one));
  }
  return out;
}

// The chat request of the page's {document, question, messages, quotes, documents, attachments}
// and its answer-model choice (provider, profile_id, online_model, model, thinking, settings).
Json chat_request(const Json& body) {
  if (!body.is_object()) throw ValueError("对话请求格式无效", 400);
  const Json& question = json::get(body, "question");
  if (!question.is_string() || text::strip(question.get<std::string>()).empty()) throw ValueError("请输入问题", 400);
  const Json& document_value = json::get(body, "document");
  if (!document_value.is_null() && !document_value.is_string()) throw ValueError("文稿路径无效", 400);
  const std::string document = document_value.is_string() ? document_value.get<std::string>() : "";
  Json request = {{"question", question},
                  {"history", list_member(body, "messages", "对话记录格式无效")},
                  {"quotes", list_member(body, "quotes", "引用格式无效")},
                  {"document", document}};
  const std::string article = article_of(document);
  request["article"] = article;
  request["pages"] = page_spans(article);
  if (Json documents = documents_of(body); !documents.empty()) request["documents"] = std::move(documents);
  if (Json attachments = attachments_of(body); !attachments.empty()) request["attachments"] = std::move(attachments);
  const Json& chat_settings = json::get(body, "settings");
  if (!chat_settings.is_null() && !chat_settings.is_object()) throw ValueError("对话设置无效", 400);
  request["settings"] = chat_settings.is_object() ? chat_settings : Json::object();
  for (const char* key : {"provider", "profile_id", "online_model", "model"}) {
    const std::string value = text_member(body, key);
    if (!value.empty()) request[key] = value;
  }
  const std::string thinking = text_member(body, "thinking");
  if (!thinking.empty()) {
    if (thinking != "off" && thinking != "low" && thinking != "high") throw ValueError("对话设置无效", 400);
    request["thinking"] = thinking;
  }
  return request;
}

}  // namespace

Json start(const Json& body) {
  Json request = chat_request(body);
  const bool online = json::get(request, "provider") == "online";
  const std::string id = kPrefix + hash::random_hex(12);
  const fs::path folder = jobs_dir() / files::path_from_utf8(id);
  const fs::path request_file = folder / "request.json";
  std::string snapshot;
  try {
    // The request holds the paper's text and the conversation: the user's alone.
    files::make_private_folder(jobs_dir());
    files::make_private_folder(folder);
    if (online) {
      snapshot = remote_models::snapshot_profile(json::get(request, "profile_id")).id;
      request["api_snapshot"] = snapshot;
    }
    settings::atomic_json(request_file, request, {.mode = files::kPrivateFile});
    settings::atomic_json(folder / "status.json", first_status(), {.mode = files::kPrivateFile});
    if (online) {
      job_protocol::Start start;
      start.id = id;
      start.job_file = request_file;
      start.log = folder / "worker.log";
      start.cwd = settings::root();
      start.snapshots = {snapshot};
      snapshot.clear();  // the table owns it now, also when the start fails
      table().start(std::move(start));
    } else {
      const dialogue_service_link::Job job = dialogue_service_link::submit(request_file);
      table().adopt(id, {.poll = [job] { return job.poll(); }, .stop = [job] { job.cancel(); }, .pid = job.pid()});
    }
  } catch (...) {
    // Nothing of a turn that never ran stays behind.
    if (!snapshot.empty()) {
      try {
        remote_models::release_snapshot(snapshot);
      } catch (const Error&) {
      }
    }
    files::remove_tree(folder);
    throw;
  }
  return view(id);
}

Json status(const Json& id) { return view(checked_id(id)); }

Json cancel(const Json& id) {
  const std::string turn = checked_id(id);
  if (ends().find(turn)) return view(turn);  // ended and read: nothing to stop
  table().cancel(turn, jobs_dir() / files::path_from_utf8(turn) / "request.json");
  return view(turn);
}

std::vector<std::pair<std::string, std::function<std::optional<std::int64_t>()>>> turns() {
  std::vector<std::pair<std::string, std::function<std::optional<std::int64_t>()>>> out;
  for (const job_protocol::Running& turn : table().running()) {
    const std::string id = turn.id;
    const fs::path request_file = jobs_dir() / files::path_from_utf8(id) / "request.json";
    out.emplace_back(id, [id, request_file]() -> std::optional<std::int64_t> {
      const job_protocol::Worker worker = table().worker(id, request_file);
      if (worker.running) return std::nullopt;
      return worker.exit.value_or(0);
    });
  }
  return out;
}

}  // namespace rovuqx::dialogue_jobs
