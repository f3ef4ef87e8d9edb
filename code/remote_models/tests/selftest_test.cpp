/*
 * Runs the profile self-test over HTTP against a fake provider and checks its result, the requests
 * it sends and what it leaves on disk. The default kind reads the model list and stores what it
 * learns in the profile. The "chat" kind sends one short message, or a picture of a formula when
 * the model is a recognition model. The tests also look into jobs() afterwards, because a
 * self-test must leave no snapshot there, whether it succeeds or fails.
 */
#include "code/remote_models/tests/fake_provider.h"
#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::remote_models::testing {
namespace {

TEST_F(Online, TheConnectionTestRefreshesTheModelList) {
  // The list is served as z, a and must come back sorted. The context_length of "a" ends up in the
  // profile's metadata as window 4096.
  provider_.get("/v1/models", answer({{"data", {{{"id", "z"}}, {{"id", "a"}, {"context_length", 4096}}}}}));
  const std::string id = profile_for();
  const Json result = test_profile();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["kind"], "connection");
  EXPECT_EQ(result["message"], "连接及认证成功；模型列表接口可用");
  EXPECT_EQ(result["models"], Json({"a", "z"}));
  EXPECT_TRUE(result["elapsed_ms"].is_number_integer());
  // Zero is valid, since a local answer can take less than a millisecond.
  EXPECT_GE(result["elapsed_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(result["profile_id"], id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>({"ok", "kind", "message", "models", "elapsed_ms", "profile_id"}));
  EXPECT_EQ(profile({.profile_id = id})["model_metadata"]["a"], Json({{"window", 4096}}));
  EXPECT_EQ(entries(jobs()), 0u);
}

TEST_F(Online, TheDialogueTestSendsNoDocumentText) {
  const std::string long_answer(400, 'K');
  provider_.chat({answer(reply("OK")), answer(reply(long_answer))});
  const std::string id = profile_for("sk-test-key", "m-profile");
  const Json result = test_profile({.kind = "chat"});
  // The elapsed time is copied from the result itself, so the other members can be compared
  // exactly.
  EXPECT_EQ(result, Json({{"ok", true}, {"kind", "chat"}, {"message", "最小对话测试成功，未发送文稿"}, {"answer", "OK"},
                          {"usage", {{"completion_tokens", 3}}}, {"elapsed_ms", result["elapsed_ms"]}, {"profile_id", id}}));
  const Json body = provider_.seen().at(0).json();
  EXPECT_EQ(body, Json({{"model", "m-profile"},
                        {"messages", Json::array({{{"role", "user"}, {"content", "This is a connectivity test. Reply only OK."}}})},
                        {"max_tokens", 32},
                        {"stream", false}}));
  // A reply of 400 characters is cut to 300 in the result. The model given here replaces the
  // profile's for this test only.
  EXPECT_EQ(test_profile({.profile_id = id, .kind = "chat", .model = "other"})["answer"], std::string(300, 'K'));
  EXPECT_EQ(provider_.seen().at(1).json()["model"], "other");
  EXPECT_EQ(entries(jobs()), 0u);
}

// The formula is compared without dollar signs, braces and spaces, so the first two answers both
// pass as 2+3=5. The third is well formed but has the wrong sum, and a working connection alone is
// not enough.
TEST_F(Online, ARecognitionModelMustReadTheTestFormula) {
  const std::vector<std::string> answers = {"$2+3=5$", "{2} + {3} = {5}", "2 + 3 = 6"};
  std::vector<FakeProvider::Handler> handlers;
  // One handler per answer, used up in order by the three calls below.
  for (const std::string& text : answers) handlers.push_back(answer(reply(text)));
  provider_.chat(handlers);
  profile_for("sk-test-key", "qwen-vl-ocr-latest");
  EXPECT_EQ(test_profile({.kind = "chat"})["answer"], "$2+3=5$");
  EXPECT_EQ(test_profile({.kind = "chat"})["message"], "测试通过，已读出图片中的公式");
  expect_error<ValueError>([] { test_profile({.kind = "chat"}); }, "已连通服务，但未正确读出测试图中的 2 + 3 = 5");
  EXPECT_EQ(entries(jobs()), 0u);

  const Json body = provider_.seen().at(0).json();
  EXPECT_EQ(body["model"], "qwen-vl-ocr-latest");
  EXPECT_EQ(body["max_tokens"], 128);
  // The picture comes before the prompt in the message.
  const Json& content = body["messages"][0]["content"];
  EXPECT_EQ(content[0]["type"], "image_url");
  const std::string url = content[0]["image_url"]["url"];
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo")) << url.substr(0, 40);
  EXPECT_EQ(content[1], Json({{"type", "text"}, {"text", "Formula Recognition:"}}));
}

TEST_F(Online, AFailedOrRefusedTestLeavesNoSnapshot) {
  provider_.chat({answer("{\"error\": \"no such model\"}", 404)});
  expect_error<ValueError>([] { test_profile({.kind = "recognize"}); }, "无效测试类型");
  // The folder itself must be missing: an invalid kind is refused before a snapshot is begun.
  EXPECT_FALSE(fs::exists(jobs()));
  expect_error<ValueError>([] { test_profile(); }, "请先配置在线 API");
  EXPECT_TRUE(provider_.seen().empty());

  // An empty model in the profile stops the chat test before sending. Naming one in the options
  // gets past that check, so the queued 404 is met only by the last call.
  profile_for("sk-test-key", "");
  expect_error<ValueError>([] { test_profile({.kind = "chat"}); }, "请填写模型 ID 后再测试对话");
  expect_error<ValueError>(
      [] { test_profile({.kind = "chat", .model = "m"}); },
      "API 请求失败（404，接口或模型不存在，请检查 Base URL 和模型 ID）：{\"error\": \"no such model\"}");
  EXPECT_EQ(entries(jobs()), 0u);
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
