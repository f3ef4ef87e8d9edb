/*
 * Decides which addresses the updater may contact and runs a GET under those rules. ParseHttpsUrl
 * splits and restricts a URL, IsAllowedUpdateUrl compares the result with the host and paths of
 * the given kind, and HttpsRequest applies both to the first address and to each redirect target
 * before the transport sees it. Body chunks go straight to the caller's callback, which sets its
 * own size limit; an exception from there ends the request.
 */
#include "shell_update_client/https_request.h"

#include <winhttp.h>

#include <malloc.h>

#include <new>
#include <regex>

#include "base/errors.h"
#include "shell_update_client/manifest.h"
#include "shell_update_client/shell_update_client_internal.h"

namespace rovuqx::shell {
namespace {

using detail::Fail;
using detail::Lower;

constexpr std::size_t kBodyChunk = 262144;

}  // namespace

// --- URLs ---

HttpsUrl ParseHttpsUrl(std::wstring_view url) {
  const char* const refused = "更新地址必须是官方 HTTPS 地址";
  if (url.empty() || url.find(L'#') != std::wstring_view::npos || url.size() > 32767) Fail(refused);
  const std::wstring text(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into text instead of a
  // copy, so text must outlive parts.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) Fail(refused);
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0 ||
      parts.nPort != 443 || parts.dwHostNameLength == 0) {
    Fail(refused);
  }
  HttpsUrl result;
  result.host = Lower(std::wstring(parts.lpszHostName, parts.dwHostNameLength));
  // The query is joined to the path so that the whitelist sees it: /downloads/manifest.json?x=1 is
  // refused as a manifest address.
  result.path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (result.path.empty()) result.path = L"/";
  return result;
}

bool IsAllowedUpdateUrl(std::wstring_view url, UpdateUrlKind kind) {
  HttpsUrl parsed;
  try {
    parsed = ParseHttpsUrl(url);
  } catch (const RuntimeError&) {
    return false;
  }
  const std::wstring host = Lower(UpdateHost());
  const std::wstring bare = host.starts_with(L"www.") ? host.substr(4) : host;
  if (parsed.host != host && parsed.host != bare) return false;
  if (kind == UpdateUrlKind::Manifest) return parsed.path == L"/downloads/manifest.json";
  static const std::wregex installer(LR"(/downloads/RovuQX-[A-Za-z0-9_.-]+\.(?:exe|msi))", std::regex::ECMAScript);
  // Matches the whole path, so a further folder or a query after the extension is refused.
  return std::regex_match(parsed.path, installer);
}

// --- HTTPS request ---

void HttpsRequest(UpdateTransport& transport, std::wstring_view url, UpdateUrlKind kind,
                  const std::atomic<bool>& cancel, const BodyChunk& on_chunk) {
  std::wstring current(url);
  int redirects = 0;
  for (;;) {
    if (cancel) Fail("更新已取消");
    if (!IsAllowedUpdateUrl(current, kind)) Fail("更新地址不在官方 HTTPS 白名单");
    const HttpsUrl target = ParseHttpsUrl(current);
    std::unique_ptr<UpdateResponse> response = transport.Get(target);
    const DWORD status = response->Status();
    if (status >= 300 && status <= 399) {
      const std::optional<std::wstring> location = response->Header(L"Location");
      if (!location || location->empty()) Fail("更新服务器返回不支持的重定向");
      // A leading slash keeps the current host; anything else must be a full URL, or ParseHttpsUrl
      // refuses it on the next round.
      current = location->starts_with(L"/") ? L"https://" + target.host + *location : *location;
      response.reset();
      if (++redirects >= 4) Fail("更新重定向次数过多");
      continue;
    }
    if (status != 200) Fail("官方更新暂未提供可用数据");
    // An encoded body would differ from the bytes that the manifest's size and digest describe.
    if (const auto encoding = response->Header(L"Content-Encoding"); encoding && Lower(*encoding) != L"identity") {
      Fail("更新响应编码不符合校验要求");
    }
    struct AlignedFree {
      void operator()(std::byte* p) const { ::_aligned_free(p); }
    };
    std::unique_ptr<std::byte, AlignedFree> buffer(static_cast<std::byte*>(::_aligned_malloc(kBodyChunk, 32)));
    if (!buffer) throw std::bad_alloc();
    for (;;) {
      if (cancel) Fail("更新已取消");
      const std::size_t got = response->Read(buffer.get(), kBodyChunk);
      if (got == 0) return;
      on_chunk(buffer.get(), got);
    }
  }
}

}  // namespace rovuqx::shell
