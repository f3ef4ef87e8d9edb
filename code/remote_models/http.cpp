// libcurl adapter of the provider requests. One easy handle in a multi handle of its own, pumped
// from the calling thread: the caller decides when to wait, each wait is bounded by the time-out
// (measured from the last byte that moved), and no exception ever crosses a curl callback.
#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/cipher.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/interrupts.h"
#include "base/text.h"
#include "code/remote_models/http_internal.h"
#include "platform/settings/settings.h"

namespace rovuqx::remote_models::detail {

namespace {

// The longest a wait for data goes without looking at the stop request and the caller's cancel.
constexpr std::chrono::milliseconds kStopCheck{100};

const char* const kInvalidUrl = "请输入有效的 API Base URL，例如 https://服务地址/v1";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("无法初始化网络组件");
  });
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  char buffer[32];
  if (timeout.count() % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(timeout.count() / 1000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.3g", static_cast<double>(timeout.count()) / 1000.0);
  }
  return buffer;
}

// The scheme and host that curl itself reads from the URL, so that the host checked is the host
// connected to.
struct CurlUrlParts {
  std::string scheme;
  std::string host;
};
CurlUrlParts curl_url_parts(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) throw RuntimeError("无法初始化网络组件");
  CurlUrlParts out;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = text::ascii_lower(part);
    curl_free(part);
  } else {
    ok = false;
  }
  part = nullptr;
  if (ok && curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    std::string host = part;
    curl_free(part);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.host = text::lower(host);
  } else {
    ok = false;
  }
  curl_url_cleanup(handle);
  if (!ok) throw ValueError(kInvalidUrl);
  return out;
}

}  // namespace

struct HttpExchange::State {
  HttpRequest request;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  long status = 0;
  std::vector<std::pair<std::string, std::string>> response_headers;
  bool headers_done = false;
  std::string pending;                   // body bytes not yet handed out
  std::size_t limit = std::string::npos; // body bytes still wanted; npos: all
  bool limited = false;                  // the transfer was stopped at `limit`
  bool out_of_memory = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  clock::SteadyTime last_activity = clock::current().now();
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;

  ~State() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    // The Authorization header holds the key: it does not stay behind in freed memory.
    for (curl_slist* item = headers; item != nullptr; item = item->next) {
      if (item->data != nullptr) cipher::wipe(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(headers);
    for (std::string& header : request.headers) cipher::wipe(header);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    const size_t bytes = size * count;
    state->last_activity = clock::current().now();
    size_t take = bytes;
    if (state->limit != std::string::npos) take = std::min(take, state->limit);
    try {
      state->pending.append(data, take);
    } catch (...) {
      state->out_of_memory = true;
      return 0;
    }
    if (state->limit != std::string::npos) {
      state->limit -= take;
      if (take < bytes || state->limit == 0) {
        state->limited = true;
        return take < bytes ? 0 : bytes;
      }
    }
    return bytes;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    const size_t bytes = size * count;
    state->last_activity = clock::current().now();
    try {
      std::string_view line(data, bytes);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer's headers are forgotten.
        state->response_headers.clear();
        state->headers_done = false;
        const auto space = line.find(' ');
        state->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      } else if (line.empty()) {
        if (state->status >= 200) state->headers_done = true;
      } else if ((line.front() == ' ' || line.front() == '\t') && !state->response_headers.empty()) {
        state->response_headers.back().second += " " + text::strip(line);
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        state->response_headers.emplace_back(std::string(line.substr(0, colon)), text::strip(line.substr(colon + 1)));
      }
    } catch (...) {
      state->out_of_memory = true;
      return 0;
    }
    return bytes;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* state = static_cast<State*>(self);
    if (downloaded != state->downloaded || uploaded != state->uploaded) {
      state->downloaded = downloaded;
      state->uploaded = uploaded;
      state->last_activity = clock::current().now();
    }
    return 0;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        result = message->data.result;
      }
    }
  }

  // The failure that ended the transfer, if any; stopping at the wanted limit is none.
  void raise_failure() const {
    if (out_of_memory) throw RuntimeError("内存不足，无法读取服务的回答");
    if (result == CURLE_OK || (limited && result == CURLE_WRITE_ERROR)) return;
    throw NetworkFailure(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(result)));
  }

  // Runs the transfer until `ready()` holds or it ends. Each wait is bounded by the time-out.
  template <typename Ready>
  void pump(Ready ready) {
    // A wait starts now: the time the caller spent between two reads does not count.
    last_activity = clock::current().now();
    while (!ready() && !finished) {
      int running = 0;
      const CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) throw NetworkFailure(curl_multi_strerror(code));
      collect();
      if (ready() || finished) break;
      const auto idle = clock::current().now() - last_activity;
      if (idle >= request.timeout) {
        throw NetworkFailure("等待超时（" + seconds_text(request.timeout) + " 秒内没有收到数据）");
      }
      // A stop request to this process (a cancelled job's worker) ends the wait, so that the job
      // ends through its clean-up instead of being killed when its grace is over.
      interrupts::check();
      if (request.check_cancel) request.check_cancel();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout - idle);
      wait = std::min(wait, kStopCheck);
      wait = std::max(wait, std::chrono::milliseconds(1));
      const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (polled != CURLM_OK) throw NetworkFailure(curl_multi_strerror(polled));
    }
  }
};

