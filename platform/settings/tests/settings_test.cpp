#include "platform/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/errors.h"

namespace fs = std::filesystem;
using namespace rovuqx;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rovuqx-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("ROVUQX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  fs::path root_;
};

TEST_F(SettingsTest, RootFollowsTheEnvironmentAtEveryCall) {
  EXPECT_EQ(settings::root(), root_);
  ::setenv("ROVUQX_ROOT", "/elsewhere", 1);
  EXPECT_EQ(settings::root(), fs::path("/elsewhere"));
}

TEST_F(SettingsTest, ModuleBindingCanPointOneModuleElsewhere) {
  settings::RootBinding binding;
  EXPECT_EQ(binding(), root_);
  binding.set("/trial/root");
  EXPECT_EQ(binding(), fs::path("/trial/root"));
  EXPECT_EQ(settings::root(), root_);
  binding.reset();
  EXPECT_EQ(binding(), root_);
}

TEST_F(SettingsTest, ConfigReadsTheFileAnewOverTheModelFolderDefaults) {
  ::setenv("ROVUQX_PROJECT_ROOT", "/opt/rovuqx", 1);
  EXPECT_EQ(settings::config(), (Json{{"model_root", "/opt/rovuqx/models"},
                                      {"document_model", "/opt/rovuqx/models/PaddleOCR-VL-1.6"},
                                      {"vision_model", "/opt/rovuqx/models/Qwen3-VL-2B-Instruct"}}));
  write("settings.json", "\xEF\xBB\xBF{\"recognizer\": \"auto\"}");
  EXPECT_EQ(settings::config()["recognizer"], "auto");
  write("settings.json", "{\"recognizer\": \"mineru\", \"model_root\": \"/data/models\"}");
  Json cfg = settings::config();
  EXPECT_EQ(cfg["recognizer"], "mineru");
  EXPECT_EQ(cfg["model_root"], "/data/models");
  EXPECT_EQ(cfg["document_model"], "/opt/rovuqx/models/PaddleOCR-VL-1.6");
  ::unsetenv("ROVUQX_PROJECT_ROOT");
}

TEST_F(SettingsTest, ConfigRefusesAFileThatIsNotAnObject) {
  write("settings.json", "[1, 2]");
  EXPECT_THROW(settings::config(), ValueError);
  write("settings.json", "{broken");
  EXPECT_THROW(settings::config(), ValueError);
}

TEST_F(SettingsTest, ProhibitedNetworkAllowsOnlyLoopback) {
  settings::check_host_allowed("api.example.com");  // allowed until prohibited
  settings::prohibit_external_network();
  ASSERT_TRUE(settings::external_network_prohibited());
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "LOCALHOST"}) {
    EXPECT_NO_THROW(settings::check_host_allowed(host)) << host;
  }
  for (const char* host : {"api.example.com", "127.example.com", "10.0.0.1", "::2", "localhost.evil"}) {
    EXPECT_THROW(settings::check_host_allowed(host), RuntimeError) << host;
  }
}

TEST_F(SettingsTest, ProjectRootPrefersTheEnvironment) {
  ::setenv("ROVUQX_PROJECT_ROOT", "/opt/rovuqx", 1);
  EXPECT_EQ(settings::project_root(root_), fs::path("/opt/rovuqx"));
  ::unsetenv("ROVUQX_PROJECT_ROOT");
  EXPECT_FALSE(settings::project_root(root_).empty());
}

// A write without fsync, as progress reports use it, lays the record out byte for byte as the
// durable one, so a reader cannot tell them apart.
TEST_F(SettingsTest, UnsyncedWritesMatchTheDurableOnes) {
  const Json record = {{"phase", "提取"}, {"issues", Json::array({{{"page", 1}}})}, {"updated", 1.5}};
  settings::atomic_json(root_ / "durable.json", record);
  settings::atomic_json(root_ / "quick.json", record, files::WriteOptions{.sync = false});
  EXPECT_EQ(files::read_bytes(root_ / "quick.json"), files::read_bytes(root_ / "durable.json"));
  settings::atomic_text(root_ / "quick.txt", "页", files::WriteOptions{.sync = false});
  EXPECT_EQ(files::read_bytes(root_ / "quick.txt"), "页");
}

}  // namespace
