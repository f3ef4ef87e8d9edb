// One HTTPS GET of the update client, held to the update server's rules: https on port 443 only,
// the host whitelist of the manifest and of the installers, at most three redirects followed by
// hand, identity encoding, the cancel flag tested before every request and every read, and the
// body in reads of up to 256 KiB. Every transport (WinHTTP, a test's scripted server) is held to
// them, since HttpsRequest applies them above UpdateTransport.
//
// Threads: ParseHttpsUrl and IsAllowedUpdateUrl are pure and may run on any thread. HttpsRequest
// runs on the thread of the task that opened the transport (the updater's worker thread); a
// transport and its responses belong to that thread. The cancel flag is set from any thread (the
// UI thread's "cancel", shutdown).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rovuqx::shell {

enum class UpdateUrlKind { Manifest, Installer };

struct HttpsUrl {
  std::wstring host;  // lower-cased
  std::wstring path;  // path and query; "/" when both are empty
  std::uint16_t port = 443;
};

// An https URL on port 443 without user, password or "#"; else "更新地址必须是官方 HTTPS 地址".
HttpsUrl ParseHttpsUrl(std::wstring_view url);
// The update host or its bare domain, and the manifest's path or an installer's.
bool IsAllowedUpdateUrl(std::wstring_view url, UpdateUrlKind kind);

// One GET's answer: the status and the two headers HttpsRequest reads, then the body.
class UpdateResponse {
 public:
  virtual ~UpdateResponse() = default;
  virtual DWORD Status() = 0;  // 0 when it cannot be read
  virtual std::optional<std::wstring> Header(const wchar_t* name) = 0;
  // Up to `capacity` body bytes; 0 at the end. A failure throws "更新数据读取失败".
  virtual std::size_t Read(std::byte* buffer, std::size_t capacity) = 0;
};

// HTTPS GETs that follow no redirect, identity encoding asked for.
class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // Connects to host:port and sends GET path; throws "网络请求未能建立" when the connection or
  // request cannot be made, "更新服务器连接失败，请稍后重试" when sending or receiving fails.
  virtual std::unique_ptr<UpdateResponse> Get(const HttpsUrl& url) = 0;
};

using BodyChunk = std::function<void(const std::byte* bytes, std::size_t count)>;

// One GET of `url` through `transport`, following at most three redirects by hand, each target on
// the whitelist of `kind`; the body goes to on_chunk in reads of up to 256 KiB, the cancel flag
// tested before every request and every read.
void HttpsRequest(UpdateTransport& transport, std::wstring_view url, UpdateUrlKind kind,
                  const std::atomic<bool>& cancel, const BodyChunk& on_chunk);

}  // namespace rovuqx::shell
