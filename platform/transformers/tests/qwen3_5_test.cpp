/*
 * Tests that load a tiny Qwen3.5 vision-language model from a temporary folder and compare it with
 * stored reference data. The fixture writes that folder afresh for each test, and its inputs()
 * turns a generated image and a prompt into token ids and pixel values through VisionProcessor.
 * These go to VisionLM for logits or generated tokens, or to the prompt-state helper for the layer
 * states. Tests that need another configuration or damaged weights edit the files on disk first
 * and load afterwards. The expected ids, pixels and logits come from the table behind reference().
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/transformers/qwen3_5.h"
#include "platform/transformers/tests/tiny_qwen3_vl.h"
#include "platform/transformers/tests/vision_test_support.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using rovuqx::testing::expect_error;
using testing::greedy;
using testing::largest_difference;
using testing::write_json;

// The function-local static parses the JSON on the first call and keeps it until the process ends,
// so references into the table held by the tests stay valid.
const Json& reference() {
  static const Json table = rovuqx::testing::golden("platform/transformers/tests/data/qwen3_5/reference.json");
  return table;
}

class Qwen3_5Model : public ::testing::Test {
 protected:
  // Runs before each test body, after dir and folder have been initialised, so an edit to
  // config.json or the weights in one test can't reach the next.
  void SetUp() override {
    set_num_threads(2);
    testing::write_tiny_qwen3_vl(folder, DType::F32, reference()["folder"]);
  }

  // The reference's request by default: long enough to cross a chunk of the delta rule.
  VisionInputs inputs(const Image& image, const Json& text = reference()["logits"]["prompt"]) const {
    // The request carries a null image because the pixels are handed over separately, as a span of
    // one image. The number of images in the span has to match the image items in the message.
    ChatOptions options;
    options.add_generation_prompt = true;
    return VisionProcessor::load(folder).apply_chat_template(testing::image_request(nullptr, text), options,
                                                             {&image, 1});
  }
  VisionInputs inputs() const {
    const Json& ref = reference()["logits"]["image"];
    return inputs(testing::pattern_image(ref["width"], ref["height"]));
  }

  // Declared before folder, whose initialiser uses it: members are initialised in declaration
  // order, so swapping the two would build the path from an object that doesn't exist yet.
  rovuqx::testing::TempDir dir;
  fs::path folder = dir / "qwen3_5-tiny";
};

TEST_F(Qwen3_5Model, LogitsOnAPromptWithAnImageEqualTheIndependentReferenceAtEveryPosition) {
  const auto model = VisionLM::load(folder);
  EXPECT_EQ(model.architecture(), "Qwen3_5ForConditionalGeneration");
  // The multi-token prediction weights are known and left unused, as the published class does.
  EXPECT_TRUE(model.loading_report().empty()) << model.loading_report().to_json().dump();
  const Json& ref = reference()["logits"];
  VisionInputs in = inputs();
  // The processor is Qwen3-VL's: the prompt and pixels are the reference's.
  ASSERT_EQ(in.input_ids, ref["input_ids"].get<std::vector<std::int64_t>>());
  ASSERT_EQ(in.images.size(), 1u);
  EXPECT_EQ(in.images[0].grid, (GridThw{ref["grid"][0], ref["grid"][1], ref["grid"][2]}));
  const auto pixels = ref["pixel_values"].get<std::vector<float>>();
  // Must be an ASSERT: the loop below indexes both vectors by the reference's length.
  ASSERT_EQ(in.images[0].pixel_values.size(), pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) ASSERT_NEAR(in.images[0].pixel_values[i], pixels[i], 1e-5);
  // The model is compared on the reference's own pixels: the processor's last-bit rounding is
  // not the model's error.
  in.images[0].pixel_values = pixels;

  const auto got = model.logits(in);
  // An input of 64 tokens or fewer would still give matching logits while leaving the step from
  // one chunk to the next untested, so a shortened reference prompt fails here.
  ASSERT_GT(in.input_ids.size(), 64u) << "the prompt must cross a chunk of the delta rule";
  testing::expect_reference_logits(got, ref, in.input_ids.size());
}

// The reference folder writes `rope_parameters`; the older layout gives the same logits.
TEST_F(Qwen3_5Model, TheOlderRotaryLayoutGivesTheReferenceLogits) {
  Json config = files::read_json(folder / "config.json", json::Bom::Optional);
  config["text_config"] = testing::other_rotary_layout(config["text_config"]);
  // These two checks prove that the rewrite took effect and put both values directly under
  // text_config. Without them an unchanged config would pass the test in the reference layout.
  ASSERT_EQ(config["text_config"]["rope_theta"], 1000000.0);
  ASSERT_EQ(config["text_config"]["partial_rotary_factor"], 0.5);
  write_json(folder / "config.json", config);
  VisionInputs in = inputs();
  in.images[0].pixel_values = reference()["logits"]["pixel_values"].get<std::vector<float>>();
  testing::expect_reference_logits(VisionLM::load(folder).logits(in), reference()["logits"], in.input_ids.size());
}

// Runs the same prompt through both evaluation paths, selected by the last argument, and compares
// what each linear-attention layer holds at the end, then the last logits. Agreement on logits
// alone could hide a state that only goes wrong in later tokens.
TEST_F(Qwen3_5Model, TheRecurrentStateAfterThePromptEqualsTheStateBuiltTokenByToken) {
  const VisionInputs in = inputs();
  const auto chunked = detail::qwen3_5_prompt_states(folder, in, false);
  const auto stepped = detail::qwen3_5_prompt_states(folder, in, true);
  const auto& layers = reference()["folder"]["config.json"]["text_config"]["layer_types"];
  // Only linear-attention layers keep these states, so the expected number is counted from the
  // configured layer types and also bounds the loop below.
  const auto linear = static_cast<std::size_t>(std::count(layers.begin(), layers.end(), "linear_attention"));
  ASSERT_EQ(chunked.recurrent.size(), linear);
  ASSERT_EQ(stepped.recurrent.size(), linear);
  for (std::size_t i = 0; i < linear; ++i) {
    // The tiny model's conv1d weight has shape [80, 1, 4]: 80 channels and a kernel of 4, which
    // needs the 3 preceding positions, so the window holds 240 values.
    EXPECT_EQ(chunked.conv[i].size(), 80u * 3u);
    // 4 value heads, each with a matrix of 8 by 12, the 12 being the width of a value head: 384
    // values per layer.
    EXPECT_EQ(chunked.recurrent[i].size(), 4u * 8u * 12u);
    EXPECT_LT(largest_difference(chunked.conv[i], stepped.conv[i]), 1e-4) << "layer " << i;
    EXPECT_LT(largest_difference(chunked.recurrent[i], stepped.recurrent[i]), 1e-4) << "layer " << i;
  }
  EXPECT_LT(largest_difference(chunked.last_logits, stepped.last_logits), 1e-4);
  // The states carry the prompt: not left at zero.
  for (const auto& state : chunked.recurrent)
    EXPECT_GT(largest_difference(state, std::vector<float>(state.size(), 0.0f)), 1e-2);
}

// Beam search moves the key-value caches, the convolution windows and the recurrent states
// between rows.
TEST_F(Qwen3_5Model, CachedDecodingEqualsAFullRecomputeAndBeamsReorderEveryState) {
  testing::expect_cached_decoding_equals_full_recompute(VisionLM::load(folder), inputs(), 8, 6);
}

TEST_F(Qwen3_5Model, RecognisesTheImageDeterministicallyWithStreamingAndStopping) {
  // The short task prompt of a crop: the image is close to the answer.
  const Json& size = reference()["logits"]["image"];
  const VisionInputs in = inputs(testing::pattern_image(size["width"], size["height"]), "OCR:");
  // Generated by a separately loaded model, so the repeatability check below compares two loads
  // and not just two calls on one object.
  const auto first = VisionLM::load(folder).generate(in, greedy(10));
  const auto model = VisionLM::load(folder);
  testing::expect_repeatable_streamed_and_stoppable(model, in, first);

  // The image changes what the model says.
  EXPECT_NE(model.generate(inputs(testing::pattern_image(9, 31), "OCR:"), greedy(10)).output(0), first.output(0));

  VisionInputs fewer = in;
  // Position 8 holds an image placeholder, and find removes the first token of that value. That
  // leaves 11 placeholders for the 12 features of the unchanged pixels, the two counts in the
  // expected message.
  fewer.input_ids.erase(std::find(fewer.input_ids.begin(), fewer.input_ids.end(), fewer.input_ids[8]));
  expect_error<ValueError>([&] { model.generate(fewer, greedy(2)); },
                           "提示中的图像占位词元（11 个）与图像特征（12 个）数目不符");
}

TEST_F(Qwen3_5Model, LoadsBfloat16WeightsAndDecodesTheSameWayWithAndWithoutCaches) {
  const fs::path bf16 = dir / "bf16";
  // A second folder with the same configuration and weights stored as BF16. The inputs still come
  // from the F32 folder, which is enough because they depend on the processor and not on the
  // weight type.
  testing::write_tiny_qwen3_vl(bf16, DType::BF16, reference()["folder"]);
  testing::expect_bfloat16_decodes_alike(bf16, inputs());
}

// Adds access to the folder's config.json for tests that corrupt it. The inherited SetUp still
// writes a valid folder first, so each test starts from a configuration that loads.
class Qwen3_5Errors : public Qwen3_5Model {
 protected:
  Json config() const { return files::read_json(folder / "config.json", json::Bom::Optional); }
  // Error messages end with this path in full-width brackets, so the expected texts are assembled
  // at run time from the temporary folder.
  std::string config_file() const { return (folder / "config.json").string(); }
};

TEST_F(Qwen3_5Errors, RefusesConfigurationsTheClassDoesNotSupportNamingTheField) {
  struct Case {
    const char* section;
    const char* key;
    Json value;
    std::string message;  // after "模型配置字段 "
  };
  // Each value replaces the whole field, so a rope_parameters entry must repeat the settings that
  // are meant to stay valid. Sections {4, 2, 2} add up to the required 8, while {4, 2, 1} give 7.
  // With a factor of 0.5 the 16 rotary dimensions imply a head_dim of 32, so 0.03 yields 0.96,
  // below the smallest positive even number.
  const std::vector<Case> cases = {
      {"text_config", "layer_types", Json::array({"linear_attention", "full_attention"}),
       "text_config.layer_types 无效：应为 4 个层类型的列表（与 num_hidden_layers 相同）"},
      {"text_config", "layer_types", Json::array({"linear_attention", "sliding_attention", "full_attention", "linear_attention"}),
       "text_config.layer_types 无效：不支持的层类型 \"sliding_attention\"（应为 full_attention 或 linear_attention）"},
      {"text_config", "attn_output_gate", false,
       "text_config.attn_output_gate 无效：此架构的全注意力层总带输出门控，不支持 false"},
      {"text_config", "linear_num_value_heads", 3,
       "text_config.linear_num_value_heads 无效：应为 linear_num_key_heads 的整数倍"},
      {"text_config", "rope_parameters", {{"rope_type", "yarn"}, {"rope_theta", 1e6}},
       "text_config.rope_parameters.rope_type 无效：不支持的 RoPE 方式 \"yarn\"（只支持 default）"},
      {"text_config", "rope_parameters",
       {{"rope_theta", 1e6}, {"partial_rotary_factor", 0.5}, {"mrope_section", {4, 2, 2}}, {"mrope_interleaved", false}},
       "text_config.rope_parameters.mrope_interleaved 无效：只支持交错排列的多模态旋转位置（mrope_interleaved 为 true）"},
      {"text_config", "rope_parameters", {{"rope_theta", 1e6}, {"partial_rotary_factor", 0.5}, {"mrope_section", {4, 2, 1}}},
       "text_config.rope_parameters 无效：mrope_section 之和应为旋转维数的一半（8）"},
      {"text_config", "rope_parameters", {{"rope_theta", 1e6}, {"partial_rotary_factor", 0.03}},
       "text_config.partial_rotary_factor 无效：与 head_dim 之积应为正偶数且不超过 head_dim"},
      {"vision_config", "deepstack_visual_indexes", {0},
       "vision_config.deepstack_visual_indexes 无效：此架构的视觉编码器没有 deepstack 特征，应为空列表"},
  };
  const Json original = config();
  for (const auto& c : cases) {
    // Starting from the untouched configuration keeps exactly one fault per case. If edits piled
    // up, an earlier fault could be reported in place of the one under test.
    Json edited = original;
    edited[c.section][c.key] = c.value;
    write_json(folder / "config.json", edited);
    expect_error<ValueError>([&] { VisionLM::load(folder); },
                             "模型配置字段 " + c.message + "（" + config_file() + "）");
  }
}

TEST_F(Qwen3_5Errors, WeightShapesAreCheckedAgainstTheConfigurationBeforeAnythingIsBuilt) {
  const std::string weights = (folder / "model.safetensors").string();
  const Json original = config();
  struct Case {
    const char* key;
    std::int64_t value;
    std::string why;
  };
  // Each value is acceptable by itself and conflicts only with a stored shape: 8 value heads
  // against the 4 rows of in_proj_b, for example. The values of 1000000 would demand huge
  // allocations if the model were built before the check.
  const std::vector<Case> cases = {
      {"linear_num_value_heads", 8,
       "与权重文件 " + weights + " 不符：model.language_model.layers.0.linear_attn.in_proj_b.weight 的形状为 [4, 64]"},
      {"linear_value_head_dim", 1000000,
       "与权重文件 " + weights + " 不符：model.language_model.layers.0.linear_attn.norm.weight 的形状为 [12]"},
      {"linear_key_head_dim", 4,
       "与 linear_num_key_heads 和值头的宽度合起来与权重文件 " + weights +
           " 不符：model.language_model.layers.0.linear_attn.conv1d.weight 的形状为 [80, 1, 4]"},
      {"num_attention_heads", 8,
       "与权重文件 " + weights + " 不符：model.language_model.layers.2.self_attn.q_proj.weight 的形状为 [256, 64]"},
      {"num_hidden_layers", 1000000, "但权重文件 " + weights + " 中只有 4 层"},
  };
  for (const auto& c : cases) {
    Json edited = original;
    edited["text_config"][c.key] = c.value;
    // The list of layer types must be as long as num_hidden_layers. Left at 4 entries, it would be
    // refused first, with a different message.
    if (std::string(c.key) == "num_hidden_layers") edited["text_config"].erase("layer_types");
    write_json(folder / "config.json", edited);
    expect_error<ValueError>([&] { VisionLM::load(folder); }, "模型配置字段 text_config." + std::string(c.key) + " 为 " +
                                                                  std::to_string(c.value) + "，" + c.why + "（" +
                                                                  config_file() + "）");
  }

  // A weight of the wrong shape or a missing one: the loading report names them.
  write_json(folder / "config.json", original);
  // The valid config had to be restored just above, since the last case left a million layers on
  // disk and that would be refused before the tensors are compared.
  testing::reshape_weights(folder / "model.safetensors",
                           {{"model.language_model.layers.1.linear_attn.dt_bias", {5}}});
  // Written as try and catch because the structured details are checked as well as the message. A
  // load that succeeds reaches ADD_FAILURE.
  try {
    VisionLM::load(folder);
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "模型权重与配置不一致（" + folder.string() +
                                         "）：形状不符 1 个（model.language_model.layers.1.linear_attn.dt_bias：文件中为 "
                                         "[5]，配置要求 [4]）");
    EXPECT_EQ(e.details()["mismatched_keys"], Json::array({"model.language_model.layers.1.linear_attn.dt_bias"}));
  }
}

}  // namespace
}  // namespace rovuqx::transformers
