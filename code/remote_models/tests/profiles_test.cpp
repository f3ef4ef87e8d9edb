#include <atomic>
#include <set>
#include <thread>

#include "base/text.h"
#include "code/remote_models/tests/fixture.h"
#include "platform/outside/secret_box/secret_box.h"

namespace rovuqx::remote_models::testing {
namespace {

const char* const kInvalid = "请输入有效的 API Base URL，例如 https://服务地址/v1";
const char* const kHttps = "远程 API 请使用 HTTPS；本机服务可使用 HTTP 回环地址";
const char* const kPlaceholder = "请把服务地址中的 {WorkspaceId} 替换为百炼控制台的业务空间 ID";
const char* const kVariable =
    "请填服务商控制台给出的真实密钥；MOONSHOT_API_KEY、DEEPSEEK_API_KEY 是环境变量名，不是密钥内容";
const char* const kControl = "API Key 不能包含换行或控制字符";

// Expected result: the normalised URL, or the refusal's text.
struct Case {
  Json input;
  std::string result;
  bool refused;
};

TEST(BaseUrl, NormalisesOrRefusesAsTheEditorRequires) {
  const Case cases[] = {
      {"  https://api.example.com/v1/chat/completions//  ", "https://api.example.com/v1", false},
      {"https://api.example.com/v1/models", "https://api.example.com/v1", false},
      {"https://api.example.com/v1/models/chat/completions", "https://api.example.com/v1", false},
      {"https://api.example.com/v1//chat/completions", "https://api.example.com/v1/", false},
      {"https://Any.Host:9999/Path/v1", "https://Any.Host:9999/Path/v1", false},
      {"HTTP://localhost:8080/v1", "HTTP://localhost:8080/v1", false},
      {"http://LOCALHOST/v1", "http://LOCALHOST/v1", false},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1", false},
      {"http://[::1]:8000/v1", "http://[::1]:8000/v1", false},
      {"https://api.example.com/v1\n", "https://api.example.com/v1", false},
      {"http://api.example.com/v1", kHttps, true},
      {"http://127.0.0.2/v1", kHttps, true},
      {"http://localhost.example.com/v1", kHttps, true},
      {"http://[::ffff:127.0.0.1]/v1", kHttps, true},
      {"https://user:secret@api.example.com/v1", kInvalid, true},
      {"https://user@api.example.com/v1", kInvalid, true},
      {"https://@api.example.com/v1", kInvalid, true},
      {"http://user@localhost/v1", kInvalid, true},
      {"https://api.example.com/v1?region=cn", kInvalid, true},
      {"https://api.example.com/v1?", kInvalid, true},
      {"https://api.example.com/v1#top", kInvalid, true},
      {"api.example.com/v1", kInvalid, true},
      {"localhost:8080/v1", kInvalid, true},
      {"ftp://api.example.com/v1", kInvalid, true},
      {"https://", kInvalid, true},
      {"https://[::1/v1", kInvalid, true},
      {"https://[127.0.0.1]/v1", kInvalid, true},
      {"https://api.exa mple.com/v1", kInvalid, true},
      {"https://api.exa\tmple.com/v1", kInvalid, true},
      {"https://api.example.com/v1\r\nX-Injected: 1", kInvalid, true},
      {"", kInvalid, true},
      {nullptr, kInvalid, true},
      {false, kInvalid, true},
      {"https://dashscope.aliyuncs.com/{WorkspaceId}/v1", kPlaceholder, true},
      {"ftp://x/{WORKSPACEID}", kPlaceholder, true},
      {"https://user@host/{workspaceid}", kPlaceholder, true},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(detail::url(c.input), c.result) << c.input;
      EXPECT_FALSE(c.refused) << c.input;
    } catch (const ValueError& error) {
      EXPECT_TRUE(c.refused) << c.input << ": " << error.what();
      EXPECT_EQ(error.what(), c.result) << c.input;
    }
  }
}

TEST(BaseUrl, SplitsHostsAsUrllibDoes) {
  const std::pair<const char*, const char*> hosts[] = {
      {"https://API.Example.COM:443/v1", "api.example.com"},
      {"http://[::1]:8000", "::1"},
      {"https://[fe80::1%Zone]/x", "fe80::1%Zone"},
      {"https://u:p@Host.com:1", "host.com"},
      {"https:host.com", ""},
  };
  for (const auto& [input, host] : hosts) EXPECT_EQ(detail::split_url(input).hostname, host) << input;
  const auto parts = detail::split_url("HTTPS://a:b@h/p?q=1#f");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.username, "a");
  EXPECT_EQ(parts.password, "b");
  EXPECT_EQ(parts.path, "/p");
  EXPECT_EQ(parts.query, "q=1");
  EXPECT_EQ(parts.fragment, "f");
}

