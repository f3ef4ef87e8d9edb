// A fake HTTP service on 127.0.0.1 for the tests of online clients: cpp-httplib on a thread of its
// own, the requests it saw, and a gate that holds a handler back (for time-outs).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace rovuqx::server::testing {

// One request as the service saw it.
struct Seen {
  std::string method;
  std::string path;
  httplib::Params params;  // the decoded query, sorted by name
  httplib::Headers headers;
  std::string body;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  Json json() const { return json::parse(body); }
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeService() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the thread listens would be lost, and the destructor would wait for ever.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    release();
    server_.stop();
    thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // `path` is a regular expression over the whole path, as cpp-httplib takes it.
  void get(const std::string& path, Handler handler) { server_.Get(path, wrap(std::move(handler))); }
  void post(const std::string& path, Handler handler) { server_.Post(path, wrap(std::move(handler))); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Blocks a handler until release() or five seconds, whichever comes first.
  void hold() {
    std::unique_lock lock(mutex_);
    held_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    held_.notify_all();
  }

 private:
  httplib::Server::Handler wrap(Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.params, req.headers, req.body});
      }
      handler(req, res);
    };
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable held_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

}  // namespace rovuqx::server::testing
