/*
 * Checks folder lookup, the merging of settings, the network switch and file writes. Each test
 * gets its own data root, which SetUp creates and names in ROVUQX_ROOT, so a settings.json written
 * by one test is not seen by the next. Other state belongs to the whole process: tests that set
 * ROVUQX_PROJECT_ROOT unset it again, while the network prohibition stays on once its test has
 * run.
 */
#include "platform/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using rovuqx::testing::set_environment;

namespace {

// An installation folder as this system spells it, and its model folders as text.
#ifdef _WIN32
constexpr const char* kInstall = "C:\\Program Files\\RovuQX";
// These paths are compared but not opened, so they need not exist.
constexpr const char* kElsewhere = "D:\\elsewhere";
constexpr char kSeparator = '\\';
#else
constexpr const char* kInstall = "/opt/rovuqx";
constexpr const char* kElsewhere = "/elsewhere";
constexpr char kSeparator = '/';
#endif
std::string in_install(const std::string& relative) {
  std::string text = std::string(kInstall) + kSeparator + relative;
  // Starts behind the installation prefix, so just the relative part is respelled: on Windows
  // "models/x" becomes "models\x".
  std::replace(text.begin() + std::string(kInstall).size(), text.end(), '/', kSeparator);
  return text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rovuqx::testing::make_unique_folder("rovuqx-settings");
    set_environment("ROVUQX_ROOT", files::utf8(root_));
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
    // statement, so the file is complete before the next read.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  fs::path root_;
};

TEST_F(SettingsTest, RootFollowsTheEnvironmentAtEveryCall) {
  EXPECT_EQ(settings::root(), root_);
  set_environment("ROVUQX_ROOT", kElsewhere);
  EXPECT_EQ(settings::root(), fs::path(kElsewhere));
}

TEST_F(SettingsTest, ModuleBindingCanPointOneModuleElsewhere) {
  settings::RootBinding binding;
  // An unset binding follows the data root; the override below must not leak into
  // settings::root().
  EXPECT_EQ(binding(), root_);
  binding.set("/trial/root");
  EXPECT_EQ(binding(), fs::path("/trial/root"));
  EXPECT_EQ(settings::root(), root_);
  binding.reset();
  EXPECT_EQ(binding(), root_);
}

TEST_F(SettingsTest, ConfigReadsTheFileAnewOverTheModelFolderDefaults) {
  set_environment("ROVUQX_PROJECT_ROOT", kInstall);
  EXPECT_EQ(settings::config(), (Json{{"model_root", in_install("models")},
                                      {"document_model", in_install("models/PaddleOCR-VL-1.6")},
                                      {"vision_model", in_install("models/Qwen3-VL-2B-Instruct")}}));
  // The first three bytes are the UTF-8 byte-order mark, which must not spoil the parse.
  write("settings.json", "\xEF\xBB\xBF{\"recognizer\": \"auto\"}");
  EXPECT_EQ(settings::config()["recognizer"], "auto");
  // Rewritten between two calls with nothing reset, so a cached record would fail the checks
  // below.
  write("settings.json", "{\"recognizer\": \"mineru\", \"model_root\": \"/data/models\"}");
  Json cfg = settings::config();
  EXPECT_EQ(cfg["recognizer"], "mineru");
  EXPECT_EQ(cfg["model_root"], "/data/models");
  EXPECT_EQ(cfg["document_model"], in_install("models/PaddleOCR-VL-1.6"));
  // Unset for the tests that follow in this process.
  set_environment("ROVUQX_PROJECT_ROOT", std::nullopt);
}

TEST_F(SettingsTest, ConfigRefusesAFileThatIsNotAnObject) {
  // Valid JSON of the wrong kind; the second file does not parse at all. Callers get the same
  // exception type for both.
  write("settings.json", "[1, 2]");
  EXPECT_THROW(settings::config(), ValueError);
  write("settings.json", "{broken");
  EXPECT_THROW(settings::config(), ValueError);
}

TEST_F(SettingsTest, ProhibitedNetworkAllowsOnlyLoopback) {
  // Has to come before the prohibition, which cannot be lifted again.
  settings::check_host_allowed("api.example.com");  // allowed until prohibited
  settings::prohibit_external_network();
  ASSERT_TRUE(settings::external_network_prohibited());
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "LOCALHOST"}) {
    EXPECT_NO_THROW(settings::check_host_allowed(host)) << host;
  }
  // Look-alikes: names that merely begin like a loopback host, a private address, and the IPv6
  // neighbour of ::1.
  for (const char* host : {"api.example.com", "127.example.com", "10.0.0.1", "::2", "localhost.evil"}) {
    EXPECT_THROW(settings::check_host_allowed(host), RuntimeError) << host;
  }
}

TEST_F(SettingsTest, ProjectRootPrefersTheEnvironment) {
  set_environment("ROVUQX_PROJECT_ROOT", kInstall);
  EXPECT_EQ(settings::project_root(root_), fs::path(kInstall));
  set_environment("ROVUQX_PROJECT_ROOT", std::nullopt);
  // Without the variable the result depends on where the test program lies, so no exact path can
  // be expected.
  EXPECT_FALSE(settings::project_root(root_).empty());
}

// A write without fsync, as progress reports use it, lays the record out byte for byte as the
// durable one, so a reader cannot tell them apart.
TEST_F(SettingsTest, UnsyncedWritesMatchTheDurableOnes) {
  // Text outside ASCII, nesting and a fraction give differences in escaping, indentation or number
  // format a chance to show.
  const Json record = {{"phase", "提取"}, {"issues", Json::array({{{"page", 1}}})}, {"updated", 1.5}};
  settings::atomic_json(root_ / "durable.json", record);
  settings::atomic_json(root_ / "quick.json", record, files::WriteOptions{.sync = false});
  EXPECT_EQ(files::read_bytes(root_ / "quick.json"), files::read_bytes(root_ / "durable.json"));
  settings::atomic_text(root_ / "quick.txt", "页", files::WriteOptions{.sync = false});
  EXPECT_EQ(files::read_bytes(root_ / "quick.txt"), "页");
}

}  // namespace
