// The page's chat turns: start one, read its status, stop it. Each turn has a job folder
// ROOT/work/chat-jobs/<id> with its request.json and the status.json the turn writes. A local
// turn runs in the long-lived chat process (dialogue_service_link); an online turn runs in a
// worker process of its own (`dialogue_worker <request.json>`), which has no cancel file, so it is
// stopped by ending the process. The turns of this server stay in one table, ended ones too,
// which the update preflight reads.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/dialogue_service_link/dialogue_service_link.h"
#include "code/remote_models/remote_models.h"
#include "platform/outside/paper_text/paper_text.h"
#include "platform/settings/settings.h"
#include "platform/worker_gate/worker_gate.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

using namespace std::chrono_literals;

// An online worker's clean-up time after SIGTERM, before SIGKILL.
constexpr std::chrono::milliseconds kGrace = 2000ms;

const char* const kUnknown = "对话任务不存在或所属窗口已关闭";
const char* const kStopped = "回答已停止";
const char* const kInterrupted = "对话进程意外停止，回答已中断，请重新提问";

struct Turn {
  fs::path folder;
  std::optional<dialogue_service_link::Job> local;  // none: an online turn
  // The online worker; its status is read from any thread, under `mutex`.
  std::mutex mutex;
  process::Process worker;
  std::optional<std::int64_t> exit;
  std::string snapshot;  // the credential snapshot the online request names
  bool released = false;

  std::optional<std::int64_t> poll() {
    if (local) return local->poll();
    std::lock_guard lock(mutex);
    if (!exit) exit = worker.poll();
    return exit;
  }
};

class ChatTable {
 public:
  void add(const std::string& id, std::shared_ptr<Turn> turn) {
    std::lock_guard lock(mutex_);
    turns_.emplace(id, std::move(turn));
  }
  std::shared_ptr<Turn> find(const Json& id) {
    std::lock_guard lock(mutex_);
    const auto it = id.is_string() ? turns_.find(id.get<std::string>()) : turns_.end();
    if (it == turns_.end()) throw ValueError(kUnknown, 404);
    return it->second;
  }
  std::vector<std::pair<std::string, std::shared_ptr<Turn>>> all() {
    std::lock_guard lock(mutex_);
    return {turns_.begin(), turns_.end()};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Turn>> turns_;
};

ChatTable& table() {
  static ChatTable chats;
  return chats;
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
Json close_record(Json record, const char* state, const char* message, const fs::path& folder) {
  if (!record.is_object()) record = first_status();
  record["state"] = state;
  record["message"] = message;
  if (std::string_view(state) == "cancelled") record["thinking_text"] = "";
  record["streaming"] = false;
  try {
    settings::atomic_json(folder / "status.json", record);
  } catch (const Error&) {
    // A folder that cannot take it: the answer below still tells the page.
  }
  return record;
}

// The online worker has ended: its snapshot goes with it, also when it was stopped before its
// own clean-up. Under turn.mutex.
void release_locked(Turn& turn) {
  if (turn.released || turn.snapshot.empty()) return;
  turn.released = true;
  try {
    remote_models::release_snapshot(turn.snapshot);
  } catch (const Error&) {
    // Already gone, or the private folder cannot be written: nothing of the turn depends on it.
  }
}

Json view(const std::string& id, Turn& turn) {
  Json record = read_status(turn.folder);
  if (!terminal(record) && turn.poll()) {
    record = read_status(turn.folder);  // its last write may have come just before the end
    if (!terminal(record)) record = close_record(std::move(record), "interrupted", kInterrupted, turn.folder);
  }
  if (!turn.local && turn.poll()) {
    std::lock_guard lock(turn.mutex);
    release_locked(turn);
  }
  if (!record.is_object()) record = first_status();
  Json out = {{"id", id}};
  for (auto& [key, value] : record.items())
    if (key != "id") out[key] = value;
  return out;
}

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
  const fs::path file(document);
  const std::string ext = text::ascii_lower(file.extension().string());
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

// The chat request of the page's {document, question, messages, quotes} and its answer-model
// choice (provider, profile_id, online_model, model, thinking, settings).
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

Json start(const Json& body) {
  Json request = chat_request(body);
  const bool online = json::get(request, "provider") == "online";
  const std::string id = "chat-" + hash::random_hex(12);
  const fs::path folder = settings::root() / "work" / "chat-jobs" / id;
  const fs::path request_file = folder / "request.json";
  auto turn = std::make_shared<Turn>();
  turn->folder = folder;
  try {
    files::make_private_folder(folder);  // the request holds the whole article
    if (online) {
      turn->snapshot = remote_models::snapshot_profile(json::get(request, "profile_id")).id;
      request["api_snapshot"] = turn->snapshot;
    }
    settings::atomic_json(request_file, request, {.mode = files::kPrivateFile});
    settings::atomic_json(folder / "status.json", first_status());
    if (online) {
      process::SpawnOptions spawn;
      spawn.argv = worker_gate::worker_command("dialogue_worker", request_file);
      spawn.cwd = settings::root();
      spawn.stdout_mode = process::Stream::File;
      spawn.stderr_mode = process::Stream::Stdout;
      spawn.output_file = folder / "worker.log";
      spawn.new_process_group = true;
      turn->worker = process::spawn(spawn);
    } else {
      turn->local = dialogue_service_link::submit(request_file);
    }
  } catch (...) {
    // Nothing of a turn that never ran stays behind.
    release_locked(*turn);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  table().add(id, turn);
  return view(id, *turn);
}

Json cancel(const Json& id) {
  const std::shared_ptr<Turn> turn = table().find(id);
  if (turn->local) {
    turn->local->cancel();  // the turn stops at its next check and closes its record itself
  } else {
    std::lock_guard lock(turn->mutex);
    if (!turn->exit) turn->exit = turn->worker.end_group(kGrace);
    const Json record = read_status(turn->folder);
    if (!terminal(record)) close_record(record, "cancelled", kStopped, turn->folder);
    release_locked(*turn);
  }
  return view(id.get<std::string>(), *turn);
}

}  // namespace

std::vector<std::pair<std::string, std::function<std::optional<std::int64_t>()>>> chat_turns() {
  std::vector<std::pair<std::string, std::function<std::optional<std::int64_t>()>>> out;
  for (auto& [id, turn] : table().all()) out.emplace_back(id, [turn] { return turn->poll(); });
  return out;
}

void stop_chats() {
  for (auto& [id, turn] : table().all()) {
    if (turn->poll()) continue;
    try {
      cancel(Json(id));
    } catch (const Error&) {
      // The server is ending: the next turn's folder is a new one.
    }
  }
}

std::vector<Route> chat_routes() {
  return {
      {"POST", "/api/chat", [](const Request& request) { return start(request.body); }},
      {"GET", "/api/chat/status",
       [](const Request& request) {
         const auto id = request.query.find("id");
         const Json key = id == request.query.end() ? Json() : Json(id->second);
         return view(key.is_string() ? key.get<std::string>() : "", *table().find(key));
       }},
      {"POST", "/api/chat/cancel", [](const Request& request) { return cancel(json::get(request.body, "id")); }},
  };
}

}  // namespace rovuqx::runtime
