// Shared fixture of the engine_models tests: a data root, tiny model folders made by the test, and
// a recording status callback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/testing/testing.h"
#include "code/engine_models/engine_models.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::engine::testing {

namespace fs = std::filesystem;

struct Reported {
  std::string phase;
  std::string message;
  Json extra;
};

class ModelsTest : public ::testing::Test {
 protected:
  // A recording status callback.
  progress::Status recorder() {
    return [this](const std::string& phase, const std::string& message, const Json& extra) {
      reported_.push_back({phase, message, extra});
    };
  }
  std::vector<std::string> messages(std::string_view phase) const {
    std::vector<std::string> out;
    for (const Reported& r : reported_)
      if (r.phase == phase) out.push_back(r.message);
    return out;
  }

  // A tiny Qwen3 instruction model folder below the data root.
  fs::path qwen(const std::string& name = "Qwen3-0.6B") {
    const fs::path folder = temp_ / "models" / name;
    fs::create_directories(folder);
    tiny_ = transformers::testing::write_tiny_qwen3(folder);
    return folder;
  }
  // A folder holding only a config.json (and, when asked, a safetensors file).
  fs::path config_only(const std::string& name, const Json& config, bool safetensors = true) {
    const fs::path folder = temp_ / "models" / name;
    rovuqx::testing::write_file(folder / "config.json", json::dumps(config));
    if (safetensors) rovuqx::testing::write_file(folder / "model.safetensors", "");
    return folder;
  }

  rovuqx::testing::TempDir temp_;
  std::vector<Reported> reported_;
  transformers::testing::TinyQwen tiny_;
};

// A scripted `generate` for one Models: answers in order (an answer "!" + text raises ValueError
// with that text), and records every call with the stage in effect.
struct Call {
  Json messages;
  GenerateOptions options;
  std::optional<std::string> active_stage;
  Json cfg;
};
class Script {
 public:
  Script(Models& models, std::vector<std::string> answers) : answers_(std::move(answers)) {
    models.replace_generate([this, &models](const Json& messages, const GenerateOptions& options) {
      calls.push_back({messages, options, options.stage ? options.stage : models.active_stage(), models.cfg()});
      if (next_ >= answers_.size()) throw std::runtime_error("no scripted answer left");
      const std::string& answer = answers_[next_++];
      if (answer.starts_with("!")) throw ValueError(answer.substr(1));
      return Generation{answer, std::nullopt};
    });
  }
  std::vector<Call> calls;
  // The content of the last message of call i.
  std::string user(std::size_t i) const { return calls.at(i).messages.back()["content"].get<std::string>(); }
  std::string system(std::size_t i) const { return calls.at(i).messages.front()["content"].get<std::string>(); }

 private:
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
};

}  // namespace rovuqx::engine::testing
