// The page's chat turns: start one, read its status, stop it (dialogue_jobs holds the turns); the
// files a turn is given as attachments; and the chat's own settings, kept per user.
#include <array>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_jobs/dialogue_jobs.h"
#include "platform/outside/attachments/attachments.h"
#include "platform/settings/settings.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

// An attachment is read whole into memory before it is kept.
constexpr std::uintmax_t kMaxAttachmentBytes = 64ull << 20;

constexpr std::array<std::string_view, 5> kLookupModes = {"off", "auto", "literature", "reference", "both"};
constexpr std::array<std::string_view, 3> kThinking = {"off", "low", "high"};
constexpr std::int64_t kMinContext = 1024;
constexpr std::int64_t kMaxContext = 1048576;

fs::path chat_settings_file() { return settings::root() / "chat-settings.json"; }

Json default_chat_settings() {
  return {{"net_lookup", "off"}, {"thinking", "off"}, {"show_citations", true}, {"context_limit", nullptr}};
}

template <std::size_t N>
bool one_of(const Json& value, const std::array<std::string_view, N>& names) {
  if (!value.is_string()) return false;
  for (std::string_view name : names)
    if (value.get_ref<const std::string&>() == name) return true;
  return false;
}

// The settings the page sends, checked key by key over the defaults; anything unknown is refused.
Json checked_chat_settings(const Json& value) {
  if (!value.is_object()) throw ValueError("对话设置无效", 400);
  Json out = default_chat_settings();
  for (const auto& [key, item] : value.items()) {
    if (key == "net_lookup" && one_of(item, kLookupModes)) {
      out[key] = item;
    } else if (key == "thinking" && one_of(item, kThinking)) {
      out[key] = item;
    } else if (key == "show_citations" && item.is_boolean()) {
      out[key] = item;
    } else if (key == "context_limit") {
      if (item.is_null()) continue;
      const std::optional<std::int64_t> tokens = item.is_number_integer() ? py::to_int(item) : std::nullopt;
      if (!tokens || *tokens < kMinContext || *tokens > kMaxContext)
        throw ValueError("上下文上限须为 " + std::to_string(kMinContext) + " 到 " + std::to_string(kMaxContext) +
                             " 之间的整数（token）",
                         400);
      out[key] = *tokens;
    } else {
      throw ValueError("对话设置无效", 400);
    }
  }
  return out;
}

// The saved settings; a missing or unreadable file gives the defaults (the next save replaces it).
Json saved_chat_settings() {
  const fs::path file = chat_settings_file();
  if (!files::present(file)) return default_chat_settings();
  try {
    return checked_chat_settings(files::read_json(file, json::Bom::Optional));
  } catch (const Error&) {
    return default_chat_settings();
  }
}

// A file the user names becomes an attachment of the next turn: {id, name, kind}.
Json add_attachment(const Json& body) {
  const std::string path = json::string_or_empty(body, "path");
  const fs::path file = files::path_from_utf8(path);
  if (text::strip(path).empty()) throw ValueError("请输入附件的文件路径", 400);
  if (!files::is_regular(file)) throw ValueError("找不到附件文件：" + path, 404);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (!error && size > kMaxAttachmentBytes) throw ValueError("附件超过 64 MB，无法添加：" + path, 400);
  const std::string name = files::utf8(file.filename());
  const std::string ext = text::ascii_lower(files::utf8(file.extension()));
  const std::string id = attachments::add(name, files::read_bytes(file));
  const std::string kind = ext == ".pdf" ? "pdf" : (ext == ".png" || ext == ".jpg" || ext == ".jpeg") ? "image" : "text";
  return {{"id", id}, {"name", name}, {"kind", kind}};
}

}  // namespace

std::vector<Route> chat_routes() {
  return {
      {"POST", "/api/chat", [](const Request& request) { return dialogue_jobs::start(request.body); }},
      {"GET", "/api/chat/status",
       [](const Request& request) {
         const auto id = request.query.find("id");
         return dialogue_jobs::status(id == request.query.end() ? Json() : Json(id->second));
       }},
      {"POST", "/api/chat/cancel",
       [](const Request& request) { return dialogue_jobs::cancel(json::get(request.body, "id")); }},
      {"POST", "/api/chat/attachments", [](const Request& request) { return add_attachment(request.body); }},
      {"GET", "/api/chat/settings", [](const Request&) { return Json{{"settings", saved_chat_settings()}}; }},
      {"POST", "/api/chat/settings",
       [](const Request& request) {
         const Json checked = checked_chat_settings(json::get(request.body, "settings"));
         settings::atomic_json(chat_settings_file(), checked);
         return Json{{"settings", checked}};
       }},
  };
}

}  // namespace rovuqx::runtime
