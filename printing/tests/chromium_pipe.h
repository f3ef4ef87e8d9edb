#pragma once
// Debian's headless Chromium driven over its remote-debugging pipe, as a DevTools channel: the
// print stream is then tested against the real printToPDF.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "printing/layout_job.h"

namespace rovuqx::printing::testing {

class ChromiumPipe {
 public:
  // Null when no chromium is on PATH.
  static std::unique_ptr<ChromiumPipe> Start(const std::filesystem::path& profile);
  ~ChromiumPipe();

  // Sends a command (to the browser, or to a page session) and returns its id.
  int Send(const std::string& method, const std::string& paramsJson, const std::string& session,
           DevToolsChannel::Completion done);
  // Reads and dispatches messages until `ready` holds; false on time-out or a closed pipe.
  bool PumpUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // A blocking call for set-up steps; throws on a protocol error or time-out.
  Json Call(const std::string& method, const Json& params, const std::string& session = "");
  // Opens a page session on `url` and waits for its load event.
  std::string OpenPage(const std::string& url);

 private:
  ChromiumPipe() = default;
  void Dispatch(const std::string& message);

  int pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string pending_;
  std::map<int, DevToolsChannel::Completion> waiting_;
  std::map<std::string, int> loads_;  // load events per session
};

class ChromiumChannel : public DevToolsChannel {
 public:
  ChromiumChannel(ChromiumPipe& pipe, std::string session) : pipe_(pipe), session_(std::move(session)) {}
  std::int32_t CallMethod(const std::string& method, const std::string& paramsJson,
                          Completion done) override;
  std::vector<std::string> methods;

 private:
  ChromiumPipe& pipe_;
  std::string session_;
};

}  // namespace rovuqx::printing::testing