HttpExchange::HttpExchange(HttpRequest request) : state_(std::make_unique<State>()) {
  global_init();
  State& s = *state_;
  s.request = std::move(request);
  const HttpRequest& r = s.request;

  const CurlUrlParts parts = curl_url_parts(r.url);
  if (parts.scheme != r.scheme || parts.host != r.host || (r.scheme != "http" && r.scheme != "https")) {
    throw ValueError(kInvalidUrl);
  }
  settings::check_host_allowed(parts.host);

  s.easy = curl_easy_init();
  s.multi = curl_multi_init();
  if (s.easy == nullptr || s.multi == nullptr) throw RuntimeError("无法初始化网络组件");
  for (const std::string& header : r.headers) {
    curl_slist* next = curl_slist_append(s.headers, header.c_str());
    if (next == nullptr) throw RuntimeError("内存不足，无法准备请求");
    s.headers = next;
  }
  // curl's own defaults that the service is not to see.
  for (const char* removed : {"Expect:"}) {
    curl_slist* next = curl_slist_append(s.headers, removed);
    if (next == nullptr) throw RuntimeError("内存不足，无法准备请求");
    s.headers = next;
  }

  CURL* e = s.easy;
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 0L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // A plain-http service is a loopback one; its traffic, key included, never goes to a proxy.
  if (r.scheme == "http") set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error));
  // A bound of its own for connecting; the waits of pump() normally end first.
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeout.count()) + 1000L));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &s));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &s));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &State::on_progress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  if (r.body) {
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size())));
  } else {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  }
  if (!ok) throw RuntimeError("无法初始化网络组件");
  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) throw RuntimeError("无法初始化网络组件");
  s.last_activity = clock::current().now();
}

HttpExchange::~HttpExchange() = default;

void HttpExchange::wait_headers() {
  State& s = *state_;
  s.pump([&] { return s.headers_done; });
  if (!s.headers_done) {
    s.raise_failure();
    throw NetworkFailure("服务没有返回完整的响应头");
  }
}

long HttpExchange::status() const { return state_->status; }

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [key, value] : state_->response_headers) {
    if (text::ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

bool HttpExchange::read(std::string& out) {
  State& s = *state_;
  s.pump([&] { return !s.pending.empty(); });
  if (s.pending.empty()) {
    s.raise_failure();
    return false;
  }
  out += s.pending;
  s.pending.clear();
  return true;
}

std::string HttpExchange::read_some(std::size_t limit) {
  State& s = *state_;
  std::string out = s.pending.substr(0, limit);
  s.pending.erase(0, out.size());
  if (out.size() >= limit || s.finished) return out;
  s.limit = limit - out.size();
  try {
    while (out.size() < limit && read(out)) {
    }
  } catch (const NetworkFailure&) {
    // An error answer is quoted with what arrived of its body.
  }
  return out.substr(0, limit);
}

std::string HttpExchange::read_all() {
  std::string out;
  while (read(out)) {
  }
  return out;
}

}  // namespace rovuqx::remote_models::detail
