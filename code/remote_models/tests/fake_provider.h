// A fake OpenAI-compatible provider on 127.0.0.1 for the client tests, and a fixture that stores
// a profile pointing at it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "code/remote_models/client.h"
#include "code/remote_models/tests/fixture.h"

namespace rovuqx::remote_models::testing {

using namespace std::chrono_literals;

// One request as the provider saw it.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  Json json() const { return json::parse(body); }
};

class FakeProvider {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeProvider() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeProvider() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  void get(const std::string& path, Handler handler) { server_.Get(path, wrap(std::move(handler))); }
  void post(const std::string& path, Handler handler) { server_.Post(path, wrap(std::move(handler))); }
  // Answers every POST to /v1/chat/completions with the handlers in turn (the last one repeats).
  void chat(std::vector<Handler> answers) {
    auto shared = std::make_shared<std::vector<Handler>>(std::move(answers));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    post("/v1/chat/completions", [shared, next](const httplib::Request& req, httplib::Response& res) {
      const std::size_t at = std::min(next->fetch_add(1), shared->size() - 1);
      (*shared)[at](req, res);
    });
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Blocks a handler until release() or five seconds, whichever comes first.
  void hold() {
    std::unique_lock lock(mutex_);
    held_.wait_for(lock, 5s, [this] { return released_; });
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
        seen_.push_back({req.method, req.path, req.headers, req.body});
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

// A JSON answer.
inline FakeProvider::Handler answer(Json body, int status = 200, std::string type = "application/json") {
  return [body = std::move(body), status, type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body.is_string() ? body.get<std::string>() : json::dumps(body), type.c_str());
  };
}

// A chat-completion answer in the non-streamed form.
inline Json reply(const std::string& content, Json finish = "stop", const std::string& reasoning = "") {
  Json message = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  return {{"choices", Json::array({{{"message", message}, {"finish_reason", finish}}})},
          {"usage", {{"completion_tokens", 3}}}};
}

// A stream sent in the given pieces, each written and flushed on its own.
inline FakeProvider::Handler stream(std::vector<std::string> pieces, std::function<void()> before_last = {}) {
  return [pieces = std::move(pieces), before_last](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [pieces, before_last](size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 == pieces.size() && before_last) before_last();
        if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
        std::this_thread::sleep_for(2ms);
      }
      sink.done();
      return true;
    });
  };
}

// One event line of a stream: "data: <json>\n\n".
inline std::string event(const Json& data) { return "data: " + json::dumps(data) + "\n\n"; }
inline std::string delta(const Json& delta, Json finish = nullptr) {
  return event({{"choices", Json::array({{{"delta", delta}, {"finish_reason", finish}}})}});
}

class Online : public Store {
 protected:
  // Stores a profile for the fake provider and returns its id.
  std::string profile_for(const std::string& key = "sk-test-key", const std::string& model = "m1") {
    Json data = {{"create", true}, {"base_url", provider_.base()}, {"model", model}, {"make_default", true}};
    if (!key.empty()) data["api_key"] = key;
    return save(data);
  }
  // Replaces the store with one profile written as it stands, as a migration or a hand edit might.
  void store_raw(const Json& record) {
    write(store(), json::dumps(Json{{"version", 2}, {"active_id", record["id"]}, {"profiles", Json::array({record})}}));
  }

  FakeProvider provider_;
};

// The message of the ValueError that `call` raises; empty (and a failure) when it raises none.
template <typename F>
std::string refusal(F call) {
  try {
    call();
  } catch (const ValueError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no ValueError";
  return "";
}

}  // namespace rovuqx::remote_models::testing
