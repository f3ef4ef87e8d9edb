#include "platform/transformers/model_config.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::transformers {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::write_json;

ModelConfig config_of(const Json& raw) { return ModelConfig::from_json(raw, "config.json"); }

TEST(ModelConfig, ReadsConfigWithOrWithoutByteOrderMark) {
  TempDir dir;
  write_file(dir.path() / "config.json", "\xEF\xBB\xBF{\"model_type\": \"qwen3\", \"architectures\": [\"Qwen3ForCausalLM\"]}");
  const auto config = ModelConfig::load(dir.path());
  EXPECT_EQ(config.model_type(), "qwen3");
  EXPECT_EQ(config.architectures(), std::vector<std::string>{"Qwen3ForCausalLM"});
  write_file(dir.path() / "config.json", "{\"model_type\": ");
  EXPECT_THROW(ModelConfig::load(dir.path()), ValueError);
  write_file(dir.path() / "config.json", "[]");
  EXPECT_THROW(ModelConfig::load(dir.path()), ValueError);
  EXPECT_THROW(ModelConfig::load(dir.path() / "nowhere"), FileNotFoundError);
}

TEST(ModelConfig, Qwen3SizesDefaultAndCheck) {
  Json raw = {{"vocab_size", 100}, {"hidden_size", 64}, {"intermediate_size", 128}, {"num_hidden_layers", 2},
              {"num_attention_heads", 4}, {"eos_token_id", {1, 2}}};
  auto c = Qwen3Config::from(config_of(raw));
  EXPECT_EQ(c.num_key_value_heads, 4);
  EXPECT_EQ(c.head_dim, 16);
  EXPECT_EQ(c.eos_token_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(c.rope_theta, 10000.0);

  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"hidden_size", "64", "模型配置字段 hidden_size 无效：应为整数，实际为 \"64\"（config.json）"},
      {"num_hidden_layers", 0, "模型配置字段 num_hidden_layers 无效：应为正整数，实际为 0（config.json）"},
      {"head_dim", 15, "模型配置字段 head_dim 无效：旋转位置编码需要偶数维度（config.json）"},
      {"hidden_act", "gelu", "模型配置字段 hidden_act 无效：不支持的激活函数 gelu（config.json）"},
      {"use_sliding_window", true, "模型配置字段 use_sliding_window 无效：不支持滑动窗口注意力（config.json）"},
      {"eos_token_id", "two", "模型配置字段 eos_token_id 无效：应为非负整数或其列表（config.json）"},
  };
  for (const auto& k : cases) {
    Json bad = raw;
    bad[k.key] = k.value;
    try {
      Qwen3Config::from(config_of(bad));
      ADD_FAILURE() << k.key;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  Json scaled = raw;
  scaled["rope_scaling"] = {{"rope_type", "default"}};
  EXPECT_NO_THROW(Qwen3Config::from(config_of(scaled)));
}

TEST(ModelConfig, MarianDecoderStartsFromThePadTokenUnlessConfigured) {
  Json raw = {{"vocab_size", 50},      {"d_model", 16},         {"encoder_layers", 1},           {"decoder_layers", 1},
              {"encoder_attention_heads", 2}, {"decoder_attention_heads", 2}, {"encoder_ffn_dim", 32},
              {"decoder_ffn_dim", 32}, {"pad_token_id", 49},    {"eos_token_id", 0}};
  auto c = MarianConfig::from(config_of(raw));
  EXPECT_EQ(c.decoder_start_token_id, 49);
  EXPECT_EQ(c.decoder_vocab_size, 50);
  EXPECT_EQ(c.max_position_embeddings, 512);
  raw["decoder_start_token_id"] = 50;
  EXPECT_THROW(MarianConfig::from(config_of(raw)), ValueError);
}

TEST(GenerationConfig, PrefersItsOwnFileAndFallsBackToTheModelConfig) {
  TempDir dir;
  write_json(dir.path() / "config.json", {{"eos_token_id", 7}, {"num_beams", 6}, {"max_length", 300}});
  auto config = ModelConfig::load(dir.path());
  auto fallback = GenerationConfig::load(dir.path(), config);
  EXPECT_EQ(fallback.eos_token_ids, std::vector<std::int64_t>{7});
  EXPECT_EQ(fallback.num_beams, 6);
  EXPECT_EQ(fallback.max_length, 300);

  write_json(dir.path() / "generation_config.json",
             {{"eos_token_id", {3, 4}}, {"bad_words_ids", {{9}, {1, 2}}}, {"early_stopping", "never"},
              {"renormalize_logits", true}, {"temperature", 0.6}});
  auto own = GenerationConfig::load(dir.path(), config);
  EXPECT_EQ(own.eos_token_ids, (std::vector<std::int64_t>{3, 4}));
  EXPECT_FALSE(own.num_beams.has_value()) << "the model config is not merged in";
  EXPECT_EQ(own.bad_words_ids, (TokenRows{{9}, {1, 2}}));
  EXPECT_EQ(own.early_stopping, false);
  EXPECT_EQ(own.renormalize_logits, true);
  EXPECT_DOUBLE_EQ(*own.temperature, 0.6);

  write_json(dir.path() / "generation_config.json", {{"bad_words_ids", {9}}});
  EXPECT_THROW(GenerationConfig::load(dir.path(), config), ValueError);
}

}  // namespace
}  // namespace rovuqx::transformers
