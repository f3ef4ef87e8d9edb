#include "base/url.h"

#include <algorithm>

#include "base/errors.h"
#include "base/net.h"
#include "base/text.h"

namespace rovuqx::url {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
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

[[noreturn]] void invalid() { throw ValueError("URL 格式无效"); }

// The bracketed host must be an IPv6 address (with an optional zone) or an IPvFuture literal.
void check_bracketed_host(std::string_view host) {
  if (host.starts_with('v')) {
    // IPvFuture: v, hex digits, '.', then at least one character other than a line feed.
    const std::size_t dot = host.find_first_not_of("0123456789abcdefABCDEF", 1);
    if (dot == 1 || dot == std::string_view::npos || host[dot] != '.') invalid();
    const std::string_view rest = host.substr(dot + 1);
    if (rest.empty() || rest.find('\n') != std::string_view::npos) invalid();
    return;
  }
  Parts zone = partition(host, '%');
  if (zone.found && (zone.tail.empty() || zone.tail.find('%') != std::string_view::npos)) invalid();
  // An IPv4 address is no IPv6 address, and may not stand in brackets either.
  if (!net::is_ipv6(zone.head)) invalid();
}

// Netlocs that Unicode normalisation would turn into other URL parts are refused, as urlsplit does.
void check_netloc(std::string_view netloc) {
  if (text::is_ascii(netloc)) return;
  std::string n(netloc);
  for (std::string_view drop : {"@", ":", "#", "?"}) n = text::replace_all(n, drop, "");
  const std::string normal = text::nfkc(n);
  if (normal == n) return;
  for (char c : std::string_view("/?#@:")) {
    if (normal.find(c) != std::string::npos) invalid();
  }
}

}  // namespace

SplitUrl urlsplit(std::string_view input) {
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
      out.scheme = text::ascii_lower(rest.substr(0, colon));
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

}  // namespace rovuqx::url
