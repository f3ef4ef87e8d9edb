/*
 * Drives the API-profile routes inside the test process: call() picks a handler out of
 * runtime::profile_routes() and runs it, so no port, token or HTTP status takes part. Answers
 * arrive as Json values and refusals as C++ exceptions. The tests run on the Store fixture and
 * look at its files through store(), kept_copies() and bytes(). They hold the routes to three
 * rules: no key in an answer, a defined current profile after each delete, and no use of a damaged
 * store before a reset.
 */
#include "code/remote_models/tests/fixture.h"
#include "runtime/routes.h"

namespace rovuqx::remote_models::testing {
namespace {

const std::string kCorruptPrefix = "API 配置文件无法读取，已保持原样：";

// Method and path must both match exactly. An exception from the handler passes through to the
// caller, which the refusal checks below rely on.
Json call(const std::string& method, const std::string& path, Json body = nullptr) {
  for (const auto& route : runtime::profile_routes()) {
    if (route.method == method && route.path == path) return route.handler({method, path, {}, std::move(body)});
  }
  // ADD_FAILURE records the failure and goes on, so it fits a function that returns a value; the
  // ASSERT_ macros return void and would not compile here.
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
  // Searching the dumped text finds a leaked key under any field name and at any depth.
  for (const Json& answer : {saved, listed}) {
    const std::string text = answer.dump();
    EXPECT_EQ(text.find("sk-page-secret"), std::string::npos);
    EXPECT_EQ(text.find("encrypted_key"), std::string::npos);
    EXPECT_EQ(text.find("sb1:"), std::string::npos);
  }
  // With create set, the save adds a second profile beside the first, so the delete below has a
  // profile to fall back to.
  const std::string other = call("POST", "/api/api-profiles", {{"create", true}, {"base_url", "https://b.example.com"}})["profile"]["id"];
  EXPECT_EQ(call("POST", "/api/api-profiles/select", {{"id", other}})["active_id"], other);
  EXPECT_EQ(call("POST", "/api/api-profiles/delete", {{"id", other}})["active_id"], id);
  expect_error<ValueError>([] { call("POST", "/api/api-profiles/delete", Json::object()); }, "API 配置不存在");
  expect_error<ValueError>([] { call("POST", "/api/api-profiles", nullptr); }, "请求内容必须是 JSON 对象");
}

// The page tells the user which profile is current after the current one is deleted: the answer
// names it, with its public view among the profiles, or none once the last one is gone.
TEST_F(Store, DeletingTheCurrentProfileAnswersWhichIsCurrentNow) {
  std::vector<std::string> ids;
  for (const char* name : {"甲", "乙", "丙"}) {
    ids.push_back(call("POST", "/api/api-profiles", {{"create", true}, {"name", name}, {"base_url", "https://a.example.com/v1"}})
                      ["profile"]["id"]);
  }
  // The first profile stays current although two were created after it, so deleting ids[0] really
  // removes the current one.
  ASSERT_EQ(call("GET", "/api/api-profiles")["active_id"], ids[0]);
  const Json answer = call("POST", "/api/api-profiles/delete", {{"id", ids[0]}});
  EXPECT_EQ(answer["active_id"], ids[1]);
  ASSERT_EQ(answer["profiles"].size(), 2u);
  EXPECT_EQ(answer["profiles"][0]["id"], ids[1]);
  EXPECT_EQ(answer["profiles"][0]["name"], "乙");
  // Deleting a profile that is not current leaves the current one alone.
  EXPECT_EQ(call("POST", "/api/api-profiles/delete", {{"id", ids[2]}})["active_id"], ids[1]);
  const Json last = call("POST", "/api/api-profiles/delete", {{"id", ids[1]}});
  EXPECT_EQ(last["active_id"], "");
  EXPECT_EQ(last["profiles"], Json::array());
}

TEST_F(Store, ADamagedStoreIsRefusedUntilThePageResetsIt) {
  write(store(), "{\"profiles\": [");
  const std::string damaged = kCorruptPrefix + store().string();
  for (const auto& [method, path] :
       {std::pair<std::string, std::string>{"GET", "/api/api-profiles"}, {"POST", "/api/api-profiles/select"}}) {
    try {
      call(method, path, {{"id", "0123456789abcdef"}});
      ADD_FAILURE() << path;
    } catch (const ValueError& error) {
      // rfind with position 0 matches only at the start, so this is a prefix test: text may follow
      // the path, but none may precede the message.
      EXPECT_EQ(std::string(error.what()).rfind(damaged, 0), 0u) << error.what();
    }
  }
  // Comparing the whole dump also fails on an extra field.
  EXPECT_EQ(call("POST", "/api/api-profiles/reset").dump(), R"({"active_id":"","profiles":[]})");
  EXPECT_EQ(call("GET", "/api/api-profiles")["profiles"], Json::array());
  const std::vector<fs::path> kept = kept_copies();
  // The reset sets the damaged file aside: one copy, with the cut-off text byte for byte.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(bytes(kept[0]), "{\"profiles\": [");
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
