// Shared fixture of the flow_preferences tests: a fresh data root with its own settings, a small
// model tree and a real profile store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/remote_models/remote_models.h"
#include "base/testing/model_tree.h"

namespace rovuqx::flow_preferences::testing {

namespace fs = std::filesystem;

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ROVUQX_FLOW_PREFERENCES_FILE", "ROVUQX_PRIVATE_DIR", "ROVUQX_PROMPT_TEMPLATES_FILE",
                             "ROVUQX_MODEL_PATHS_FILE"})
      ::unsetenv(name);
    ::setenv("ROVUQX_PROJECT_ROOT", (root_ / "install").c_str(), 1);
    fs::create_directories(models());
    write_settings();
  }
  void TearDown() override { ::unsetenv("ROVUQX_PROJECT_ROOT"); }

  fs::path root() const { return root_.path(); }
  fs::path models() const { return root_ / "models"; }
  fs::path prefs() const { return root_ / ".private" / "flow-preferences.json"; }
  fs::path jobs() const { return root_ / ".private" / "api-jobs"; }
  std::string qwen() const { return (models() / "Qwen3-0.6B").string(); }
  std::string llama() const { return (models() / "Llama-Helper").string(); }
  std::string marian() const { return (models() / "opus-mt-en-zh").string(); }
  std::string paddle() const { return (models() / "PaddleOCR-VL-1.6").string(); }

  // settings.json: the model folders and default OCR folder, with `extra` laid over them.
  void write_settings(const Json& extra = Json::object()) {
    Json cfg = {{"model_root", models().string()}, {"document_model", paddle()}};
    for (const auto& [key, value] : extra.items()) cfg[key] = value;
    files::atomic_json(root_ / "settings.json", cfg);
  }

  // The usual tree: the default instruction model, a second instruction model, a Marian model
  // and the default OCR model.
  void install_models(bool with_qwen = true) {
    if (with_qwen) model_tree::text_model(qwen());
    model_tree::text_model(llama());
    model_tree::marian_model(marian());
    document_model(paddle());
  }
  static void document_model(const fs::path& folder, std::size_t weight_bytes = 2000) {
    model_tree::vision_model(folder, "PaddleOCRVLForConditionalGeneration", weight_bytes, "preprocessor_config.json");
  }

  // Saved profiles: a chat service and an online recognition service.
  std::string chat_profile() {
    return remote_models::save_profile(Json{{"create", true},
                                            {"base_url", "https://chat.example.com/v1"},
                                            {"api_key", "sk-chat"},
                                            {"model", "deepseek-chat"},
                                            {"name", "对话服务"}})["id"];
  }
  std::string ocr_profile() {
    return remote_models::save_profile(Json{{"create", true},
                                            {"base_url", "https://ocr.example.com/v1"},
                                            {"api_key", "sk-ocr"},
                                            {"model", "qwen-vl-ocr"},
                                            {"name", "识别服务"}})["id"];
  }

  std::size_t snapshot_files() const {
    if (!fs::exists(jobs())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(jobs()), fs::directory_iterator()));
  }

  rovuqx::testing::TempDir root_;
};

using rovuqx::testing::expect_error;

}  // namespace rovuqx::flow_preferences::testing
