#include "platform/server/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/process.h"
#include "platform/settings/settings.h"

namespace rovuqx::server {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

void reply_json(httplib::Response& response, int status, const Json& body) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  response.status = status;
  response.set_content(json::dumps(body, options), "application/json; charset=utf-8");
}

int status_of(const Error& error) {
  if (error.http_status() > 0) return error.http_status();
  return dynamic_cast<const ValueError*>(&error) != nullptr ? 400 : 500;
}

class Dispatcher {
 public:
  Dispatcher(int port, std::vector<Route> routes) : port_(port) {
    for (auto& route : routes) table_[{route.method, route.path}] = std::move(route.handler);
  }

  void handle(const httplib::Request& http, httplib::Response& response) const {
    if (!host_allowed(http.get_header_value("Host"))) {
      reply_json(response, 403, {{"error", "拒绝来自其他主机名的请求"}});
      return;
    }
    if (http.method != "GET" && http.has_header("Origin") && !local_origin(http.get_header_value("Origin"))) {
      reply_json(response, 403, {{"error", "拒绝来自其他网页的请求"}});
      return;
    }
    auto it = table_.find({http.method, http.path});
    if (it == table_.end()) {
      reply_json(response, 404, {{"error", "未找到请求的接口：" + http.path}});
      return;
    }
    Request request;
    request.method = http.method;
    request.path = http.path;
    for (const auto& [key, value] : http.params) request.query[key] = value;
    try {
      if (!http.body.empty()) request.body = json::parse(http.body);
    } catch (const Error&) {
      reply_json(response, 400, {{"error", "请求内容不是有效的 JSON"}});
      return;
    }
    try {
      reply_json(response, 200, it->second(request));
    } catch (const Error& error) {
      reply_json(response, status_of(error), {{"error", error.what()}});
    } catch (const std::exception& error) {
      std::cerr << "server: " << http.method << ' ' << http.path << ": " << error.what() << '\n';
      reply_json(response, 500, {{"error", "服务内部错误"}});
    }
  }

 private:
  bool host_allowed(const std::string& host) const {
    const std::string port = ":" + std::to_string(port_);
    return host == kLoopback + port || host == "localhost" + port;
  }
  bool local_origin(const std::string& origin) const {
    const std::string port = ":" + std::to_string(port_);
    return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
  }

  int port_;
  std::map<std::pair<std::string, std::string>, Handler> table_;
};

}  // namespace

int run(const Options& options) {
  httplib::Server http;
  const int port = http.bind_to_any_port(kLoopback);
  if (port <= 0) {
    std::cerr << "无法在 127.0.0.1 上启动本地服务\n";
    return 1;
  }
  Dispatcher dispatcher(port, options.routes);
  auto handler = [&dispatcher](const httplib::Request& request, httplib::Response& response) {
    dispatcher.handle(request, response);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Delete(".*", handler);
  http.Put(".*", handler);

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread watcher([&] {
    if (options.owner_pid <= 0) return;
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!process::alive(options.owner_pid)) {
        http.stop();
        return;
      }
      wake.wait_for(lock, options.owner_poll);
    }
  });

  int code = 0;
  try {
    settings::atomic_text(options.runtime_file,
                          "[runtime]\nurl = http://" + std::string(kLoopback) + ":" + std::to_string(port) + "\n");
    http.listen_after_bind();
  } catch (const Error& error) {
    std::cerr << error.what() << '\n';
    code = 1;
  }
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  http.stop();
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
