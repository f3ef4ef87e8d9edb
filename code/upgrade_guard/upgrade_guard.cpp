#include "code/upgrade_guard/upgrade_guard.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "platform/outside/weights_fetch/weights_fetch.h"

namespace rovuqx::upgrade_guard {

namespace {

const std::pair<const char*, const char*> kLabels[] = {
    {"document", "文献处理"}, {"chat", "AI 对话"}, {"selection", "选区翻译"}, {"download", "模型下载"}};

std::string label(const std::string& kind) {
  for (const auto& [name, text] : kLabels)
    if (kind == name) return text;
  return kind;
}

// A task id that names one folder directly under the tasks folder: no separator, no drive, and
// neither "." nor "..", which would name the tasks folder or the one above it.
bool plain_task_id(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// The "pid" of the task's process.json; nothing when the file cannot be read as a UTF-8 JSON
// object holding one.
std::optional<Json> recorded_pid(const std::filesystem::path& file) {
  try {
    const Json record = files::read_json(file, json::Bom::Forbidden);
    if (!record.is_object() || !record.contains("pid")) return std::nullopt;
    return record["pid"];
  } catch (const Error&) {
    return std::nullopt;
  }
}

Json entry(const std::string& kind, const std::string& id) { return {{"kind", kind}, {"id", id}}; }

std::string message(const Json& active) {
  if (active.empty()) return "当前任务已结束，可以准备安装。";
  std::vector<std::string> kinds;
  for (const Json& item : active) {
    const std::string kind = item["kind"];
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  std::string text = "请等待以下任务结束后再安装：";
  for (std::size_t i = 0; i < kinds.size(); ++i) text += (i ? "、" : "") + label(kinds[i]);
  return text + "。";
}

}  // namespace

Json preflight(const Context& context, const Sources& sources) {
  Json active = Json::array();

  // The copy is made under the caller's lock; the polls run after it is left.
  const Tables tables = context.tables();
  for (const auto& [kind, table] : {std::pair{"document", &tables.documents}, std::pair{"chat", &tables.chats}}) {
    for (const Process& process : *table) {
      if (!process.poll()) active.push_back(entry(kind, py::str(process.id)));
    }
  }

  const std::vector<std::string> selections =
      sources.selections ? sources.selections() : excerpt_rendition::running();
  for (const std::string& id : selections) active.push_back(entry("selection", id));

  const Json downloads = sources.downloads ? sources.downloads() : weights_fetch::states();
  for (const Json& task : downloads) {
    if (json::get(task, "state") != "running") continue;
    const std::string id = py::str(json::get(task, "id", ""));
    Json pid = json::get(task, "pid");
    if (!py::truthy(pid)) {
      std::optional<Json> read;
      if (plain_task_id(id)) {
        const std::filesystem::path dir = sources.tasks_dir ? sources.tasks_dir() : weights_fetch::tasks_dir();
        read = recorded_pid(dir / files::path_from_utf8(id) / "process.json");
      }
      if (!read) {
        Json unconfirmed = entry("download", id);
        unconfirmed["unconfirmed"] = true;
        active.push_back(std::move(unconfirmed));
        continue;
      }
      pid = std::move(*read);
    }
    if (context.worker_alive(pid)) active.push_back(entry("download", id));
  }

  const bool idle = active.empty();
  std::string text = message(active);
  return {{"idle", idle}, {"active", std::move(active)}, {"message", std::move(text)}};
}

}  // namespace rovuqx::upgrade_guard
