// The model-step settings page through its entry points.
#include "code/flow_preferences/tests/fixture.h"
#include "runtime/routes.h"

namespace rovuqx::flow_preferences::testing {
namespace {

using Page = Flow;

// Calls the model-step handlers in process, on a fixture with its models installed: one test reads
// the page and posts its revision back with a reset, the other reads the page while the profile
// store is unusable.
TEST_F(Page, ServerEntryPointsDescribeAndSave) {
  install_models();
  auto call = [](const std::string& method, Json body = nullptr) {
    for (const auto& route : runtime::flow_routes()) {
      if (route.method == method && route.path == "/api/model-steps") return route.handler({method, route.path, {}, body});
    }
    // Reached when no route matches, so a missing entry point can't pass unnoticed.
    throw std::runtime_error("no route");
  };
  const Json page = call("GET");
  const Json saved = call("POST", {{"revision", page["revision"]}, {"reset", true}});
  EXPECT_EQ(saved["revision"], "ea699c9b2dc24bd21cbc");
  expect_error<ValueError>([&] { call("POST", "text"); }, "模型步骤设置格式无效");
}

TEST_F(Page, ThePageLoadsWhileTheProfileStoreCannotBe) {
  install_models();
  // Valid JSON of the wrong shape: a list holding a number.
  rovuqx::testing::write_file(root() / ".private" / "api-profiles.json", "[1]");
  Json page;
  for (const auto& route : runtime::flow_routes()) {
    if (route.method == "GET" && route.path == "/api/model-steps")
      page = route.handler({"GET", route.path, {}, nullptr});
  }
  // Without a matching route page stays null, and this stops the test before it is indexed.
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["online_profiles"], Json::array());
  // rfind from position 0 returns 0 only for a prefix, so the detail after the colon may vary.
  EXPECT_EQ(page["online_profiles_error"].get<std::string>().rfind("API 配置文件无法读取，已保持原样：", 0), 0u)
      << page["online_profiles_error"];
  EXPECT_EQ(page["stages"].size(), 5u);
}

}  // namespace
}  // namespace rovuqx::flow_preferences::testing
