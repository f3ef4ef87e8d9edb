#include "platform/server/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/interrupts.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/net.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/server/pak.h"

namespace rovuqx::server {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kTokenHeader = "X-RovuQX-Token";
constexpr const char* kTokenParam = "token";
// The pages' policy: MathJax sets style attributes, so inline styles are allowed; inline and
// evaluated script are not, nor javascript: links.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

std::string json_text(const Json& body) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  return json::dumps(body, options);
}

void reply_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(json_text(body), "application/json; charset=utf-8");
}

void refuse(httplib::Response& response, int status, const std::string& message) {
  reply_json(response, status, {{"error", message}});
}

int status_of(const Error& error) {
  if (error.http_status() > 0) return error.http_status();
  return dynamic_cast<const ValueError*>(&error) != nullptr ? 400 : 500;
}

// The message of a refusal that the HTTP library makes by itself, so that it too has a JSON body.
std::string refusal_text(int status, const std::string& path) {
  switch (status) {
    case 400: return "请求格式无效";
    case 404: return "未找到请求的接口：" + path;
    case 413: return "请求内容过大";
    case 414: return "请求地址过长";
    default: return "无法处理该请求（HTTP " + std::to_string(status) + "）";
  }
}

// Equal texts, in a time that depends only on the length of `given`, so that answers do not
// reveal how much of a guessed secret was right.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size() || secret.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return difference == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), empty when absent.
std::string cookie_value(std::string_view header, std::string_view name) {
  for (std::string_view rest = header; !rest.empty();) {
    const std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
  }
  return {};
}

// A request target ("/p?a=1&token=…") without its secret parameter.
std::string without_secret(std::string_view target) {
  const std::size_t mark = target.find('?');
  std::string kept(target.substr(0, mark));
  if (mark == std::string_view::npos) return kept;
  char separator = '?';
  for (const std::string& pair : text::split(std::string(target.substr(mark + 1)), "&")) {
    if (pair.empty() || pair == kTokenParam || pair.rfind(std::string(kTokenParam) + "=", 0) == 0) continue;
    kept += separator;
    kept += pair;
    separator = '&';
  }
  return kept;
}

class Dispatcher {
 public:
  Dispatcher(int port, std::string token, const Options& options)
      : port_(port),
        token_(std::move(token)),
        // Cookies do not tell ports apart: each server's cookie has its own name.
        cookie_name_("rovuqx_token_" + std::to_string(port)),
        lock_wait_(options.lock_wait),
        pak_(options.pak.empty() ? nullptr : std::make_unique<PageArchive>(options.pak)),
        pages_(options.pages) {
    for (const auto& route : options.routes) table_[{route.method, route.path}] = route;
  }

