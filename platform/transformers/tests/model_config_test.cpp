/*
 * Checks how the text of config.json and generation_config.json becomes typed configurations, and
 * which settings are refused. Some tests write files into a temporary folder and go through load;
 * the others hand a JSON object to config_of and on to one architecture's from. Small builder
 * functions supply short accepted configurations, and rotary_of reduces four architectures to the
 * same pair of rotary values so that one loop can compare them. Where a refusal's message is
 * checked it is compared whole, so rewording it in the parser breaks these tests. No weights are
 * read, and each test builds its own input.
 */
#include "platform/transformers/model_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/errors.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::transformers {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::write_json;

// The second argument is the source name that error messages carry, which is why the expected
// texts end in （config.json） although no file is read on this path.
ModelConfig config_of(const Json& raw) { return ModelConfig::from_json(raw, "config.json"); }

TEST(ModelConfig, ReadsConfigWithOrWithoutByteOrderMark) {
  TempDir dir;
  // The bytes EF BB BF are the UTF-8 byte order mark. The last hex escape ends at the brace only
  // because a brace is not a hex digit; a digit or a letter from a to f in its place would be read
  // as part of the escape.
  write_file(dir.path() / "config.json", "\xEF\xBB\xBF{\"model_type\": \"qwen3\", \"architectures\": [\"Qwen3ForCausalLM\"]}");
  const auto config = ModelConfig::load(dir.path());
  EXPECT_EQ(config.model_type(), "qwen3");
  EXPECT_EQ(config.architectures(), std::vector<std::string>{"Qwen3ForCausalLM"});
  // Truncated JSON and a valid document that is not an object both give ValueError, while a folder
  // that does not exist gives FileNotFoundError, so a caller can tell damaged input from absent
  // input.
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
  // Dividing hidden_size 64 by 4 heads would give 16. Expecting 128 pins the fixed default that
  // applies when the key is left out.
  EXPECT_EQ(c.head_dim, 128) << "the published class does not derive head_dim from hidden_size";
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
    // Each case starts from a fresh copy of the valid object, so exactly one field is wrong and
    // the message cannot stem from an earlier case.
    Json bad = raw;
    bad[k.key] = k.value;
    try {
      Qwen3Config::from(config_of(bad));
      // Unlike FAIL, ADD_FAILURE does not return from the test, so the remaining cases still run
      // when one value is wrongly accepted.
      ADD_FAILURE() << k.key;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  // The mere presence of rope_scaling is no reason for refusal: an object that only names the
  // default type must load.
  Json scaled = raw;
  scaled["rope_scaling"] = {{"rope_type", "default"}};
  EXPECT_NO_THROW(Qwen3Config::from(config_of(scaled)));
}

TEST(ModelConfig, MarianDecoderStartsFromThePadTokenUnlessConfigured) {
  Json raw = {{"vocab_size", 50},      {"d_model", 16},         {"encoder_layers", 1},           {"decoder_layers", 1},
              {"encoder_attention_heads", 2}, {"decoder_attention_heads", 2}, {"encoder_ffn_dim", 32},
              {"decoder_ffn_dim", 32}, {"pad_token_id", 49},    {"eos_token_id", 0}};
  auto c = MarianConfig::from(config_of(raw));
  // With vocab_size 50 the valid ids are 0 to 49, so the pad id 49 is the last valid one. It
  // becomes the start token because raw does not set decoder_start_token_id.
  EXPECT_EQ(c.decoder_start_token_id, 49);
  EXPECT_EQ(c.decoder_vocab_size, 50);
  // 50 is the first id outside the vocabulary, which makes this the tightest check of the upper
  // bound.
  raw["decoder_start_token_id"] = 50;
  EXPECT_THROW(MarianConfig::from(config_of(raw)), ValueError);
}

// Sizes a vision-language configuration must give; everything else is left to the defaults.
Json text_sizes() {
  return {{"vocab_size", 250000}, {"hidden_size", 64}, {"intermediate_size", 96}, {"num_hidden_layers", 2},
          {"num_attention_heads", 4}};
}
// Depth 27 gives vision layers 0 to 26, enough to hold the default deepstack indexes 8, 16 and 24
// expected further down. The out_hidden_size of 64 equals the hidden_size from text_sizes.
Json qwen3_vl_config(Json text) {
  return {{"text_config", std::move(text)},
          {"vision_config",
           {{"depth", 27}, {"hidden_size", 32}, {"intermediate_size", 64}, {"num_heads", 2}, {"out_hidden_size", 64}}}};
}
// Here the text fields stay at the top level with vision_config added beside them, so messages for
// this architecture carry no text_config prefix.
Json paddle_config(Json text) {
  text["vision_config"] = {{"num_hidden_layers", 2}, {"hidden_size", 32}, {"intermediate_size", 64},
                           {"num_attention_heads", 2}};
  return text;
}
struct Rotary {
  double theta;
  std::vector<std::int64_t> mrope_section;
};
// For Qwen3 the section list is returned empty, which lets callers compare it with the same code
// as the multimodal architectures.
Rotary rotary_of(const std::string& architecture, const Json& raw) {
  const ModelConfig config = config_of(raw);
  if (architecture == "Qwen3") return {Qwen3Config::from(config).rope_theta, {}};
  if (architecture == "Qwen3-VL") {
    auto c = Qwen3VLConfig::from(config);
    return {c.text.rope_theta, c.mrope_section};
  }
  if (architecture == "Qwen3.5") {
    auto c = Qwen3_5Config::from(config);
    return {c.text.rope_theta, c.mrope_section};
  }
  // Every name not matched above ends up here, so a misspelled architecture in a table would be
  // parsed as PaddleOCR-VL instead of failing by name.
  auto c = PaddleOCRVLConfig::from(config);
  return {c.text.rope_theta, c.mrope_section};
}

// Values the published configuration classes (Qwen3Config, Qwen3VLConfig with its text and vision
// parts, Qwen3_5Config, PaddleOCRVLConfig, MarianConfig) take for a field the file leaves out.
TEST(ModelConfig, AbsentFieldsTakeThePublishedDefaults) {
  struct Decoder {
    const char* architecture;
    Qwen3Config text;
    std::vector<std::int64_t> mrope_section;
  };
  const Json text = text_sizes();
  // Two vision layers suffice for Qwen3.5 because its default deepstack list is expected to be
  // empty, so no index has to exist.
  const Json qwen3_5 = [&] {
    Json c = qwen3_vl_config(text);
    c["vision_config"].erase("depth");
    c["vision_config"]["depth"] = 2;
    return c;
  }();
  const auto vl = Qwen3VLConfig::from(config_of(qwen3_vl_config(text)));
  const auto q35 = Qwen3_5Config::from(config_of(qwen3_5));
  const auto paddle = PaddleOCRVLConfig::from(config_of(paddle_config(text)));
  struct Expected {
    const char* architecture;
    // This is a reference, so the configuration it names must outlive the loop; vl, q35, paddle
    // and qwen3 are locals of the test for that reason.
    const Qwen3Config& got;
    std::int64_t head_dim, max_positions;
    double rms_norm_eps, rope_theta;
    bool tied;
  };
  const Qwen3Config qwen3 = Qwen3Config::from(config_of(text));
  for (const Expected& e : {Expected{"Qwen3", qwen3, 128, 32768, 1e-6, 10000.0, false},
                            Expected{"Qwen3-VL", vl.text, 128, 128000, 1e-6, 5000000.0, false},
                            Expected{"Qwen3.5", q35.text, 256, 32768, 1e-6, 10000.0, false},
                            Expected{"PaddleOCR-VL", paddle.text, 128, 131072, 1e-5, 500000.0, true}}) {
    SCOPED_TRACE(e.architecture);
    EXPECT_EQ(e.got.head_dim, e.head_dim);
    EXPECT_EQ(e.got.max_position_embeddings, e.max_positions);
    EXPECT_EQ(e.got.rms_norm_eps, e.rms_norm_eps);
    EXPECT_EQ(e.got.rope_theta, e.rope_theta);
    EXPECT_EQ(e.got.tie_word_embeddings, e.tied);
  }
  // The three parts add up to 64, half of the default head_dim 128, which is the sum the refusal
  // test further down demands.
  EXPECT_EQ(vl.mrope_section, (std::vector<std::int64_t>{24, 20, 20}));
  EXPECT_EQ(vl.vision.deepstack_visual_indexes, (std::vector<std::int64_t>{8, 16, 24}));
  EXPECT_EQ(vl.vision.patch_size, 16);
  EXPECT_EQ(vl.vision.num_position_embeddings, 2304);
  // Only a quarter of the 256-wide head is rotated here, so the section below adds up to 11 + 11 +
  // 10 = 32, half of 64 rather than half of head_dim.
  EXPECT_EQ(q35.rotary_dim, 64);
  EXPECT_EQ(q35.mrope_section, (std::vector<std::int64_t>{11, 11, 10}));
  EXPECT_TRUE(q35.vision.deepstack_visual_indexes.empty());
  EXPECT_EQ(q35.linear_num_value_heads, 32);
  EXPECT_EQ(paddle.mrope_section, (std::vector<std::int64_t>{16, 24, 24}));
  EXPECT_EQ(paddle.vision.layer_norm_eps, 1e-6);
  EXPECT_EQ(paddle.vision.image_size, 384);
  EXPECT_EQ(paddle.vision.patch_size, 14);

  const auto marian = MarianConfig::from(config_of(
      {{"vocab_size", 50}, {"d_model", 16}, {"encoder_layers", 1}, {"decoder_layers", 1},
       {"encoder_attention_heads", 2}, {"decoder_attention_heads", 2}, {"encoder_ffn_dim", 32},
       {"decoder_ffn_dim", 32}, {"pad_token_id", 49}, {"eos_token_id", 0}}));
  EXPECT_EQ(marian.max_position_embeddings, 1024);
  EXPECT_FALSE(marian.scale_embedding);
  EXPECT_EQ(marian.activation_function, "gelu");
  EXPECT_TRUE(marian.share_encoder_decoder_embeddings);
  EXPECT_TRUE(marian.tie_word_embeddings);
}

// The current layout (`rope_parameters`) and the older one (top-level rope_theta beside
// `rope_scaling`) give the same rotary settings for every architecture; what cannot be applied
// is refused, naming the field.
TEST(ModelConfig, BothRotaryLayoutsReadAlikeAndUnsupportedSettingsAreRefused) {
  struct Layouts {
    const char* architecture;
    std::function<Json(Json)> wrap;  // the text fields into a whole configuration
    std::vector<std::int64_t> section;
    double partial;  // written in both layouts
  };
  auto qwen3_5 = [](Json text) {
    Json c = qwen3_vl_config(std::move(text));
    c["vision_config"]["depth"] = 2;
    return c;
  };
  // Each section differs from its architecture's default, so an ignored value would show. The sums
  // follow the rotated width: 32 + 16 + 16 = 64 is half of 128, and for Qwen3.5 a factor of 0.5
  // rotates 128 of 256 dimensions, whose half is 30 + 18 + 16 = 64.
  const std::vector<Layouts> layouts = {{"Qwen3", [](Json t) { return t; }, {}, 1.0},
                                        {"Qwen3-VL", qwen3_vl_config, {32, 16, 16}, 1.0},
                                        {"Qwen3.5", qwen3_5, {30, 18, 16}, 0.5},
                                        {"PaddleOCR-VL", paddle_config, {20, 22, 22}, 1.0}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.architecture);
    Json old_text = text_sizes(), new_text = text_sizes();
    // 250000 is none of the default thetas 10000, 500000 and 5000000, so a default cannot pass for
    // the value read from the file.
    old_text["rope_theta"] = 250000.0;
    old_text["partial_rotary_factor"] = l.partial;
    Json params = {{"rope_type", "default"}, {"rope_theta", 250000.0}, {"partial_rotary_factor", l.partial}};
    // Qwen3 has no section, so its old layout gets no rope_scaling at all. For the others the old
    // layout spells the kind as type and the new one as rope_type, and both spellings must be
    // understood.
    if (!l.section.empty()) {
      old_text["rope_scaling"] = {{"type", "default"}, {"mrope_section", l.section}};
      params["mrope_section"] = l.section;
    }
    new_text["rope_parameters"] = params;
    const Rotary old_layout = rotary_of(l.architecture, l.wrap(old_text));
    const Rotary new_layout = rotary_of(l.architecture, l.wrap(new_text));
    EXPECT_EQ(old_layout.theta, 250000.0);
    EXPECT_EQ(new_layout.theta, 250000.0);
    EXPECT_EQ(old_layout.mrope_section, l.section);
    EXPECT_EQ(new_layout.mrope_section, l.section);
  }

  // The key is set among the text fields before wrap runs, so for Qwen3-VL it lands inside
  // text_config. The architecture and wrap of an entry must belong together.
  struct Refusal {
    const char* architecture;
    std::function<Json(Json)> wrap;
    const char* key;
    Json value;
    std::string message;
  };
  const std::string vl = "模型配置字段 text_config.";
  // The two multimodal architectures demand opposite values of mrope_interleaved, so each is given
  // the other's. In the sum case 24 + 20 + 21 = 65 misses the required 64 by one. The partial
  // factor 0.5 is refused here for Qwen3 and PaddleOCR-VL, although Qwen3.5 accepts it above.
  const std::vector<Refusal> refusals = {
      {"Qwen3", layouts[0].wrap, "rope_parameters", {{"rope_type", "linear"}, {"factor", 2.0}},
       "模型配置字段 rope_parameters.rope_type 无效：不支持的 RoPE 方式 \"linear\"（只支持 default）（config.json）"},
      {"Qwen3", layouts[0].wrap, "rope_scaling", {{"type", "dynamic"}, {"factor", 2.0}},
       "模型配置字段 rope_scaling.type 无效：不支持的 RoPE 方式 \"dynamic\"（只支持 default）（config.json）"},
      {"Qwen3", layouts[0].wrap, "rope_scaling", "yarn",
       "模型配置字段 rope_scaling 无效：应为 JSON 对象，实际为 \"yarn\"（config.json）"},
      {"Qwen3", layouts[0].wrap, "rope_parameters", {{"rope_theta", "big"}},
       "模型配置字段 rope_parameters.rope_theta 无效：应为正数，实际为 \"big\"（config.json）"},
      {"Qwen3", layouts[0].wrap, "partial_rotary_factor", 0.5,
       "模型配置字段 partial_rotary_factor 无效：此架构旋转整个注意力头，只支持 1（config.json）"},
      {"Qwen3-VL", layouts[1].wrap, "rope_parameters", {{"rope_type", "yarn"}, {"mrope_section", {24, 20, 20}}},
       vl + "rope_parameters.rope_type 无效：不支持的 RoPE 方式 \"yarn\"（只支持 default）（config.json）"},
      {"Qwen3-VL", layouts[1].wrap, "rope_parameters", {{"mrope_section", {24, 20, 20}}, {"mrope_interleaved", false}},
       vl + "rope_parameters.mrope_interleaved 无效：只支持交错排列的多模态旋转位置（mrope_interleaved 为 true）（config.json）"},
      {"Qwen3-VL", layouts[1].wrap, "rope_parameters", {{"mrope_section", {24, 20, 21}}},
       vl + "rope_parameters 无效：mrope_section 之和应为 head_dim 的一半（64）（config.json）"},
      {"PaddleOCR-VL", layouts[3].wrap, "rope_parameters", {{"mrope_section", {16, 24, 24}}, {"mrope_interleaved", true}},
       "模型配置字段 rope_parameters.mrope_interleaved 无效：只支持分段排列的多模态旋转位置（mrope_interleaved 为 false）"
       "（config.json）"},
      {"PaddleOCR-VL", layouts[3].wrap, "rope_parameters", {{"partial_rotary_factor", 0.5}},
       "模型配置字段 rope_parameters.partial_rotary_factor 无效：此架构旋转整个注意力头，只支持 1（config.json）"},
  };
  for (const auto& r : refusals) {
    Json text = text_sizes();
    text[r.key] = r.value;
    try {
      rotary_of(r.architecture, r.wrap(text));
      ADD_FAILURE() << r.architecture << " " << r.value.dump();
    } catch (const ValueError& e) {
      // The expected side is a std::string, so this compares text. If both sides were plain char
      // pointers it would compare addresses, which is why the earlier table uses EXPECT_STREQ.
      EXPECT_EQ(e.what(), r.message);
    }
  }
}

