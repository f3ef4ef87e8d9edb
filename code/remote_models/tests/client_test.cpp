#include <signal.h>

#include <future>

#include "base/interrupts.h"

#include "code/remote_models/client_internal.h"
#include "code/remote_models/tests/fake_provider.h"
#include "platform/settings/settings.h"

namespace rovuqx::remote_models::testing {
namespace {

TEST_F(Online, SendsTheConventionalHeadersAndBodies) {
  provider_.get("/v1/models", answer({{"data", Json::array()}}));
  provider_.post("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  profile_for("sk-test-key");

  EXPECT_EQ(request("/models"), Json({{"data", Json::array()}}));
  EXPECT_EQ(request("/echo", Json::object()), Json::object());
  EXPECT_EQ(request("/echo", {{"text", "中文"}}), Json({{"text", "中文"}}));

  const auto seen = provider_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  for (const Seen& one : seen) {
    EXPECT_EQ(one.header("Content-Type"), "application/json");
    EXPECT_EQ(one.header("User-Agent"), "RovuQX/0.6");
    EXPECT_EQ(one.header("Authorization"), "Bearer sk-test-key");
    EXPECT_FALSE(one.has("Accept"));
  }
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[2].body, "{\"text\": \"中文\"}");

  // Without a stored key no Authorization header goes out.
  profile_for("");
  request("/models");
  EXPECT_FALSE(provider_.seen().back().has("Authorization"));
}

TEST_F(Online, ReadsJsonInTheEncodingsJsonAllows) {
  // An ASCII text in code units of `width` bytes, optionally behind a byte-order mark.
  auto wide = [](std::string_view text, int width, bool big, bool bom) {
    std::string out;
    auto put = [&](unsigned cp) {
      for (int i = 0; i < width; ++i) {
        const int shift = 8 * (big ? width - 1 - i : i);
        out += static_cast<char>((cp >> shift) & 0xFF);
      }
    };
    if (bom) put(0xFEFF);
    for (char c : text) put(static_cast<unsigned char>(c));
    return out;
  };
  const std::string json = "{\"a\": 1}";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"utf8bom", "\xEF\xBB\xBF" + json},       {"utf16le", wide(json, 2, false, false)},
      {"utf16be", wide(json, 2, true, false)},   {"utf16bom", wide(json, 2, true, true)},
      {"utf32le", wide(json, 4, false, false)},  {"utf32bom", wide(json, 4, false, true)},
  };
  for (const auto& [name, body] : bodies) provider_.get("/v1/" + name, answer(body));
  profile_for();
  for (const auto& [name, body] : bodies) EXPECT_EQ(request("/" + name), Json({{"a", 1}})) << name;
}

TEST_F(Online, StatusesBecomeChineseMessagesWithTheBodyQuoted) {
  const std::string long_body = [] {
    std::string text;
    for (int i = 0; i < 700; ++i) text += "错";  // 3 bytes each: 1600 bytes end inside a character
    return text;
  }();
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, "bad key sk-test-key", "API 请求失败（401，密钥无效或认证失败）：bad key [密钥已隐藏]"},
      {403, "no", "API 请求失败（403，当前密钥无权访问该接口或模型）：no"},
      {404, "missing", "API 请求失败（404，接口或模型不存在，请检查 Base URL 和模型 ID）：missing"},
      {429, "", "API 请求失败（429，请求受限或额度不足）："},
      {500, long_body, "API 请求失败（500，服务返回错误）：" + text::head(long_body, 533) + "\xEF\xBF\xBD"},
      // A redirect that names no target is an error answer like any other.
      {302, "moved", "API 请求失败（302，服务返回错误）：moved"},
  };
  for (const Case& c : cases) {
    provider_.get("/v" + std::to_string(c.status) + "/models", answer(c.body, c.status, "text/plain"));
  }
  profile_for();
  for (const Case& c : cases) {
    // Each case has a base URL of its own, so it is stored in a profile of its own.
    save({{"create", true}, {"make_default", true}, {"api_key", "sk-test-key"},
          {"base_url", provider_.base().substr(0, provider_.base().size() - 3) + "/v" + std::to_string(c.status)}});
    EXPECT_EQ(refusal([] { request("/models"); }), c.expected) << c.status;
  }
}

