// Shared fixture of the dialogue_worker tests: a data root, a request folder, every status record
// the turn writes (in order), a fake clock, tiny local model folders and a scripted model object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/testing.h"
#include "code/dialogue_worker/dialogue_worker.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::dialogue_worker::testing {

namespace fs = std::filesystem;
using rovuqx::testing::FakeClock;

// A fake clock whose sleeps also run a hook (to free a lock after some waits).
class HookedClock : public FakeClock {
 public:
  std::function<void(std::size_t sleeps)> on_sleep;
  void sleep_for(clock::Duration duration) override {
    FakeClock::sleep_for(duration);
    if (on_sleep) on_sleep(sleeps());
  }
};

// What the scripted model object streams and returns, and what it saw.
struct Script {
  std::vector<std::string> chunks{};   // the output so far grows by one chunk per step
  std::string text{};                  // the result's text; empty: the output without thinking
  std::string finish = "stop";
  double step_seconds = 0.01;          // the fake clock moves on by this much per step
  std::function<void(std::size_t step)> before_step{};  // e.g. writes the cancel file
  std::function<void()> on_call{};     // runs before the first step
  std::vector<Json> prompts{};         // the messages of each call
  std::vector<Json> configs{};         // the configuration of each call
  std::size_t made = 0;                // model objects made
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "chat" / "job-1";
    fs::create_directories(folder_);
    files::testing::set_fault_hook([this](std::string_view step, const fs::path& target) {
      if (step == "write" && target == status_path() && fs::exists(target)) {
        records_.push_back(files::read_json(target, json::Bom::Forbidden));
      }
    });
  }
  void TearDown() override { files::testing::set_fault_hook({}); }

  fs::path request_path() const { return folder_ / "request.json"; }
  fs::path status_path() const { return folder_ / "status.json"; }
  fs::path cancel_path() const { return folder_ / "cancel.request"; }
  fs::path lock_file() const { return root_ / "work" / "inference.lock"; }

  void write_request(const Json& request, const std::string& prefix = "") {
    rovuqx::testing::write_file(request_path(), prefix + json::dumps(request));
  }
  // Every record written, the last one included.
  std::vector<Json> records() const {
    std::vector<Json> all = records_;
    if (fs::exists(status_path())) all.push_back(files::read_json(status_path(), json::Bom::Forbidden));
    return all;
  }
  Json final_record() const { return files::read_json(status_path(), json::Bom::Forbidden); }
  std::size_t terminal_records() const {
    std::size_t n = 0;
    for (const Json& record : records()) n += json::get(record, "state") != "running";
    return n;
  }

  // A credential snapshot file that the turn must release.
  std::string snapshot() {
    const std::string id = "0123456789abcdef";
    rovuqx::testing::write_file(snapshot_file(id), "{}");
    return id;
  }
  fs::path snapshot_file(const std::string& id) const { return root_ / ".private" / "api-jobs" / (id + ".json"); }

  // A tiny local Qwen3 folder (tokenizer, config and weights).
  fs::path local_model(const std::string& name = "Qwen3-0.6B") {
    const fs::path folder = root_ / "models" / name;
    fs::create_directories(folder);
    transformers::testing::write_tiny_qwen3(folder);
    return folder;
  }

  // A model factory whose objects answer with `script` and never load a model.
  ModelFactory scripted(Script& script) {
    return [this, &script](const Json& cfg, progress::Status status) {
      ++script.made;
      auto models = std::make_unique<engine::Models>(cfg, std::move(status), engine::ModelsOptions{.clock = &clock_});
      engine::Models* self = models.get();
      models->replace_generate([this, &script, self](const Json& messages, const engine::GenerateOptions& options) {
        script.prompts.push_back(messages);
        script.configs.push_back(self->cfg());
        if (script.on_call) script.on_call();
        std::string output;
        for (std::size_t i = 0; i < script.chunks.size(); ++i) {
          if (script.before_step) script.before_step(i);
          clock_.advance(std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(script.step_seconds)));
          output += script.chunks[i];
          if (options.on_tokens) options.on_tokens(static_cast<std::int64_t>(i + 1));
          if (options.on_text) options.on_text(output);
        }
        // As the model object does: the text without its thinking blocks.
        return engine::Generation{script.text.empty() ? engine::detail::clean_output(output, false) : script.text,
                                  script.finish};
      });
      return models;
    };
  }

  RunOptions options(Script& script) {
    return RunOptions{.clock = &clock_, .make_model = scripted(script), .hardware = [] { return Json{{"device", "cpu"}}; }};
  }

  rovuqx::testing::DataRoot root_;
  fs::path folder_;
  HookedClock clock_;
  std::vector<Json> records_;
};

}  // namespace rovuqx::dialogue_worker::testing
