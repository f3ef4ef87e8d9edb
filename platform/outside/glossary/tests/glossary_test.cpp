#include "platform/outside/glossary/glossary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "base/process.h"

namespace fs = std::filesystem;
using namespace rovuqx;

namespace {

class Glossary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rovuqx-gl-" + std::to_string(rovuqx::process::current_pid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    rovuqx::process::set_environment("ROVUQX_ROOT", root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  void write_settings(const std::string& text) { std::ofstream(root_ / "settings.json") << text; }
  fs::path root_;
};

TEST_F(Glossary, MergesTheSettingsTermsIntoOneCleanList) {
  EXPECT_EQ(glossary::merged(), Json::array());
  write_settings(R"({"glossary": [
      {"source": " Transformer ", "target": "变换器"},
      {"source": "attention", "target": ""},
      "not a term",
      {"source": "BERT", "target": "BERT 模型", "case_sensitive": true},
      {"source": "transformer", "target": "Transformer 模型"},
      {"source": "bert", "target": "伯特", "case_sensitive": 1}]})");
  EXPECT_EQ(glossary::merged(), Json::parse(R"([
      {"source": "transformer", "target": "Transformer 模型", "case_sensitive": false},
      {"source": "BERT", "target": "BERT 模型", "case_sensitive": true},
      {"source": "bert", "target": "伯特", "case_sensitive": true}])"));
}

TEST_F(Glossary, RefusesAGlossaryThatIsNoList) {
  write_settings(R"({"glossary": {"source": "a"}})");
  try {
    glossary::merged();
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "术语表格式无效：应为术语条目的列表");
  }
}

}  // namespace