TEST(ApiKey, CleansWhatAUserPastes) {
  const Case cases[] = {
      {"  Bearer sk-1  ", "sk-1", false},
      {"bearer    sk-2", "sk-2", false},
      {"BEARER sk-3", "sk-3", false},
      {"Bearer Bearer sk-4", "Bearer sk-4", false},
      {"\r\nsk-5\n", "sk-5", false},
      {"   ", "", false},
      {nullptr, "", false},
      {"my-API_KEY-1", "my-API_KEY-1", false},
      {"密钥-😀", "密钥-😀", false},
      {"deepseek_api_key", kVariable, true},
      {"Bearer API_KEY", kVariable, true},
      {" Your_Api_Key ", kVariable, true},
      {"sk-a\nb", kControl, true},
      {"sk\tb", kControl, true},
      {std::string("sk\x01", 3), kControl, true},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(detail::clean_key(c.input), c.result) << c.input;
      EXPECT_FALSE(c.refused) << c.input;
    } catch (const ValueError& error) {
      EXPECT_TRUE(c.refused) << c.input;
      EXPECT_EQ(error.what(), c.result) << c.input;
    }
  }
}

TEST_F(Store, SavesCreateUpdateAndChooseTheActiveProfile) {
  const Json first = save_profile({{"base_url", "https://API.Example.com/v1"}, {"api_key", "Bearer sk-first"},
                                   {"model", " deepseek-chat "}});
  EXPECT_EQ(first["name"], "api.example.com");
  EXPECT_EQ(first["model"], "deepseek-chat");
  EXPECT_EQ(first["key_saved"], true);
  EXPECT_FALSE(first.contains("encrypted_key"));
  const std::string a = first["id"];
  EXPECT_EQ(stored()["active_id"], a);
  const std::string sealed = profile()["encrypted_key"];
  EXPECT_EQ(secret_box::crypt(sealed, true), "sk-first");
  EXPECT_EQ(bytes(store()).find("sk-first"), std::string::npos);

  // Neither id nor create: the active profile is edited.
  EXPECT_EQ(save({{"name", "主账号"}}), a);
  EXPECT_EQ(profile()["name"], "主账号");
  EXPECT_EQ(profile()["model"], "deepseek-chat");
  EXPECT_EQ(profile()["encrypted_key"], sealed);

  const std::string b = save({{"create", true}, {"base_url", "https://b.example.com"}});
  EXPECT_NE(b, a);
  EXPECT_EQ(stored()["active_id"], a);
  const std::string c = save({{"create", true}, {"base_url", "https://c.example.com"}, {"make_default", true}});
  EXPECT_EQ(stored()["active_id"], c);
  EXPECT_EQ(save({{"id", b}, {"create", true}, {"model", "m"}}), b);
  const std::string unknown = "0123456789abcdef";
  EXPECT_EQ(save({{"id", unknown}, {"base_url", "https://d.example.com"}}), unknown);

  const Json list = profiles()["profiles"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], a);
  EXPECT_EQ(list[1]["id"], b);
  EXPECT_EQ(list[1]["model"], "m");
  EXPECT_EQ(list[2]["id"], c);
  EXPECT_EQ(list[3]["id"], unknown);
  EXPECT_EQ(list[1].dump().find("encrypted_key"), std::string::npos);
}

