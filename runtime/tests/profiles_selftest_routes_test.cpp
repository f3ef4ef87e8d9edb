// The online-profile page's connection test and model-list refresh through their entry points.
#include "code/remote_models/tests/fake_provider.h"
#include "runtime/routes.h"

namespace rovuqx::remote_models::testing {
namespace {

TEST_F(Online, ThePageTestsAndRefreshesThroughItsEntryPoints) {
  // The provider lists m2 before m1, while each check below expects m1 first, so the order has to
  // come from the routes' side.
  provider_.get("/v1/models", answer({{"data", {{{"id", "m2"}}, {{"id", "m1"}}}}}));
  provider_.chat({answer(reply("OK"))});
  const std::string id = profile_for("sk-page-key");
  auto call = [](const std::string& path, Json body) {
    for (const auto& route : runtime::profile_routes()) {
      if (route.method == "POST" && route.path == path) return route.handler({"POST", path, {}, std::move(body)});
    }
    ADD_FAILURE() << "no route " << path;
    // The lambda's return type is deduced, so this must be a Json like the handler's answer; a
    // bare nullptr would not compile.
    return Json();
  };
  EXPECT_EQ(call("/api/api-profiles/test", {{"id", id}})["models"], Json({"m1", "m2"}));
  // Without a kind the test answers with the model list; kind chat returns the model's reply
  // instead.
  EXPECT_EQ(call("/api/api-profiles/test", {{"id", id}, {"kind", "chat"}, {"model", "m1"}})["answer"], "OK");
  const Json refreshed = call("/api/api-profiles/models", {{"id", id}});
  EXPECT_EQ(refreshed["models"], Json({"m1", "m2"}));
  // The outer profiles is the page's listing and the inner one its array, so the refreshed models
  // must show in the profile too.
  EXPECT_EQ(refreshed["profiles"]["profiles"][0]["models"], Json({"m1", "m2"}));
  EXPECT_EQ(refreshed.dump().find("sk-page-key"), std::string::npos);
  EXPECT_EQ(refreshed.dump().find("encrypted_key"), std::string::npos);
  expect_error<ValueError>([&] { call("/api/api-profiles/test", {{"kind", "ping"}}); }, "无效测试类型");
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