  // Runs on the request line and headers alone, before any body byte is read.
  HandlerResponse screen(const httplib::Request& http, httplib::Response& response) const {
    if (!host_allowed(http.get_header_value("Host"))) {
      refuse(response, 403, "拒绝来自其他主机名的请求");
      return HandlerResponse::Handled;
    }
    if (http.method != "GET" && http.has_header("Origin") && !local_origin(http.get_header_value("Origin"))) {
      refuse(response, 403, "拒绝来自其他网页的请求");
      return HandlerResponse::Handled;
    }
    // No answer is kept by the browser, nor does any carry this page's address elsewhere.
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
    const bool by_query = same_secret(http.get_param_value(kTokenParam), token_);
    if (!by_query && !same_secret(http.get_header_value(kTokenHeader), token_) &&
        !same_secret(cookie_value(http.get_header_value("Cookie"), cookie_name_), token_)) {
      refuse(response, 403, "拒绝未携带本次启动访问令牌的请求");
      return HandlerResponse::Handled;
    }
    if (by_query) response.set_header("Set-Cookie", cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    // The address with the secret is used once: a browser is sent on to it without the secret, so
    // that neither its history nor the page's own script finds it there.
    if (by_query && http.method == "GET") {
      response.status = 303;
      response.set_header("Location", without_secret(http.target));
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  void handle(const httplib::Request& http, httplib::Response& response) const {
    if (http.method == "GET" && !http.path.starts_with("/api/") && !table_.count({http.method, http.path})) {
      serve_page_file(http, response);
      return;
    }
    if (const Route* route = find(http, response)) dispatch(*route, http, {}, response);
  }

  // A request that may carry a body: read only once the route is known, kept up to the limit.
  void handle_body(const httplib::Request& http, httplib::Response& response,
                   const httplib::ContentReader& reader) const {
    const Route* route = find(http, response);
    if (route == nullptr) return;
    std::string body;
    bool too_large = false;
    const bool complete = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > MAX_BODY_BYTES) {
        too_large = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    // The library answers 413 itself for a declared length over the limit, after discarding it.
    if (too_large || response.status == 413) {
      refuse(response, 413, "请求内容过大");
      return;
    }
    if (!complete) {
      refuse(response, 400, "请求内容不完整");
      return;
    }
    dispatch(*route, http, body, response);
  }

 private:
  const Route* find(const httplib::Request& http, httplib::Response& response) const {
    auto it = table_.find({http.method, http.path});
    if (it != table_.end()) return &it->second;
    refuse(response, 404, "未找到请求的接口：" + http.path);
    return nullptr;
  }

  // A member of the page's archive. Paths with "." or ".." segments, and the private members, name
  // none.
  void serve_page_file(const httplib::Request& http, httplib::Response& response) const {
    const std::string& path = http.path;
    std::string member;
    if (const auto it = pages_.find(path); it != pages_.end()) {
      member = it->second;
    } else if (path.size() > 1 && path.front() == '/') {
      member = path.substr(1);
    }
    bool plain = !member.empty() && member.rfind("_private/", 0) != 0;
    for (const std::string& segment : text::split(member, "/"))
      plain = plain && !segment.empty() && segment != "." && segment != "..";
    try {
      std::optional<ArchiveMember> found = plain && pak_ ? pak_->member(member) : std::nullopt;
      if (!found) {
        refuse(response, 404, "未找到请求的页面：" + path);
        return;
      }
      const std::string type = media_type(member);
      response.set_header("X-Content-Type-Options", "nosniff");
      // The page's scripts and styles may be revalidated; its documents, like the API's answers, are
      // never stored.
      if (type.rfind("text/html", 0) != 0) {
        response.headers.erase("Cache-Control");
        response.set_header("Cache-Control", "no-cache");
      }
      response.set_header("ETag", found->etag);
      if (etag_matches(http.get_header_value("If-None-Match"), found->etag)) {
        response.status = 304;
        return;
      }
      response.status = 200;
      if (type.rfind("text/html", 0) == 0) response.set_header("Content-Security-Policy", kPagePolicy);
      response.set_content(*found->bytes, type);
    } catch (const Error& error) {
      refuse(response, 500, error.what());
    }
  }

  void dispatch(const Route& route, const httplib::Request& http, const std::string& body,
                httplib::Response& response) const {
    Request request;
    request.method = http.method;
    request.path = http.path;
    for (const auto& [key, value] : http.params)
      if (key != kTokenParam) request.query[key] = value;
    try {
      if (!body.empty()) request.body = json::parse(body);
    } catch (const Error&) {
      refuse(response, 400, "请求内容不是有效的 JSON");
      return;
    }
    try {
      locks::ScopedWaitLimit limit(lock_wait_);
      if (route.content) {
        Content content = route.content(request);
        response.status = 200;
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_content(std::move(content.body), content.type);
      } else {
        reply_json(response, 200, route.handler(request));
      }
    } catch (const Error& error) {
      refuse(response, status_of(error), error.what());
    } catch (const std::exception& error) {
      std::cerr << "server: " << http.method << ' ' << http.path << ": " << error.what() << '\n';
      refuse(response, 500, "服务内部错误");
    }
  }

  bool host_allowed(const std::string& host) const {
    const std::string port = ":" + std::to_string(port_);
    return host == kLoopback + port || host == "localhost" + port;
  }
  bool local_origin(const std::string& origin) const {
    const std::string port = ":" + std::to_string(port_);
    return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
  }

  int port_;
  std::string token_;
  std::string cookie_name_;
  std::chrono::milliseconds lock_wait_;
  std::map<std::pair<std::string, std::string>, Route> table_;
  std::unique_ptr<PageArchive> pak_;  // the members served, kept inflated
  std::map<std::string, std::string> pages_;
};

// The most a connection may send before its headers end; past it the library answers the request
// as too long.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Connections waiting for their headers at once; the oldest is let go to admit another, so that
// waiting connections never use up the process's descriptors.
constexpr std::size_t kMaxWaiting = 256;

std::chrono::milliseconds in_ms(std::chrono::microseconds timeout) {
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

// A connection whose request line and headers have arrived: what was read of it comes first,
// then the socket.
class HeldStream final : public httplib::Stream {
 public:
  HeldStream(net::Socket socket, std::string head, std::chrono::microseconds read_timeout,
             std::chrono::microseconds write_timeout)
      : socket_(socket), head_(std::move(head)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return offset_ < head_.size() || net::wait_ready(socket_, false, in_ms(read_timeout_));
  }
  bool is_writable() const override { return net::wait_ready(socket_, true, in_ms(write_timeout_)); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - offset_);
      std::memcpy(ptr, head_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!net::wait_ready(socket_, false, in_ms(read_timeout_))) return -1;
    return std::max<ssize_t>(-1, net::receive(socket_, ptr, size));
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return std::max<ssize_t>(-1, net::send(socket_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { net::socket_address(socket_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { net::socket_address(socket_, false, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(socket_); }

 private:
  net::Socket socket_;
  std::string head_;
  std::size_t offset_ = 0;
  std::chrono::microseconds read_timeout_, write_timeout_;
};

// The library gives each accepted connection a thread of its pool until its request is read, so
// connections that send nothing would hold every thread in turn. Here they wait on one thread of
// their own until their request line and headers have come, and only then go to the pool; one
// that takes longer than the header wait is answered 408 and closed.
class GatedServer final : public httplib::Server {
 public:
  explicit GatedServer(std::chrono::milliseconds header_wait) : header_wait_(header_wait), waker_(make_waker()) {
    new_task_queue = [this] { return new Queue(*this); };
  }
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

 private:
  struct Waiting {
    net::Socket socket;
    std::chrono::steady_clock::time_point deadline;
    std::string head;
  };

  // The library hands each accepted connection to its task queue; this one admits it to the
  // waiting room at once (on the accepting thread) and keeps its pool for requests that are whole.
  class Queue final : public httplib::TaskQueue {
   public:
    explicit Queue(GatedServer& server) : server_(server), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {
      try {
        server_.open(pool_);
      } catch (...) {
        pool_.shutdown();  // its threads must not outlive it
        throw;
      }
    }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {
      server_.close();
      pool_.shutdown();
    }

   private:
    GatedServer& server_;
    httplib::ThreadPool pool_;
  };

  static std::unique_ptr<net::Waker> make_waker() {
    try {
      return std::make_unique<net::Waker>();
    } catch (const OSError& error) {
      throw OSError("无法启动本地服务：" + error.cause());
    }
  }

  bool process_and_close_socket(socket_t sock) override {
    bool admitted = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        arrived_.push_back(static_cast<net::Socket>(sock));
        admitted = true;
      }
    }
    if (!admitted) {
      net::close_socket(static_cast<net::Socket>(sock));
      return false;
    }
    waker_->wake();
    return true;
  }

  void open(httplib::TaskQueue& pool) {
    pool_ = &pool;
    room_ = std::thread([this] { wait_for_headers(); });
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    waker_->wake();
    if (room_.joinable()) room_.join();
    for (net::Socket socket : arrived_) net::close_socket(socket);
    arrived_.clear();
  }

  // Runs on a pool thread once the headers are in: one request, then the connection closes.
  void serve(net::Socket socket, std::string head) {
    using namespace std::chrono;
    HeldStream stream(socket, std::move(head), seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                      seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    net::close_socket(socket);
  }

  static void time_out(net::Socket socket) {
    const std::string body = json_text({{"error", "请求头未在限定时间内送达"}});
    const std::string answer = "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json; charset=utf-8\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    net::send(socket, answer.data(), answer.size(), false);
    net::close_socket(socket);
  }

  // Reads what has come on one waiting connection; true when it is ready to be served (its
  // headers ended, it sent more than a head may hold, or it ended after sending something), and
  // closes it when it ended or failed with nothing sent.
  static bool read_more(Waiting& waiting, bool& closed) {
    char buffer[8192];
    const std::size_t room = std::min(sizeof buffer, kMaxHeadBytes - waiting.head.size());
    const std::ptrdiff_t n = net::receive(waiting.socket, buffer, room, false);
    if (n == net::kWouldBlock) return false;
    if (n <= 0) {
      if (!waiting.head.empty()) return true;
      net::close_socket(waiting.socket);
      closed = true;
      return false;
    }
    const std::size_t before = waiting.head.size();
    waiting.head.append(buffer, static_cast<std::size_t>(n));
    const std::size_t from = before >= 3 ? before - 3 : 0;
    return waiting.head.find("\r\n\r\n", from) != std::string::npos || waiting.head.size() >= kMaxHeadBytes;
  }

  void wait_for_headers() {
    std::deque<Waiting> waiting;
    std::vector<net::Socket> polled;
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        for (net::Socket socket : arrived_) waiting.push_back({socket, now + header_wait_, {}});
        arrived_.clear();
      }
      while (waiting.size() > kMaxWaiting) {
        time_out(waiting.front().socket);
        waiting.pop_front();
      }
      polled.assign(1, waker_->socket());
      auto next = std::chrono::steady_clock::time_point::max();
      for (const Waiting& w : waiting) {
        polled.push_back(w.socket);
        next = std::min(next, w.deadline);
      }
      const std::chrono::milliseconds timeout =
          waiting.empty() ? std::chrono::milliseconds(-1)
                          : std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(next - now));
      const std::optional<std::vector<bool>> found = net::wait_readable(polled, timeout);
      if (!found) break;
      const std::vector<bool>& ready = *found;
      if (ready[0]) waker_->drain();
      const auto after = std::chrono::steady_clock::now();
      std::deque<Waiting> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        bool closed = false;
        if (ready[i + 1] && read_more(w, closed)) {
          pool_->enqueue([this, socket = w.socket, head = std::move(w.head)]() mutable { serve(socket, std::move(head)); });
        } else if (!closed && after >= w.deadline) {
          time_out(w.socket);
        } else if (!closed) {
          still.push_back(std::move(w));
        }
      }
      waiting.swap(still);
    }
    for (const Waiting& w : waiting) net::close_socket(w.socket);
  }

  std::chrono::milliseconds header_wait_;
  httplib::TaskQueue* pool_ = nullptr;
  std::mutex mutex_;
  std::vector<net::Socket> arrived_;
  bool stopping_ = false;
  std::unique_ptr<net::Waker> waker_;
  std::thread room_;
};

// The runtime file holds the secret: it is the user's alone, and so is a folder made for it.
void write_runtime_file(const std::filesystem::path& path, const std::string& url) {
  if (path.has_parent_path()) files::make_private_folder(path.parent_path());
  files::atomic_text(path, "[runtime]\nurl = " + url + "\n", files::kPrivateFile);
}

}  // namespace

int run(const Options& options) {
  GatedServer http(options.header_wait);
  const int port = http.bind_to_any_port(kLoopback);
  if (port <= 0) {
    std::cerr << "无法在 127.0.0.1 上启动本地服务\n";
    return 1;
  }
  const std::string token = hash::random_hex(32);
  Dispatcher dispatcher(port, token, options);
  // One request per connection: a refused request's body is left unread, and must never be taken
  // for the next request on the same connection.
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(MAX_BODY_BYTES);
  http.set_pre_routing_handler([&dispatcher](const httplib::Request& request, httplib::Response& response) {
    return dispatcher.screen(request, response);
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return HandlerResponse::Unhandled;
        refuse(response, response.status, refusal_text(response.status, request.path));
        return HandlerResponse::Handled;
      }));
  auto handler = [&dispatcher](const httplib::Request& request, httplib::Response& response) {
    dispatcher.handle(request, response);
  };
  auto body_handler = [&dispatcher](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
    dispatcher.handle_body(request, response, reader);
  };
  http.Get(".*", handler);
  http.Post(".*", body_handler);
  http.Delete(".*", body_handler);
  http.Put(".*", body_handler);

  std::atomic<bool> stopping = false;
  std::atomic<bool> owner_gone = false;
  // The owner is looked for every owner_poll of the process's clock; a stop for another reason
  // (the server failed to start) ends the watcher at its next look.
  std::thread watcher([&] {
    if (options.owner_pid <= 0) return;
    clock::Clock& clock = clock::current();
    while (!stopping) {
      // A stop request (SIGTERM, Ctrl-C) ends the server as its owner's end does: through the
      // caller's clean-up, which ends the jobs.
      if (!owner_gone && (interrupts::received() != 0 || !process::alive(options.owner_pid))) owner_gone = true;
      // The library drops a stop that comes before it listens, so it is sent once the server is
      // seen running; until then the main thread sees owner_gone and does not start listening.
      if (owner_gone && http.is_running()) {
        http.stop();
        return;
      }
      clock.sleep_for(options.owner_poll);
    }
  });

  int code = 0;
  try {
    if (!owner_gone) {
      write_runtime_file(options.runtime_file,
                         "http://" + std::string(kLoopback) + ":" + std::to_string(port) + "/?" + kTokenParam + "=" + token);
      if (!owner_gone) http.listen_after_bind();
    }
  } catch (const Error& error) {
    std::cerr << error.what() << '\n';
    code = 1;
  }
  stopping = true;
  watcher.join();
  return code;
}

int command(const std::vector<std::string>& args, Options options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--runtime" && i + 1 < args.size()) {
      options.runtime_file = files::path_from_utf8(args[++i]);
    } else if (arg == "--owner-pid" && i + 1 < args.size()) {
      const std::string& value = args[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.owner_pid);
      if (ec != std::errc() || end != value.data() + value.size() || options.owner_pid <= 0)
        throw ValueError("无效的所有者进程号：" + value);
    } else {
      throw ValueError("无法识别的参数：" + arg);
    }
  }
  if (options.runtime_file.empty()) throw ValueError("缺少 --runtime 参数");
  return run(options);
}

}  // namespace rovuqx::server
