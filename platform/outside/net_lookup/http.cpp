// libcurl adapter of the lookups: one blocking GET per call on the calling thread, bounded in time
// and size, with redirects decided here rather than by curl. No exception crosses a curl callback.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/errors.h"
#include "base/net.h"
#include "base/text.h"
#include "platform/outside/net_lookup/net_lookup_internal.h"
#include "platform/settings/settings.h"

namespace rovuqx::net_lookup::detail {

namespace {

// Counts followed redirects, not requests: get() may make four exchanges, and a redirect in the
// fourth answer is refused.
constexpr int kMaxRedirects = 3;

// The flag is written inside call_once, which also makes the result visible to the other threads.
// A failed start is remembered, so later calls throw again without another attempt.
void global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!ok) throw RuntimeError("无法初始化网络组件");
}

// The origin that curl itself reads from a URL, so that what is checked is what is connected to.
struct Origin {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string port;  // the scheme's default when the URL names none
  // All three parts count, so a redirect from https to http or to another port of the same host is
  // a different origin.
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) throw RuntimeError("无法初始化网络组件");
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw RuntimeError("检索地址无效：" + text::head(url, 200));
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
      throw RuntimeError("检索地址无效：" + text::head(url, 200));
    }
    std::string out = value;
    curl_free(value);
    return out;
  };
  Origin out{text::ascii_lower(part(CURLUPART_SCHEME, 0)), text::ascii_lower(part(CURLUPART_HOST, 0)),
             part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// Plain http passes for loopback hosts alone. The host then goes to the settings check in either
// case, loopback included.
void check_origin(const Origin& origin) {
  const bool loopback = net::is_loopback(origin.host);
  if (origin.scheme != "https" && !(origin.scheme == "http" && loopback)) {
    throw RuntimeError("检索地址必须使用 HTTPS：" + origin.scheme + "://" + origin.host);
  }
  settings::check_host_allowed(origin.host);
}

// Shared by curl's write callback and exchange(). The two flags keep the reason for an abort,
// which curl's result code alone does not tell.
struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool oversized = false;
  bool out_of_memory = false;

  // Returning fewer bytes than were offered makes curl abort the transfer, which is how both
  // failure branches stop it.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    // The body never grows past the cap, so this subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, a chunk of 3 exceeds the remaining 2 and none of it is appended.
    if (bytes > t->cap - t->body.size()) {
      t->oversized = true;
      return 0;
    }
    try {
      t->body.append(data, bytes);
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
    return bytes;
  }
};

std::string timed_out(const Options& options) {
  return "等待超时（" + std::to_string(options.timeout.count()) + " 毫秒内没有完成）";
}

// The flags come before the code, because an abort by on_body reaches this point as a write error
// and would otherwise be reported as a broken connection.
std::string failure(CURLcode code, const Transfer& transfer, const Options& options) {
  // curl gives CURLE_FILESIZE_EXCEEDED when the size is known to be over the limit, and on_body
  // catches bodies whose size shows only while reading.
  if (transfer.oversized || code == CURLE_FILESIZE_EXCEEDED) {
    return "回答超过 " + std::to_string(options.max_body) + " 字节的上限";
  }
  if (transfer.out_of_memory) return "内存不足，无法读取回答";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out(options);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析服务的主机名";
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return "安全连接失败（证书或加密握手有误）";
    default:
      return "网络连接中断";
  }
}

// One exchange without following anything; the redirect target, if any, in `location`.
Answer exchange(const std::string& url, const Origin& origin, const Options& options, std::chrono::milliseconds left,
                std::string& location) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw RuntimeError("无法初始化网络组件");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // A header name with nothing after the colon removes curl's own header, so no Expect is sent.
  for (const char* header : {"Accept: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers.get(), header);
    if (next == nullptr) throw RuntimeError("内存不足，无法准备请求");
    // Appending to a non-empty list returns the same head. Without the release, reset() would free
    // the list that was just extended; if the append fails, the old list still has its owner.
    headers.release();
    headers.reset(next);
  }
  Transfer transfer;
  transfer.cap = options.max_body;
  CURL* e = easy.get();
  bool ok = true;
  // Gathers the results of all options, so one failed option is enough to stop before the request
  // is made.
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, origin.scheme == "http" ? "http" : "https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, "RovuQX public lookup"));
  // Every encoding curl can decode; the cap counts decoded bytes, so a small packed bomb stops too.
  set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count())));
  set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body)));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer));
  // Keeps loopback requests away from a proxy named in the environment, which would look for the
  // service on its own machine.
  if (net::is_loopback(origin.host)) set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  if (!ok) throw RuntimeError("无法初始化网络组件");

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) throw RuntimeError(failure(code, transfer, options));
  Answer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  char* target = nullptr;
  // Stays empty unless a 3xx answer names a target, and get() takes an empty location as the final
  // answer. curl resolves a relative Location to a full URL, and the string belongs to the handle,
  // so it is copied here.
  location.clear();
  if (answer.status >= 300 && answer.status < 400 &&
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
    location = target;
  }
  answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace

// Percent-encodes a value for a URL, "/" and "&" included, so "a b" becomes "a%20b". It starts
// curl itself because callers build their URLs before they call get().
std::string escaped(std::string_view text) {
  global_init();
  std::unique_ptr<char, decltype(&curl_free)> out(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())),
                                                  &curl_free);
  if (!out) throw RuntimeError("内存不足，无法准备请求");
  return out.get();
}

Answer get(const std::string& url, const Options& options) {
  global_init();
  // The time-out bounds the whole request, redirects included.
  const clock::SteadyTime deadline = clock::current().now() + options.timeout;
  std::string current = url;
  // One check at the start covers the later hops, since each redirect target must equal this
  // origin.
  const Origin first = origin_of(current);
  check_origin(first);
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::current().now());
    // To curl a time-out of 0 means no limit, so a deadline already reached has to end here rather
    // than be passed on.
    if (left.count() <= 0) throw RuntimeError(timed_out(options));
    std::string location;
    Answer answer = exchange(current, first, options, left, location);
    if (location.empty()) return answer;
    const Origin next = origin_of(location);
    if (!(next == first)) throw RuntimeError("服务把请求转到了其他主机，已拒绝：" + text::head(next.host, 100));
    if (hop + 1 > kMaxRedirects) throw RuntimeError("服务的重定向次数过多");
    current = location;
  }
}

}  // namespace rovuqx::net_lookup::detail
