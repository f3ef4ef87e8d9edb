// Base URL and API key checks of the profile editor, and the URL splitting they rest on.
#include <arpa/inet.h>

#include <array>

#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"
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

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// (head, found, tail) of Python's str.partition / rpartition.
struct Parts {
  std::string_view head;
  bool found;
  std::string_view tail;
};
Parts partition(std::string_view text, char sep) {
  auto at = text.find(sep);
  if (at == std::string_view::npos) return {text, false, {}};
  return {text.substr(0, at), true, text.substr(at + 1)};
}
Parts rpartition(std::string_view text, char sep) {
  auto at = text.rfind(sep);
  if (at == std::string_view::npos) return {{}, false, text};
  return {text.substr(0, at), true, text.substr(at + 1)};
}

[[noreturn]] void invalid() { throw ValueError(kInvalidUrl); }

// The bracketed host must be an IPv6 address (with an optional zone) or an IPvFuture literal.
void check_bracketed_host(std::string_view host) {
  if (host.starts_with('v')) {
    static const rx::Regex future(R"(\Av[a-fA-F0-9]+\..+\Z)");
    if (!future.match(host)) invalid();
    return;
  }
  Parts zone = partition(host, '%');
  if (zone.found && (zone.tail.empty() || zone.tail.find('%') != std::string_view::npos)) invalid();
  std::string address(zone.head);
  unsigned char buffer[16];
  // An IPv4 address is no IPv6 address, and may not stand in brackets either.
  if (::inet_pton(AF_INET6, address.c_str(), buffer) != 1) invalid();
}

// Netlocs that Unicode normalisation would turn into other URL parts are refused, as urlsplit does.
void check_netloc(std::string_view netloc) {
  bool ascii = true;
  for (char c : netloc) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (netloc.empty() || ascii) return;
  std::string n(netloc);
  for (std::string_view drop : {"@", ":", "#", "?"}) n = text::replace_all(n, drop, "");
  const std::string normal = text::nfkc(n);
  if (normal == n) return;
  for (char c : std::string_view("/?#@:")) {
    if (normal.find(c) != std::string::npos) invalid();
  }
}

}  // namespace

SplitUrl split_url(std::string_view input) {
  std::string url(input);
  std::size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  url.erase(0, lead);
  std::erase_if(url, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });

  SplitUrl out;
  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool scheme = true;
    for (char c : rest.substr(0, colon)) scheme = scheme && is_scheme_char(c);
    if (scheme) {
      out.scheme = ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    out.netloc = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) invalid();
    if (open) check_bracketed_host(partition(partition(out.netloc, '[').tail, ']').head);
  }
  if (Parts f = partition(rest, '#'); f.found) {
    out.fragment = std::string(f.tail);
    rest = f.head;
  }
  if (Parts q = partition(rest, '?'); q.found) {
    out.query = std::string(q.tail);
    rest = q.head;
  }
  out.path = std::string(rest);
  check_netloc(out.netloc);

  const Parts user = rpartition(out.netloc, '@');
  if (user.found) {
    const Parts secret = partition(user.head, ':');
    out.username = std::string(secret.head);
    if (secret.found) out.password = std::string(secret.tail);
  }
  std::string_view host;
  if (Parts bracket = partition(user.tail, '['); bracket.found) {
    host = partition(bracket.tail, ']').head;
  } else {
    host = partition(user.tail, ':').head;
  }
  // A scoped IPv6 address keeps the letter case of its zone.
  const Parts zone = partition(host, '%');
  out.hostname = text::lower(zone.head) + (zone.found ? "%" + std::string(zone.tail) : "");
  return out;
}

std::string url(const Json& value) {
  std::string text = text::rstrip(text::strip(truthy_text(value)), "/");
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
  std::string text = text::strip(truthy_text(value));
  if (ascii_lower(std::string_view(text).substr(0, 7)) == "bearer ") text = text::strip(text.substr(7));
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
