/*
 * Checks the limit parsing, the two limit records and the turn budget, mostly through tables of
 * inputs and expected results. Records are often compared as dumped text, which pins the key order
 * as well as the values. The online cases build API profiles in memory, while the local cases
 * write real configuration files into a temporary folder that is made before each test and removed
 * after it. The expected source texts repeat the constants of the implementation, so a change of
 * wording has to be made in both places.
 */
#include "code/token_budget/token_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"

namespace rovuqx::token_budget {
namespace {

namespace fs = std::filesystem;

TEST(TokenLimit, AcceptsOnlyIntegersAndDigitStringsInRange) {
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
  };
  // The 26-digit string would overflow a 64-bit integer if it were simply accumulated, and the
  // largest unsigned value would turn negative if it were read as signed. 2147483647 and
  // 2147483648 sit on either side of the upper limit. 4096.0 is refused although it is a whole
  // number, because the JSON type decides.
  const Case cases[] = {
      {true, std::nullopt},
      {false, std::nullopt},
      {"4096", 4096},
      {"８１９２", 8192},  // full-width digits
      {"٤٠٩٦", 4096},      // Arabic-Indic digits
      {" 4096", std::nullopt},
      {"4,096", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1_000", std::nullopt},
      {"²", std::nullopt},  // a digit, but not a decimal one
      {"", std::nullopt},
      {"0", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {0, std::nullopt},
      {-4096, std::nullopt},
      {2147483647, 2147483647},
      {2147483648LL, std::nullopt},
      {std::uint64_t{18446744073709551615ULL}, std::nullopt},
      {4096.0, std::nullopt},
      {32768.0, std::nullopt},
      {Json::array({4096}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_limit(c.value), c.expected) << c.value.dump();
}

TEST(ModelMetadata, TakesTheFirstValidFieldOfEachKey) {
  struct Case {
    const char* entry;
    const char* expected;
  };
  // Priority comes from the field list in model_metadata, not from the entry: context_length wins
  // over max_model_len in the first case. An invalid field does not block the later ones, so null
  // and 4096.0 are passed over until 2048 is found. The case that names output first still expects
  // window, input, output, the order in which the keys are inserted.
  const Case cases[] = {
      {R"({"context_length": "32768", "max_model_len": 65536})", R"({"window":32768})"},
      {R"({"context_window": 0, "context_length": 8000})", R"({"window":8000})"},
      {R"({"context_window": null, "max_context_length": 4096.0, "max_model_len": 2048})", R"({"window":2048})"},
      {R"({"max_completion_tokens": 8192})", R"({"output":8192})"},
      {R"({"max_output_tokens": true, "max_completion_tokens": 100, "max_input_length": "7"})",
       R"({"input":7,"output":100})"},
      {R"({"max_output_tokens": 1, "max_input_tokens": 2, "context_window": 3})", R"({"window":3,"input":2,"output":1})"},
      {R"({})", R"({})"},
      {R"([1, 2])", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_metadata(Json::parse(c.entry)).dump(), c.expected) << c.entry;
}

Json profile(const char* base_url, Json metadata = nullptr) {
  Json p = {{"base_url", base_url}};
  // With null metadata the key is left out entirely, so such a profile tests the absent key rather
  // than a stored null.
  if (!metadata.is_null()) p["model_metadata"] = std::move(metadata);
  return p;
}

TEST(OnlineLimits, RecordKeysSourcesAndTheDeepSeekTable) {
  // Even an empty profile yields a record with every key; unknown limits are null, and only
  // default_limit gets a number, the fallback of 200000.
  EXPECT_EQ(online_limits(Json::object(), "m").dump(),
            R"({"model_limit":null,"input_limit":null,"output_limit":null,"default_limit":200000,)"
            R"("runtime_limit":null,"source":"服务商未公布上限"})");

  const char* official = "https://api.deepseek.com/v1";
  Json table = online_limits(profile(official), "deepseek-v4-pro");
  EXPECT_EQ(table["model_limit"], 1048576);
  EXPECT_EQ(table["default_limit"], 1048576);
  EXPECT_EQ(table["source"], "DeepSeek 官方规格");

  // A window stored from the model list beats the built-in table, even though host and model both
  // match it: 65536 is kept, not 1048576.
  Json stored = online_limits(profile(official, {{"deepseek-v4-pro", {{"window", 65536}, {"output", 8192}}}}),
                              "deepseek-v4-pro");
  EXPECT_EQ(stored["model_limit"], 65536);
  EXPECT_EQ(stored["output_limit"], 8192);
  EXPECT_EQ(stored["source"], "模型列表");

  // The stored input and output limits still count when the window comes from the table.
  Json mixed = online_limits(profile("https://API.DeepSeek.com:443", {{"deepseek-flash", {{"input", 1000}}}}),
                             "deepseek-flash");
  // The upper-case host and the :443 port still match the table, because only the lowered host
  // name is compared.
  EXPECT_EQ(mixed["model_limit"], 1048576);
  EXPECT_EQ(mixed["input_limit"], 1000);
  EXPECT_EQ(mixed["source"], "DeepSeek 官方规格");

  // Each pair fails the table match in one way: another host, another letter case in the model, a
  // model not in the table, a URL without a host, a host that merely begins with the official
  // name, and an unclosed bracket that cannot be split.
  for (const auto& [url, model] : std::initializer_list<std::pair<const char*, const char*>>{
           {"https://api.example.com/v1", "deepseek-v4-pro"},
           {official, "DEEPSEEK-V4-PRO"},
           {official, "deepseek-chat"},
           {"api.deepseek.com/v1", "deepseek-v4-pro"},  // no scheme: no host
           {"https://api.deepseek.com.evil.example/v1", "deepseek-v4-pro"},
           {"https://[api.deepseek.com/v1", "deepseek-v4-pro"}}) {
    Json record = online_limits(profile(url), model);
    EXPECT_EQ(record["model_limit"], nullptr) << url << " " << model;
    EXPECT_EQ(record["source"], "服务商未公布上限") << url << " " << model;
  }
  // User information before the @ is not part of the host name, so this URL still matches.
  EXPECT_EQ(online_limits(profile("https://user@api.deepseek.com"), "deepseek-v4-flash")["model_limit"], 1048576);
}

TEST(OnlineLimits, InputLimitStandsInForAnUnknownWindow) {
  // With no window the input limit becomes the default, and the source stays the model list
  // because a published number was used.
  Json input = online_limits(profile("https://x.example", {{"m", {{"input", 120000}}}}), "m");
  EXPECT_EQ(input["model_limit"], nullptr);
  EXPECT_EQ(input["input_limit"], 120000);
  EXPECT_EQ(input["default_limit"], 120000);
  EXPECT_EQ(input["source"], "模型列表");

  // An output limit alone is reported but says nothing about the context size, so the default
  // stays 200000 and the source says unpublished.
  Json output = online_limits(profile("https://x.example", {{"m", {{"output", 8192}}}}), "m");
  EXPECT_EQ(output["output_limit"], 8192);
  EXPECT_EQ(output["default_limit"], 200000);
  EXPECT_EQ(output["source"], "服务商未公布上限");

  // Malformed stored data is unknown, never an error.
  Json bad = online_limits({{"base_url", 5}, {"model_metadata", {{"m", {{"window", "abc"}, {"input", -1}}}}}}, "m");
  EXPECT_EQ(bad["default_limit"], 200000);
}

TEST(UrlHostname, FollowsUrlSplitting) {
  // Surrounding spaces, an embedded newline, user information, port and brackets are all dropped.
  // A leading // is enough to mark a host, while a bare host.example is taken as a path and gives
  // an empty result, as does the bracket that is never closed.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.deepseek.com/v1", "api.deepseek.com"},
      {"  HTTPS://Api.DeepSeek.COM:8443/x", "api.deepseek.com"},
      {"https://a:b@host.example?q", "host.example"},
      {"//host.example/v1", "host.example"},
      {"https://api.deep\nseek.com", "api.deepseek.com"},
      {"https://[::1]:8080/", "::1"},
      {"https://api.deepsee\u212A.com/", "api.deepseek.com"},  // KELVIN SIGN lowers to k
      {"https://[::1/", ""},
      {"host.example", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(detail::url_hostname(url), host) << url;
}

class LocalLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("rovuqx-tb-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died earlier may have left a folder of the same name, as process ids are reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const char* name, const std::string& bytes) {
    // Binary mode keeps byte order marks and invalid bytes exactly as given. The temporary stream
    // closes at the end of the statement, so the file is complete before local_limits reads it.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  fs::path dir_;
};

TEST_F(LocalLimits, EmptyFolderAndRuntimeBudgetByDevice) {
  Json record = local_limits(dir_, "auto");
  EXPECT_EQ(record.dump(),
            R"({"model_limit":null,"runtime_limit":8192,"default_limit":200000,"input_limit":null,)"
            R"("output_limit":null,"source":"本地配置未公布上限"})");
  // The device is compared exactly: "AUTO" and the empty string get the smaller runtime budget
  // like any other device.
  for (const char* device : {"cpu", "cuda", "", "AUTO"}) EXPECT_EQ(local_limits(dir_, device)["runtime_limit"], 4096);
  EXPECT_EQ(local_limits(dir_ / "missing", "auto")["default_limit"], 200000);
}

TEST_F(LocalLimits, NestedSectionReplacesTheTopLevel) {
  write("config.json", R"({"text_config": {"max_position_embeddings": 40960}, "max_position_embeddings": 1000})");
  Json record = local_limits(dir_, "auto");
  EXPECT_EQ(record["model_limit"], 40960);
  EXPECT_EQ(record["default_limit"], 40960);
  EXPECT_EQ(record["source"], "本地模型配置");

  // A non-empty section without any known field: the top level is not consulted, the tokenizer decides.
  write("config.json", R"({"text_config": {"hidden_size": 8}, "max_position_embeddings": 1000})");
  write("tokenizer_config.json", "\xEF\xBB\xBF{\"model_max_length\": 32768}");
  // The section's lack of a known field does not bring back the top-level 1000. The tokenizer file
  // starts with a byte order mark, which must be accepted for 32768 to be found.
  EXPECT_EQ(local_limits(dir_, "cpu")["model_limit"], 32768);

  // An empty section falls through to llm_config, then to the top level.
  write("config.json", R"({"text_config": {}, "llm_config": {"seq_length": "2048"}, "n_ctx": 7})");
  EXPECT_EQ(local_limits(dir_, "cpu")["model_limit"], 2048);
  write("config.json", R"({"text_config": {}, "n_ctx": 0, "seq_length": 777})");
  // The tokenizer file written above still says 32768, so 777 also shows that a top-level field is
  // preferred to it. The zero in n_ctx is invalid and is skipped.
  EXPECT_EQ(local_limits(dir_, "cpu")["model_limit"], 777);
  write("config.json", R"({"text_config": "not an object", "n_ctx": 7})");
  // A non-empty string counts as a section, so it replaces the top level and n_ctx 7 is lost; not
  // being an object, it has no fields and the tokenizer decides.
  EXPECT_EQ(local_limits(dir_, "cpu")["model_limit"], 32768);
}

TEST_F(LocalLimits, UnreadableFilesCountAsEmpty) {
  // This number is far above the accepted range, so the tokenizer file cannot supply a limit and
  // hide what happens to config.json below.
  write("tokenizer_config.json", R"({"model_max_length": 1000000000000000019884624838656})");
  for (const std::string& config : {std::string("{not json"), std::string("[1, 2]"), std::string("{\"n_ctx\": \"\xff\"}"),
                                    std::string("\xEF\xBB\xBF\xEF\xBB\xBF{}")}) {
    write("config.json", config);
    Json record = local_limits(dir_, "auto");
    EXPECT_EQ(record["model_limit"], nullptr) << config;
    EXPECT_EQ(record["source"], "本地配置未公布上限");
  }
  // The regular file has to go first, since a directory cannot be created under a name that a file
  // holds.
  fs::remove(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json");  // a folder where the file should be
  EXPECT_EQ(local_limits(dir_, "auto")["model_limit"], nullptr);
}

TEST(Budgets, RequestIsKeptAndCappedOnlyInTheEffectiveBudget) {
  // The runtime limit is the tighter cap here, so a request between 8192 and 40960 is lowered by
  // it alone.
  const Json local = {{"model_limit", 40960}, {"runtime_limit", 8192}, {"default_limit", 40960}};
  const Json online = {{"model_limit", nullptr}, {"runtime_limit", nullptr}, {"default_limit", 200000}};
  struct Case {
    const Json* limits;
    Json manual;
    std::int64_t requested, effective;
  };
  // Null, "abc", 0 and true are no valid requests and fall back to default_limit. 16000 is kept as
  // requested but runs as 8192, and 2048 is below both caps. The online record's null limits cap
  // nothing, so 300000 passes through.
  const Case cases[] = {
      {&local, nullptr, 40960, 8192}, {&local, "abc", 40960, 8192}, {&local, 0, 40960, 8192},
      {&local, true, 40960, 8192},    {&local, "16000", 16000, 8192}, {&local, 2048, 2048, 2048},
      {&online, nullptr, 200000, 200000}, {&online, 300000, 300000, 300000},
  };
  for (const auto& c : cases) {
    Budgets b = budgets(*c.limits, c.manual);
    EXPECT_EQ(b.requested, c.requested) << c.manual.dump();
    EXPECT_EQ(b.effective, c.effective) << c.manual.dump();
  }
  // This record has no runtime_limit key at all; a missing cap acts like a null one.
  Budgets big = budgets({{"model_limit", 131072}, {"default_limit", 131072}}, 1000000);
  EXPECT_EQ(big.requested, 1000000);
  EXPECT_EQ(big.effective, 131072);

  EXPECT_THROW(budgets(Json::object()), ValueError);
  // A valid request means default_limit is not looked at, so the empty record that threw above is
  // accepted.
  EXPECT_EQ(budgets(Json::object(), 5).effective, 5);
}

}  // namespace
}  // namespace rovuqx::token_budget
