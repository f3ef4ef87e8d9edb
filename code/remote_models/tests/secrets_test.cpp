#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::remote_models::testing {
namespace {

// A provider that quotes the key back in every way it can: the key, its percent-encoded form and
// the Authorization header it received.
TEST_F(Online, TheKeyAppearsInNoMessageAndNoFile) {
  const std::string key = "sk-Secret/Key+1";
  const std::string encoded = "sk-Secret%2FKey%2B1";
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("bad " + key + " url " + encoded + " got " + req.get_header_value("Authorization"), "text/plain");
  };
  provider_.get("/v1/models", echo);
  provider_.chat({stream({event({{"error", {{"message", "bad " + key + " " + encoded}, {"auth", "Bearer " + key}}}})}), echo});
  const std::string id = profile_for(key, "m1");

  std::vector<std::string> messages;
  auto collect = [&](auto call) { messages.push_back(refusal(call)); };
  collect([] { request("/models"); });
  collect([] { request_stream("/chat/completions", Json::object(), {.on_text = [](const std::string&) {}}); });
  collect([] { complete_with_policy(Json::array(), {.model = "m1"}); });
  collect([] { test_profile(); });
  collect([&] { models(id); });
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0],
            "API 请求失败（401，密钥无效或认证失败）：bad [密钥已隐藏] url [密钥已隐藏] got Bearer [密钥已隐藏]");
  EXPECT_EQ(messages[1], "API 流式响应错误：{'message': 'bad [密钥已隐藏] [密钥已隐藏]', 'auth': 'Bearer [密钥已隐藏]'}");
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find(key), std::string::npos) << message;
    EXPECT_EQ(message.find(encoded), std::string::npos) << message;
    EXPECT_EQ(message.find("Bearer sk"), std::string::npos) << message;
  }
  EXPECT_EQ(provider_.seen().at(0).header("Authorization"), "Bearer " + key);

  // Nothing on disk holds the key in any form: the store and snapshots keep only its sealed text.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = bytes(entry.path());
    EXPECT_EQ(content.find(key), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(encoded), std::string::npos) << entry.path();
  }
  EXPECT_EQ(entries(jobs()), 0u);
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