TEST(GenerationConfig, PrefersItsOwnFileAndFallsBackToTheModelConfig) {
  TempDir dir;
  // Only config.json exists at this point, so the generation settings have to come from the model
  // configuration.
  write_json(dir.path() / "config.json", {{"eos_token_id", 7}, {"num_beams", 6}, {"max_length", 300}});
  auto config = ModelConfig::load(dir.path());
  auto fallback = GenerationConfig::load(dir.path(), config);
  EXPECT_EQ(fallback.eos_token_ids, std::vector<std::int64_t>{7});
  EXPECT_EQ(fallback.num_beams, 6);
  EXPECT_EQ(fallback.max_length, 300);

  // num_beams is left out on purpose: config.json still says 6, so an empty value afterwards shows
  // that the new file replaces the fallback as a whole instead of being merged with it.
  write_json(dir.path() / "generation_config.json",
             {{"eos_token_id", {3, 4}}, {"bad_words_ids", {{9}, {1, 2}}}, {"early_stopping", "never"},
              {"renormalize_logits", true}, {"temperature", 0.6}});
  auto own = GenerationConfig::load(dir.path(), config);
  EXPECT_EQ(own.eos_token_ids, (std::vector<std::int64_t>{3, 4}));
  EXPECT_FALSE(own.num_beams.has_value()) << "the model config is not merged in";
  EXPECT_EQ(own.bad_words_ids, (TokenRows{{9}, {1, 2}}));
  // The string "never" is accepted beside booleans and read as false.
  EXPECT_EQ(own.early_stopping, false);
  EXPECT_EQ(own.renormalize_logits, true);
  EXPECT_DOUBLE_EQ(*own.temperature, 0.6);

  // The field must be a list of token lists; a flat list of ids is refused rather than taken as
  // one word.
  write_json(dir.path() / "generation_config.json", {{"bad_words_ids", {9}}});
  EXPECT_THROW(GenerationConfig::load(dir.path(), config), ValueError);
}

}  // namespace
}  // namespace rovuqx::transformers
