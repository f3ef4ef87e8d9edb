#include "code/remote_models/tests/fixture.h"
#include "runtime/routes.h"

namespace rovuqx::remote_models::testing {
namespace {

Json call(const std::string& method, const std::string& path, Json body = nullptr) {
  for (const auto& route : runtime::profile_routes()) {
    if (route.method == method && route.path == path) return route.handler({method, path, {}, std::move(body)});
  }
  ADD_FAILURE() << "no route " << method << " " << path;
  return nullptr;
}

TEST_F(Store, ThePageNeverReceivesAKey) {
  const Json saved = call("POST", "/api/api-profiles",
                          {{"base_url", "https://api.example.com/v1"}, {"api_key", "sk-page-secret"}, {"name", "页"}});
  const std::string id = saved["profile"]["id"];
  EXPECT_EQ(saved["profile"]["key_saved"], true);
  const Json listed = call("GET", "/api/api-profiles");
  EXPECT_EQ(listed["active_id"], id);
  EXPECT_EQ(listed["profiles"][0]["key_saved"], true);
  for (const Json& answer : {saved, listed}) {
    const std::string text = answer.dump();
    EXPECT_EQ(text.find("sk-page-secret"), std::string::npos);
    EXPECT_EQ(text.find("encrypted_key"), std::string::npos);
    EXPECT_EQ(text.find("sb1:"), std::string::npos);
  }
  const std::string other = call("POST", "/api/api-profiles", {{"create", true}, {"base_url", "https://b.example.com"}})["profile"]["id"];
  EXPECT_EQ(call("POST", "/api/api-profiles/select", {{"id", other}})["active_id"], other);
  EXPECT_EQ(call("POST", "/api/api-profiles/delete", {{"id", other}})["active_id"], id);
  expect_refusal([] { call("POST", "/api/api-profiles/delete", Json::object()); }, "API 配置不存在");
  expect_refusal([] { call("POST", "/api/api-profiles", nullptr); }, "请求内容必须是 JSON 对象");
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
