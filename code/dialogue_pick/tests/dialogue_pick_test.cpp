// The default chat model: the configured model, the built-in name, the smallest model, none; and
// the same choices over a real model scan.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/model_tree.h"
#include "base/testing/testing.h"
#include "code/dialogue_pick/dialogue_pick.h"

namespace rovuqx::dialogue_pick {
namespace {

namespace fs = std::filesystem;

Json model(const std::string& path, const Json& name, const Json& bytes) {
  Json record{{"path", path}};
  if (!name.is_null()) record["name"] = name;
  if (!bytes.is_null()) record["bytes"] = bytes;
  return record;
}

TEST(DefaultModel, ChoosesConfiguredThenBuiltInThenSmallest) {
  const Json none;
  // The scan's records name resolved paths: "/m/a" itself on Linux, "<drive>:\m\a" on Windows.
  const std::string resolved_a = files::utf8(files::resolve(files::path_from_utf8("/m/a")));
  struct Case {
    const char* what;
    std::string chat_model;
    Json models;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"configured, resolved", "/m/x/../a", Json::array({model("/m/b-qwen3-0.6b", "Qwen3-0.6B", 1), model(resolved_a, "A", 9)}), resolved_a},
      {"configured, not installed", "/m/gone", Json::array({model("/m/a", "A", 1), model("/m/q", "qwen3-0.6b-instruct", 9)}), "/m/q"},
      {"first built-in in order wins", "", Json::array({model("/m/q2", "Qwen3-0.6B-GGUF", 99), model("/m/q1", "Qwen3-0.6B", 1)}), "/m/q2"},
      {"built-in by folder name", "", Json::array({model("/m/a", "A", 1), model("/m/Qwen3-0.6B", "Chat", 9)}), "/m/Qwen3-0.6B"},
      {"no digit after the name", "", Json::array({model("/m/q", "Qwen3-0.6B2", 9), model("/m/s", "S", 5)}), "/m/s"},
      {"no letter before the name", "", Json::array({model("/m/q", "xQwen3-0.6B", 9), model("/m/s", "S", 5)}), "/m/s"},
      {"smallest by bytes", "", Json::array({model("/m/a", "A", 7), model("/m/b", "B", 3), model("/m/c", "C", 5)}), "/m/b"},
      {"equal bytes: folded name", "", Json::array({model("/m/1", "beta", 3), model("/m/2", "Alpha", 3)}), "/m/2"},
      {"equal keys: earlier record", "", Json::array({model("/m/1", "a", 3), model("/m/2", "A", 3)}), "/m/1"},
      {"absent bytes count as 0", "", Json::array({model("/m/1", "a", 3), model("/m/2", "z", none)}), "/m/2"},
      {"absent name counts as empty", "", Json::array({model("/m/1", "a", 3), model("/m/2", none, 3)}), "/m/2"},
      {"explicit empty list", "/m/a", Json::array(), ""},
  };
  for (const Case& c : cases) {
    const Json cfg{{"chat_model", c.chat_model}, {"model_root", "/unused"}};
    EXPECT_EQ(default_model(cfg, c.models), c.expected) << c.what;
  }
}

TEST(DefaultModel, ScansTheConfiguredFoldersAndResolvesTheChosenPath) {
  const testing::DataRoot root;
  const fs::path models = root / "models";
  model_tree::text_model(models / "Big", model_tree::with_weights(5000));
  model_tree::text_model(models / "Small", model_tree::with_weights(2000));
  const std::string big = (models / "Big").string();

  EXPECT_EQ(default_model(Json{{"model_root", models.string()}}), (models / "Small").string());
#ifndef _WIN32  // the Windows build makes no symbolic links (mingw's std::filesystem has none)
  // A chosen path through a link, with "..", is found in its resolved form.
  fs::create_directory_symlink(models, root / "linked");
  const std::string through_link = (root / "linked" / "Small" / ".." / "Big").string();
  EXPECT_EQ(default_model(Json{{"model_root", models.string()}, {"chat_model", through_link}}), big);
#endif
  EXPECT_EQ(default_model(Json{{"model_root", models.string()}, {"chat_model", (models / "Small" / ".." / "Big").string()}}), big);
  // "model_roots" wins over "model_root".
  EXPECT_EQ(default_model(Json{{"model_root", models.string()}, {"model_roots", Json::array({(root / "none").string()})}}), "");
  // Discovery needs "model_root", as text: another value is refused in a sentence of ours.
  EXPECT_THROW(default_model(Json{{"chat_model", big}}), ValueError);
  rovuqx::testing::expect_error<ValueError>([] { default_model(Json{{"model_root", 3}}); },
                                            "设置中的 model_root 必须是模型文件夹的路径文本");
  rovuqx::testing::expect_error<ValueError>(
      [&] { default_model(Json{{"model_root", models.string()}, {"model_roots", Json::array({models.string(), nullptr})}}); },
      "设置中的 model_roots 必须是模型文件夹的路径文本");
  // Empty settings are replaced by the current ones.
  model_tree::write(root / "settings.json", json::dumps(Json{{"model_root", models.string()}, {"chat_model", big}}));
  EXPECT_EQ(default_model(Json::object()), big);
}

}  // namespace
}  // namespace rovuqx::dialogue_pick
