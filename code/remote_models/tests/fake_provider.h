// A fake OpenAI-compatible provider on 127.0.0.1 for the client tests, and a fixture that stores
// a profile pointing at it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "code/remote_models/client.h"
#include "code/remote_models/tests/fixture.h"
#include "platform/server/testing/fake_service.h"

namespace rovuqx::remote_models::testing {

using namespace std::chrono_literals;

using server::testing::Seen;

// The service under /v1.
class FakeProvider : public server::testing::FakeService {
 public:
  std::string base() const { return origin() + "/v1"; }
  // Answers every POST to /v1/chat/completions with the handlers in turn (the last one repeats).
  void chat(std::vector<Handler> answers) {
    auto shared = std::make_shared<std::vector<Handler>>(std::move(answers));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    post("/v1/chat/completions", [shared, next](const httplib::Request& req, httplib::Response& res) {
      const std::size_t at = std::min(next->fetch_add(1), shared->size() - 1);
      (*shared)[at](req, res);
    });
  }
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
