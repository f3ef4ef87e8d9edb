/*
 * Checks the plan and the hardware report against settings files written to a private data root,
 * covering defaults, precedence and unusable values.
 */
#include "platform/outside/automatic/automatic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "base/process.h"

namespace fs = std::filesystem;
using namespace rovuqx;

namespace {

class Automatic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; clearing the folder first
    // removes what an earlier run with the same id left.
    root_ = fs::temp_directory_path() / ("rovuqx-auto-" + std::to_string(rovuqx::process::current_pid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    rovuqx::process::set_environment("ROVUQX_ROOT", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(Automatic, PlanHasTheFiveKeysWithDefaults) {
  const Json plan = automatic::policy();
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(plan.dump(),
            R"({"recognizer":"auto","device":"auto","provider":"local","text_model":null,"online_model":null})");
  EXPECT_EQ(automatic::policy(nullptr), plan);
}

TEST_F(Automatic, RequestWinsOverSettingsAndUnusableValuesFallThrough) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // policy() reads it.
  std::ofstream(root_ / "settings.json")
      << R"({"recognizer": "mineru", "device": "cpu", "provider": "online", "text_model": "/m/qwen",
            "online_model": "deepseek-chat"})";
  // The empty recognizer and the numeric text_model fall through to the settings, and the device
  // is ignored although "cuda" is a valid choice. Only provider and online_model win.
  const Json plan = automatic::policy(
      {{"provider", "local"}, {"online_model", "kimi-k2"}, {"recognizer", ""}, {"device", "cuda"}, {"text_model", 3}});
  EXPECT_EQ(plan, Json({{"recognizer", "mineru"}, {"device", "cpu"}, {"provider", "local"},
                        {"text_model", "/m/qwen"}, {"online_model", "kimi-k2"}}));
  EXPECT_EQ(automatic::policy({{"provider", "cloud"}})["provider"], "online");
  EXPECT_THROW(automatic::policy(Json::array()), ValueError);
}

// This build's tensor runtime has no CUDA, so every device setting describes the CPU.
TEST_F(Automatic, HardwareIsTheCpuWithoutACudaDevice) {
  // "tpu" is not an allowed choice, so it counts as "auto".
  for (const char* device : {"auto", "cuda", "cpu", "tpu"}) {
    std::ofstream(root_ / "settings.json") << R"({"device": ")" << device << R"("})";
    EXPECT_EQ(automatic::hardware(), Json({{"device", "cpu"}, {"cuda", false}, {"vram_gb", 0.0}})) << device;
  }
}

}  // namespace
