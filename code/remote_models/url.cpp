// Base URL and API key checks of the profile editor, and the URL splitting they rest on.
#include <array>

#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"
#include "base/url.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"

namespace rovuqx::remote_models::detail {

namespace {

const char* const kInvalidUrl = "请输入有效的 API Base URL，例如 https://服务地址/v1";
const char* const kPlaceholder = "请把服务地址中的 {WorkspaceId} 替换为百炼控制台的业务空间 ID";
const char* const kNeedsHttps = "远程 API 请使用 HTTPS；本机服务可使用 HTTP 回环地址";
const char* const kVariableName =
    "请填服务商控制台给出的真实密钥；MOONSHOT_API_KEY、DEEPSEEK_API_KEY 是环境变量名，不是密钥内容";
const char* const kControl = "API Key 不能包含换行或控制字符";

constexpr std::array<std::string_view, 5> kVariableNames = {
    "MOONSHOT_API_KEY", "DEEPSEEK_API_KEY", "DASHSCOPE_API_KEY", "YOUR_API_KEY", "API_KEY"};

[[noreturn]] void invalid() { throw ValueError(kInvalidUrl); }

}  // namespace

SplitUrl split_url(std::string_view input) {
  try {
    return url::urlsplit(input);
  } catch (const ValueError&) {
    throw ValueError(kInvalidUrl);
  }
}

std::string url(const Json& value) {
  std::string text = text::rstrip(text::strip(json::text_or_empty(value)), "/");
  static const rx::Regex placeholder(R"(\{workspaceid\})", rx::IGNORECASE);
  if (placeholder.search(text)) throw ValueError(kPlaceholder);
  for (std::string_view suffix : {"/chat/completions", "/models"}) {
    if (text.ends_with(suffix)) text.erase(text.size() - suffix.size());
  }
  // Every request line is built from this text: spaces and control characters would split it.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) invalid();
  }
  const SplitUrl parts = split_url(text);
  const bool local = parts.hostname == "localhost" || parts.hostname == "127.0.0.1" || parts.hostname == "::1";
  // Any user information, and any "?" or "#" even when empty, has no place in a base URL: the
  // endpoints are appended to it.
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.hostname.empty() || parts.username ||
      parts.password || parts.query || parts.fragment) {
    invalid();
  }
  if (parts.scheme == "http" && !local) throw ValueError(kNeedsHttps);
  return text;
}

std::string clean_key(const Json& value) {
  std::string text = text::strip(json::text_or_empty(value));
  if (text::ascii_lower(std::string_view(text).substr(0, 7)) == "bearer ") text = text::strip(text.substr(7));
  const std::string upper = text::upper(text);
  for (std::string_view name : kVariableNames) {
    if (upper == name) throw ValueError(kVariableName);
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) throw ValueError(kControl);
  }
  return text;
}

}  // namespace rovuqx::remote_models::detail