TEST_F(Online, ARedirectIsRefusedAndItsTargetNeverContacted) {
  FakeProvider target;
  target.get("/v1/models", answer({{"data", Json::array()}}));
  target.post("/v1/chat/completions", answer(reply("hi")));
  const std::string location = target.base() + "/models";
  provider_.get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  provider_.chat({[](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/v1/elsewhere");  // relative
  }});
  profile_for();
  const std::string refused = "API 返回重定向，请填写最终服务地址";
  EXPECT_EQ(refusal([] { request("/models"); }), refused);
  EXPECT_EQ(refusal([] { request("/chat/completions", Json::object()); }), refused);
  EXPECT_EQ(refusal([] { request_stream("/chat/completions", Json::object(), {.on_text = [](const std::string&) {}}); }),
            refused);
  EXPECT_TRUE(target.seen().empty());
  EXPECT_EQ(provider_.seen().size(), 3u);
}

TEST_F(Online, AnswersThatAreNoJsonAreRefused) {
  provider_.get("/v1/empty", answer(""));
  provider_.get("/v1/html", answer("<html><body>login</body></html>", 200, "text/html"));
  provider_.get("/v1/binary", answer("\xFF\xFE\x41", 200, "application/octet-stream"));
  profile_for();
  for (const char* path : {"/empty", "/html", "/binary"}) {
    EXPECT_EQ(refusal([&] { request(path); }), "API 返回的内容不是有效 JSON，请检查接口地址") << path;
  }
}

TEST_F(Online, EveryWaitIsBoundedByTheTimeOut) {
  provider_.get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    provider_.hold();
    res.set_content("{}", "application/json");
  });
  profile_for();
  EXPECT_EQ(refusal([] { request("/models", nullptr, {}, 200ms); }), "无法连接 API：等待超时（0.2 秒内没有收到数据）");
  provider_.release();

  // A port that was free a moment ago: nobody listens there.
  int port = 0;
  {
    httplib::Server bound;
    port = bound.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
  }
  save({{"create", true}, {"make_default", true}, {"base_url", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_TRUE(refusal([] { request("/models"); }).starts_with("无法连接 API："));
}

// A stop request to the process ends a wait for the service long before its time-out, so that a
// stopped worker ends through its own clean-up.
TEST_F(Online, AStopRequestEndsAWaitForTheService) {
  provider_.get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    provider_.hold();
    res.set_content("{}", "application/json");
  });
  profile_for();
  interrupts::install();
  auto stopping = std::async(std::launch::async, [&] {
    while (provider_.seen().empty()) std::this_thread::sleep_for(5ms);
    process::terminate_pid(process::current_pid());
  });
  try {
    request("/models", nullptr, {}, 60s);
    ADD_FAILURE() << "the wait ran on";
  } catch (const interrupts::Interrupted& stop) {
    EXPECT_EQ(stop.signal, SIGTERM);
  }
  stopping.get();
  interrupts::testing::reset();
  provider_.release();
}

// A store written by a migration or by hand is checked again when a request is made, before the key
// is decrypted or anything is sent.
TEST_F(Online, TheBaseUrlIsCheckedWhenTheRequestIsMade) {
  profile_for();
  const std::string base = provider_.base();
  const std::string port = base.substr(17, base.size() - 17 - 3);
  struct Case {
    std::string base_url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://api.example.com/v1", "远程 API 请使用 HTTPS；本机服务可使用 HTTP 回环地址"},
      {"http://127.0.0.2:" + port + "/v1", "远程 API 请使用 HTTPS；本机服务可使用 HTTP 回环地址"},
      {"ftp://127.0.0.1:" + port + "/v1", "请输入有效的 API Base URL，例如 https://服务地址/v1"},
      {"file:///etc/passwd", "请输入有效的 API Base URL，例如 https://服务地址/v1"},
      {"http://user:pw@127.0.0.1:" + port + "/v1", "请输入有效的 API Base URL，例如 https://服务地址/v1"},
      {"http://127.0.0.1:" + port + "/v1?x=1", "请输入有效的 API Base URL，例如 https://服务地址/v1"},
      {"https://{WorkspaceId}.example.com", "请把服务地址中的 {WorkspaceId} 替换为百炼控制台的业务空间 ID"},
      {"", "请先配置在线 API"},
  };
  const Json sealed = profile()["encrypted_key"];
  for (const Case& c : cases) {
    store_raw({{"id", "0123456789abcdef"}, {"base_url", c.base_url}, {"encrypted_key", sealed}});
    EXPECT_EQ(refusal([] { request("/models"); }), c.expected) << c.base_url;
    EXPECT_EQ(refusal([] { request_stream("/chat/completions", Json::object(), {.on_text = [](const std::string&) {}}); }),
              c.expected)
        << c.base_url;
  }
  EXPECT_TRUE(provider_.seen().empty());

  // The client connects only to the scheme and host that were checked.
  detail::HttpRequest mismatch{.url = "http://127.0.0.1:" + port + "/v1/models", .scheme = "http", .host = "localhost"};
  EXPECT_EQ(refusal([&] { detail::HttpExchange exchange(mismatch); }), "请输入有效的 API Base URL，例如 https://服务地址/v1");
}

