#include "platform/server/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/process.h"

namespace rovuqx::server {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kTokenHeader = "X-RovuQX-Token";
constexpr const char* kTokenParam = "token";

void reply_json(httplib::Response& response, int status, const Json& body) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  response.status = status;
  response.set_content(json::dumps(body, options), "application/json; charset=utf-8");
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

class Dispatcher {
 public:
  Dispatcher(int port, std::string token, const Options& options)
      : port_(port),
        token_(std::move(token)),
        // Cookies do not tell ports apart: each server's cookie has its own name.
        cookie_name_("rovuqx_token_" + std::to_string(port)),
        lock_wait_(options.lock_wait) {
    for (const auto& route : options.routes) table_[{route.method, route.path}] = route.handler;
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
    const bool by_query = same_secret(http.get_param_value(kTokenParam), token_);
    if (!by_query && !same_secret(http.get_header_value(kTokenHeader), token_) &&
        !same_secret(cookie_value(http.get_header_value("Cookie"), cookie_name_), token_)) {
      refuse(response, 403, "拒绝未携带本次启动访问令牌的请求");
      return HandlerResponse::Handled;
    }
    if (by_query) response.set_header("Set-Cookie", cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    return HandlerResponse::Unhandled;
  }

  void handle(const httplib::Request& http, httplib::Response& response) const {
    if (const Handler* handler = find(http, response)) dispatch(*handler, http, {}, response);
  }

  // A request that may carry a body: read only once the route is known, kept up to the limit.
  void handle_body(const httplib::Request& http, httplib::Response& response,
                   const httplib::ContentReader& reader) const {
    const Handler* handler = find(http, response);
    if (handler == nullptr) return;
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
    dispatch(*handler, http, body, response);
  }

 private:
  const Handler* find(const httplib::Request& http, httplib::Response& response) const {
    auto it = table_.find({http.method, http.path});
    if (it != table_.end()) return &it->second;
    refuse(response, 404, "未找到请求的接口：" + http.path);
    return nullptr;
  }

  void dispatch(const Handler& handler, const httplib::Request& http, const std::string& body,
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
      reply_json(response, 200, handler(request));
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
  std::map<std::pair<std::string, std::string>, Handler> table_;
};

// The runtime file holds the secret: it is the user's alone, and so is a folder made for it.
void write_runtime_file(const std::filesystem::path& path, const std::string& url) {
  if (path.has_parent_path()) files::make_private_folder(path.parent_path());
  files::atomic_text(path, "[runtime]\nurl = " + url + "\n", files::kPrivateFile);
}

}  // namespace

int run(const Options& options) {
  httplib::Server http;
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

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<bool> owner_gone = false;
  std::thread watcher([&] {
    if (options.owner_pid <= 0) return;
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!owner_gone && !process::alive(options.owner_pid)) owner_gone = true;
      // The library drops a stop that comes before it listens, so it is sent once the server is
      // seen running; until then the main thread sees owner_gone and does not start listening.
      if (owner_gone && http.is_running()) {
        http.stop();
        return;
      }
      wake.wait_for(lock, options.owner_poll);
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
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  watcher.join();
  return code;
}

int command(const std::vector<std::string>& args, std::vector<Route> routes) {
  Options options;
  options.routes = std::move(routes);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--runtime" && i + 1 < args.size()) {
      options.runtime_file = args[++i];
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