TEST_F(Store, TheKeyAndLimitsFollowTheBaseUrl) {
  const std::string id = save({{"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}, {"models", {"a", "b"}}});
  Json data = stored();
  data["profiles"][0]["model_metadata"] = {{"a", {{"window", 4096}}}};
  write(store(), data.dump());

  Json view = save_profile({{"model", "a"}});
  EXPECT_EQ(view["key_saved"], true);
  EXPECT_EQ(profile()["model_metadata"], Json({{"a", {{"window", 4096}}}}));

  view = save_profile({{"base_url", "https://other.example.com/v1"}});
  EXPECT_EQ(view["key_saved"], false);
  EXPECT_FALSE(profile().contains("model_metadata"));
  EXPECT_EQ(profile()["models"], Json({"a", "b"}));

  save_profile({{"api_key", "sk-2"}});
  EXPECT_EQ(save_profile({{"clear_key", true}})["key_saved"], false);
  EXPECT_EQ(save_profile({{"clear_key", true}, {"api_key", "sk-3"}})["key_saved"], true);
  EXPECT_EQ(secret_box::crypt(profile()["encrypted_key"].get<std::string>(), true), "sk-3");
  EXPECT_EQ(save_profile({{"api_key", "  "}})["key_saved"], true);
  EXPECT_EQ(profile()["id"], id);
}

TEST_F(Store, NamesModelsAndListsAreCutToTheirLimits) {
  const std::string long_name = text::join(std::vector<std::string>(81, "名"), "");
  const std::string long_model = std::string(301, 'm');
  Json models = Json::array();
  models.push_back("dup");
  models.push_back("dup");
  models.push_back(std::string(300, 'x') + "1");
  models.push_back(std::string(300, 'x') + "2");
  for (int i = 0; i < 400; ++i) models.push_back("model-" + std::to_string(i));
  const Json view = save_profile({{"base_url", "https://api.example.com"}, {"name", " " + long_name},
                                  {"model", "  " + long_model + "  "}, {"models", models}});
  EXPECT_EQ(text::length(view["name"].get<std::string>()), 80u);
  EXPECT_EQ(view["name"].get<std::string>().rfind(" 名", 0), 0u);
  EXPECT_EQ(view["model"], std::string(300, 'm'));
  const Json& saved = view["models"];
  ASSERT_EQ(saved.size(), 300u);
  EXPECT_EQ(saved[0], "dup");
  EXPECT_EQ(saved[1], std::string(300, 'x'));
  EXPECT_EQ(saved[2], "model-0");
  EXPECT_EQ(saved[299], "model-297");
}

TEST_F(Store, RefusedEditsChangeNothing) {
  const std::string id = save({{"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}});
  const std::string before = bytes(store());
  expect_error<ValueError>([] { save_profile({{"base_url", "http://api.example.com"}}); }, kHttps);
  expect_error<ValueError>([] { save_profile({{"base_url", "https://u:p@api.example.com"}}); }, kInvalid);
  expect_error<ValueError>([] { save_profile({{"api_key", "MOONSHOT_API_KEY"}}); }, kVariable);
  expect_error<ValueError>([] { save_profile({{"id", "ABCDEF0123456789"}}); }, "API 配置编号无效");
  expect_error<ValueError>([] { save_profile({{"id", "abc"}}); }, "API 配置编号无效");
  expect_error<ValueError>([] { save_profile({{"create", true}}); }, kInvalid);
  expect_error<ValueError>([] { save_profile({{"models", "a,b"}}); }, "模型列表格式无效：应为模型 ID 的列表");
  expect_error<ValueError>([] { save_profile(Json::array()); }, "API 配置请求格式无效：应为 JSON 对象");
  expect_error<ValueError>([] { select_profile("ffffffffffffffff"); }, "API 配置不存在");
  expect_error<ValueError>([] { delete_profile("ffffffffffffffff"); }, "API 配置不存在");
  expect_error<ValueError>([] { delete_profile(nullptr); }, "API 配置不存在");
  EXPECT_EQ(bytes(store()), before);

  // A failed write leaves the store as it was and releases the lock.
  files::testing::set_fault_hook([](std::string_view step, const fs::path&) {
    if (step == "fsync") throw std::runtime_error("磁盘已满");
  });
  EXPECT_THROW(save_profile({{"name", "新名字"}}), OSError);
  files::testing::set_fault_hook({});
  EXPECT_EQ(bytes(store()), before);
  EXPECT_EQ(entries(dir()), 3u);  // the store, its lock file and the key file: no temporary left
  EXPECT_EQ(save({{"id", id}, {"name", "新名字"}}), id);
  EXPECT_EQ(profile()["name"], "新名字");
}

TEST_F(Store, SelectingAndDeletingMoveTheActiveProfile) {
  const std::string a = save({{"create", true}, {"base_url", "https://a.example.com"}});
  const std::string b = save({{"create", true}, {"base_url", "https://b.example.com"}});
  const std::string c = save({{"create", true}, {"base_url", "https://c.example.com"}});
  Json result = select_profile(b);
  EXPECT_EQ(result["active_id"], b);
  EXPECT_EQ(result["profiles"].size(), 3u);
  EXPECT_FALSE(result["profiles"][0].contains("encrypted_key"));

  result = delete_profile(b);
  EXPECT_EQ(result["active_id"], a);
  result = delete_profile(c);
  EXPECT_EQ(result["active_id"], a);
  EXPECT_EQ(result["profiles"].size(), 1u);
  result = delete_profile(a);
  EXPECT_EQ(result.dump(), R"({"active_id":"","profiles":[]})");
  // A save into the emptied store becomes active again.
  const std::string d = save({{"base_url", "https://d.example.com"}});
  EXPECT_EQ(stored()["active_id"], d);
}

TEST_F(Store, FourProcessesCreatingAtOnceLoseNoProfile) {
  const fs::path helper = rovuqx::testing::binary_dir() / "remote_models_create_many";
  const fs::path go = root_ / "go";
  std::vector<process::Process> children;
  for (int i = 0; i < 4; ++i) {
    process::SpawnOptions options;
    options.argv = {helper.string(), go.string(), "25", "p" + std::to_string(i)};
    children.push_back(process::spawn(options));
  }
  // Readers take no lock: every read meanwhile must see a whole store.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        profiles(false);
      } catch (const std::exception&) {
        ++bad;
      }
    }
  });
  std::ofstream(go) << "go";
  for (auto& child : children) EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);

  const Json all = profiles(false);
  ASSERT_EQ(all["profiles"].size(), 100u);
  std::set<std::string> ids, names;
  for (const Json& entry : all["profiles"]) {
    ids.insert(entry["id"].get<std::string>());
    names.insert(entry["name"].get<std::string>());
    const std::string name = entry["name"];
    EXPECT_EQ(secret_box::crypt(entry["encrypted_key"].get<std::string>(), true), "sk-" + name);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(names.size(), 100u);
  EXPECT_TRUE(ids.count(all["active_id"].get<std::string>()));
  EXPECT_EQ(all["active_id"], all["profiles"][0]["id"]);
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
