/*
 * Sends HTTPS GET requests through synchronous WinHTTP calls. The transport owns the session; each
 * Get opens a connection and a request on it, sends the request and waits for the response
 * headers, so a response object that exists can be asked for its status, headers and body at once.
 * Handles sit in InternetHandle members, which close them on normal destruction and when a
 * constructor fails halfway.
 */
#include "shell_update_client/winhttp_transport.h"

#include <windows.h>
#include <winhttp.h>

#include "shell_update_client/shell_update_client_internal.h"

namespace rovuqx::shell {
namespace {

using detail::Fail;

struct InternetHandle {
  HINTERNET handle = nullptr;
  explicit InternetHandle(HINTERNET h = nullptr) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
};

class WinHttpResponse final : public UpdateResponse {
 public:
  // Fail leaves by an exception, so this class's destructor does not run; the members already
  // built are still destroyed and close whatever was opened up to that point.
  WinHttpResponse(HINTERNET session, const HttpsUrl& url) {
    connection_.handle = ::WinHttpConnect(session, url.host.c_str(), url.port, 0);
    if (connection_.handle == nullptr) Fail("网络请求未能建立");
    request_.handle = ::WinHttpOpenRequest(connection_.handle, L"GET", url.path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (request_.handle == nullptr) Fail("网络请求未能建立");
    // A redirect is handed back as its 3xx status instead of being followed, so the caller decides
    // about any other address.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(request_.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      Fail("网络请求未能建立");
    }
    static constexpr wchar_t kHeaders[] = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";
    // The length -1 lets WinHTTP measure the zero-terminated header text itself. The response must
    // be received here, before any header query or body read.
    if (!::WinHttpSendRequest(request_.handle, kHeaders, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request_.handle, nullptr)) {
      Fail("更新服务器连接失败，请稍后重试");
    }
  }

  DWORD Status() override {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request_.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      // No HTTP status is 0, so 0 tells the caller that none could be read.
      return 0;
    }
    return status;
  }

  std::optional<std::wstring> Header(const wchar_t* name) override {
    std::wstring value(8192, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request_.handle, WINHTTP_QUERY_CUSTOM, name, value.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
      // A header that is missing and one too long for the 8192-character buffer give the same
      // empty result.
      return std::nullopt;
    }
    // On success bytes counts the text without its terminator, so 10 bytes leave 5 characters.
    value.resize(bytes / sizeof(wchar_t));
    return value;
  }

  std::size_t Read(std::byte* buffer, std::size_t capacity) override {
    DWORD got = 0;
    if (!::WinHttpReadData(request_.handle, buffer, static_cast<DWORD>(capacity), &got)) Fail("更新数据读取失败");
    // A count of 0 marks the end of the body; a failed read throws instead.
    return got;
  }

 private:
  // Members end in reverse order: the request is closed before its connection.
  InternetHandle connection_;
  InternetHandle request_;
};

class WinHttpTransport final : public UpdateTransport {
 public:
  WinHttpTransport() {
    session_.handle = ::WinHttpOpen(L"RovuQX-Updater/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    // Systems before automatic proxy discovery refuse the flag; the default proxy is the next best.
    if (session_.handle == nullptr) {
      session_.handle = ::WinHttpOpen(L"RovuQX-Updater/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session_.handle == nullptr || !::WinHttpSetTimeouts(session_.handle, 8000, 10000, 15000, 15000)) {
      Fail("网络请求未能建立");
    }
  }
  std::unique_ptr<UpdateResponse> Get(const HttpsUrl& url) override {
    // The session handle is lent: the response closes only its own connection and request.
    return std::make_unique<WinHttpResponse>(session_.handle, url);
  }

 private:
  InternetHandle session_;
};

}  // namespace

std::unique_ptr<UpdateTransport> OpenWinHttpTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace rovuqx::shell