TEST_F(Online, CredentialsThatCannotBeUsedFailBeforeAnythingIsSent) {
  const std::string id = profile_for();
  EXPECT_EQ(refusal([] { request("/models", nullptr, {.snapshot = "ABCDEF0123456789"}); }), "无效 API 配置快照");
  EXPECT_EQ(refusal([] { request("/models", nullptr, {.snapshot = "0123456789abcdef"}); }), "API 配置快照不存在");
  EXPECT_EQ(refusal([] { request("/models", nullptr, {.profile_id = "0123456789abcdef"}); }),
            "所选 API 配置不存在，请重新选择");

  store_raw({{"id", id}, {"base_url", provider_.base()}, {"encrypted_key", "sb1:not-a-sealed-key"}});
  EXPECT_EQ(refusal([] { request("/models"); }), "无法解密已保存的 API 密钥，请在本机重新输入真实密钥并保存");

  for (const char* key : {"sk-密钥", "sk-\xC3\xA9\xE2\x82\xAC"}) {
    profile_for(key);
    EXPECT_EQ(refusal([] { request("/models"); }), "API 密钥或请求头含有不支持的字符，请复制控制台中的真实密钥") << key;
  }
  EXPECT_TRUE(provider_.seen().empty());
}

TEST(Redact, HidesTheKeyItsPercentFormAndEveryBearerToken) {
  struct Case {
    std::string message;
    std::string key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"key sk-a/b+c=ü in url sk-a%2Fb%2Bc%3D%C3%BC", "sk-a/b+c=ü", "key [密钥已隐藏] in url [密钥已隐藏]"},
      {"Authorization: bearer  tok.en-1, next", "", "Authorization: Bearer [密钥已隐藏], next"},
      {"{\"auth\": \"BEARER abc\"}", "", "{\"auth\": \"Bearer [密钥已隐藏]\"}"},
      {"{'h': 'Bearer x'} Bearer y}", "", "{'h': 'Bearer [密钥已隐藏]'} Bearer [密钥已隐藏]}"},
      {"Bearer\tsk-1 and sk-1", "sk-1", "Bearer [密钥已隐藏] and [密钥已隐藏]"},
      {"nothing here", "", "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::redact(c.message, c.key), c.expected) << c.message;
  EXPECT_EQ(detail::redact_value(Json(42)), "42");
  EXPECT_EQ(detail::redact_value(Json({{"message", "Bearer q"}})), "{'message': 'Bearer [密钥已隐藏]'}");
  EXPECT_EQ(detail::percent_encoded("a-_.~ /"), "a-_.~%20%2F");
}

// Runs in a child process: the prohibition cannot be lifted again.
TEST_F(Store, AProhibitedNetworkReachesNoExternalHost) {
  write(store(), R"({"active_id": "0123456789abcdef",
                     "profiles": [{"id": "0123456789abcdef", "base_url": "https://api.example.com/v1"}]})");
  EXPECT_EXIT(
      {
        settings::prohibit_external_network();
        try {
          request("/models");
        } catch (const RuntimeError& error) {
          std::exit(std::string(error.what()) == "当前任务未启用在线模型，禁止访问外部网络：api.example.com" ? 0 : 1);
        } catch (...) {
        }
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
