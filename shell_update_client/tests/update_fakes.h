// A scripted update server for the update client's tests: each request takes the next answer,
// and the requests are recorded.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "shell_update_client/shell_update_client.h"

namespace rovuqx::shell::testing {

// A default-built answer is a 200 with no headers and an empty body, so a test sets only the parts
// it cares about.
struct ScriptedAnswer {
  DWORD status = 200;
  std::map<std::wstring, std::wstring> headers;
  // An empty chunk makes Read return 0, the same value that marks the end of the body.
  std::vector<std::string> chunks;  // the body, one Read each
  // Runs before each Read (e.g. to wait, or to make the read fail by throwing).
  std::function<void()> before_read;
};

struct ScriptedServer {
  // Guards both answers and requests, since Get may run on another thread than the test.
  std::mutex lock;
  std::deque<ScriptedAnswer> answers;
  std::vector<std::wstring> requests;  // host + path of each request

  void add(ScriptedAnswer answer) {
    std::lock_guard guard(lock);
    answers.push_back(std::move(answer));
  }

  // The factory and each transport it makes keep a pointer or reference to this server, so the
  // server must outlive them.
  std::function<std::unique_ptr<UpdateTransport>()> transport();
};

class ScriptedResponse final : public UpdateResponse {
 public:
  explicit ScriptedResponse(ScriptedAnswer answer) : answer_(std::move(answer)) {}
  DWORD Status() override { return answer_.status; }
  std::optional<std::wstring> Header(const wchar_t* name) override {
    // The lookup is exact, case included, so a test must spell a header name as the client asks
    // for it.
    const auto found = answer_.headers.find(name);
    if (found == answer_.headers.end()) return std::nullopt;
    return found->second;
  }
  std::size_t Read(std::byte* buffer, std::size_t capacity) override {
    // Runs ahead of the end check, so a body of two chunks that is read to its end calls it three
    // times.
    if (answer_.before_read) answer_.before_read();
    if (next_ == answer_.chunks.size()) return 0;
    const std::string& chunk = answer_.chunks[next_++];
    // A chunk is handed over whole or not at all; it is not split over two Reads.
    if (chunk.size() > capacity) throw RuntimeError("chunk larger than the read");
    std::memcpy(buffer, chunk.data(), chunk.size());
    return chunk.size();
  }

 private:
  ScriptedAnswer answer_;
  std::size_t next_ = 0;
};

class ScriptedTransport final : public UpdateTransport {
 public:
  explicit ScriptedTransport(ScriptedServer& server) : server_(server) {}
  std::unique_ptr<UpdateResponse> Get(const HttpsUrl& url) override {
    std::lock_guard guard(server_.lock);
    // Recorded before the queue is checked, so a request that finds no answer left still counts.
    server_.requests.push_back(url.host + url.path);
    if (server_.answers.empty()) throw RuntimeError("更新服务器连接失败，请稍后重试");
    ScriptedAnswer answer = std::move(server_.answers.front());
    server_.answers.pop_front();
    return std::make_unique<ScriptedResponse>(std::move(answer));
  }

 private:
  ScriptedServer& server_;
};

inline std::function<std::unique_ptr<UpdateTransport>()> ScriptedServer::transport() {
  return [this] { return std::make_unique<ScriptedTransport>(*this); };
}

inline ScriptedAnswer redirect_to(const std::wstring& location, DWORD status = 302) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers[L"Location"] = location;
  return answer;
}

inline ScriptedAnswer body(std::vector<std::string> chunks) {
  ScriptedAnswer answer;
  answer.chunks = std::move(chunks);
  return answer;
}

}  // namespace rovuqx::shell::testing
