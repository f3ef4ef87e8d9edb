#include "code/remote_models/client_internal.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::remote_models::testing {
namespace {

const std::string kIncompatible = "模型列表接口返回结构不兼容，请手动填写模型 ID 并测试最小对话";

TEST_F(Store, AModelListIsParsedSortedAndStored) {
  const std::string id = save({{"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}, {"models", {"old"}}});
  const Json cfg = profile({.profile_id = id});
  struct Case {
    Json answer;
    Json ids;
    Json metadata;
  };
  const std::vector<Case> cases = {
      {{{"data", {{{"id", "b"}}, {{"id", "a"}, {"context_length", 8192}}, "x", {{"id", nullptr}}, {{"id", 0}}, {{"name", "c"}}}}},
       {"a", "b"},
       {{"b", Json::object()}, {"a", {{"window", 8192}}}}},
      {{{"data", {{{"id", 7}}}}}, {"7"}, {{"7", Json::object()}}},
      {{{"data", {{{"id", "m"}, {"max_output_tokens", 1000}}, {{"id", "m"}}}}}, {"m"}, {{"m", Json::object()}}},
      {{{"data", {{{"id", "m9"}}, {{"id", "m10"}}, {{"id", "a"}}, {{"id", "B"}}, {{"id", "é"}}}}},
       {"B", "a", "m10", "m9", "é"},
       {{"m9", Json::object()}, {"m10", Json::object()}, {"a", Json::object()}, {"B", Json::object()}, {"é", Json::object()}}},
      {{{"data", Json::array()}}, Json::array(), Json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::model_list(cfg, c.answer), c.ids) << c.answer;
    const Json stored = profile({.profile_id = id});
    EXPECT_EQ(stored["models"], c.ids);
    EXPECT_EQ(stored["model_metadata"].dump(), c.metadata.dump());
  }

  const std::string before = bytes(store());
  for (const Json& shape : {Json::array(), Json{{"data", Json::object()}}, Json{{"models", Json::array()}}, Json("x")}) {
    EXPECT_EQ(refusal([&] { detail::model_list(cfg, shape); }), kIncompatible) << shape;
  }
  EXPECT_EQ(bytes(store()), before);
}

TEST_F(Store, AListForAProfileThatChangedMeanwhileIsReturnedButNotStored) {
  const std::string id = save({{"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}, {"models", {"kept"}}});
  const Json cfg = profile({.profile_id = id});
  save({{"id", id}, {"api_key", "sk-2"}});  // re-keyed after the copy was taken
  const std::string before = bytes(store());
  EXPECT_EQ(detail::model_list(cfg, {{"data", {{{"id", "new"}}}}}), Json({"new"}));
  EXPECT_EQ(bytes(store()), before);
  save({{"id", id}, {"base_url", "https://other.example.com"}});
  EXPECT_EQ(detail::model_list(profile({.profile_id = id}), {{"data", {{{"id", "new"}}}}}), Json({"new"}));
  EXPECT_EQ(profile({.profile_id = id})["models"], Json({"new"}));
}

TEST_F(Online, ARefreshStoresIntoTheProfileItWasAskedFor) {
  provider_.get("/v1/models", answer({{"object", "list"},
                                      {"data", {{{"id", "qwen-max"}, {"max_input_tokens", 30000}}, {{"id", "deepseek-chat"}}}}}));
  const std::string asked = profile_for("sk-a", "m");
  const std::string active = profile_for("sk-b", "m");  // made active
  ASSERT_NE(asked, active);
  EXPECT_EQ(models(asked), Json({"deepseek-chat", "qwen-max"}));
  const Json stored = profile({.profile_id = asked});
  EXPECT_EQ(stored["models"], Json({"deepseek-chat", "qwen-max"}));
  EXPECT_EQ(stored["model_metadata"]["qwen-max"], Json({{"input", 30000}}));
  EXPECT_FALSE(profile({.profile_id = active}).contains("model_metadata"));
  EXPECT_EQ(provider_.seen().back().header("Authorization"), "Bearer sk-a");
  EXPECT_EQ(entries(jobs()), 0u);
  // Without an id the active profile is refreshed.
  models();
  EXPECT_EQ(profile({.profile_id = active})["models"], Json({"deepseek-chat", "qwen-max"}));
}

TEST_F(Online, AFailedRefreshLeavesNoSnapshotAndNoChange) {
  provider_.get("/v1/models", answer("upstream down", 500, "text/plain"));
  expect_error<ValueError>([] { models(); }, "请先配置在线 API");
  expect_error<ValueError>([] { models("0123456789abcdef"); }, "所选 API 配置不存在，请重新选择");
  profile_for();
  const std::string before = bytes(store());
  expect_error<ValueError>([] { models(); }, "API 请求失败（500，服务返回错误）：upstream down");
  EXPECT_EQ(bytes(store()), before);
  EXPECT_EQ(entries(jobs()), 0u);
}

TEST_F(Online, AKeyReplacedDuringTheRefreshKeepsTheNewProfile) {
  std::string id;
  provider_.get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    save_profile({{"id", id}, {"api_key", "sk-replaced"}});
    res.set_content(R"({"data": [{"id": "fresh"}]})", "application/json");
  });
  id = profile_for("sk-first");
  const Json before = profile({.profile_id = id});
  EXPECT_EQ(models(id), Json({"fresh"}));
  const Json after = profile({.profile_id = id});
  EXPECT_NE(after["encrypted_key"], before["encrypted_key"]);
  EXPECT_EQ(after["models"], Json::array());
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
