/*
 * Checks a tiny PaddleOCR-VL model from image to text against numbers recorded in a reference
 * file. Image preprocessing is tested first on its own, then the configuration reader, then the
 * complete model, whose inputs come from a generated pattern image passed through the chat
 * template of the folder under test. The model fixture writes a new folder for each test, and the
 * error tests rewrite its configuration or weights before loading again. Longer checks shared with
 * other vision models, such as cached decoding or streaming, are left to helpers that receive a
 * loaded model and its inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/tiny_paddle_ocr_vl.h"
#include "platform/transformers/tests/vision_test_support.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using rovuqx::testing::expect_error;
using testing::greedy;
using testing::paddle_ocr_vl_reference;
using testing::write_json;

// PaddleOCR-VL's published preprocessor_config.json, with the filter of a table case.
Json paddle_preprocessor(int resample = 3) {
  // The rescale factor is 1/255, and with a mean and deviation of 0.5 it maps bytes 0 to 255 onto
  // -1 to 1. The pixel limits differ from the class defaults of 147456 and 2359296 tested below,
  // so a loader that ignored the file's limits could be told apart.
  return {{"image_processor_type", "PaddleOCRVLImageProcessor"},
          {"processor_class", "PaddleOCRVLProcessor"},
          {"do_convert_rgb", true},
          {"do_normalize", true},
          {"do_rescale", true},
          {"do_resize", true},
          {"image_mean", {0.5, 0.5, 0.5}},
          {"image_std", {0.5, 0.5, 0.5}},
          {"max_pixels", 2822400},
          {"merge_size", 2},
          {"min_pixels", 147384},
          {"patch_size", 14},
          {"resample", resample},
          {"rescale_factor", 0.00392156862745098},
          {"temporal_patch_size", 1}};
}

// Runs each recorded case through the processor and compares sizes, grid and pixel values.
// Whole-image sums cover every value, and a few stored samples help to locate a difference.
TEST(PaddleOCRVLProcessor, ResizesAndPatchifiesAsThePublishedProcessor) {
  rovuqx::testing::TempDir dir;
  for (const auto& c : paddle_ocr_vl_reference()["processor"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Overwrites the same file for each case, so the processor has to be loaded again inside the
    // loop.
    write_json(dir / "preprocessor_config.json", paddle_preprocessor(c["resample"]));
    const auto processor = ImageProcessor::load(dir.path());
    EXPECT_EQ(processor.config().kind, ImageProcessorKind::PaddleOCRVL);
    const std::int64_t width = c["width"], height = c["height"];
    // Sizes go in and come out as height, then width, while the pattern image below takes its
    // width first.
    const std::pair<std::int64_t, std::int64_t> want(c["resized_height"], c["resized_width"]);
    EXPECT_EQ(processor.resized_size(height, width), want);

    const ProcessedImage out = processor.process(testing::pattern_image(width, height));
    // One temporal step, and one grid cell per 14-pixel patch of the resized image, before any
    // merging.
    EXPECT_EQ(out.grid, (GridThw{1, want.first / 14, want.second / 14}));
    EXPECT_EQ(out.patch_values, 3 * 14 * 14);
    const Json& ref = c["pixel_values"];
    ASSERT_EQ(out.pixel_values.size(), ref["count"].get<std::size_t>());
    // The plain sum cannot notice values that changed places. The second sum multiplies by weights
    // that run from 1 to 1009 and start again, so value 0 has weight 1, value 1008 has weight 1009
    // and value 1009 has weight 1 again; patches written in another order change it.
    double sum = 0, weighted = 0;
    for (std::size_t i = 0; i < out.pixel_values.size(); ++i) {
      sum += out.pixel_values[i];
      weighted += out.pixel_values[i] * static_cast<double>(i % 1009 + 1);
    }
    // One 8-bit step anywhere moves the sums by 2/255 times its weight.
    EXPECT_NEAR(sum, ref["sum"].get<double>(), 1e-5 * std::sqrt(static_cast<double>(out.pixel_values.size())));
    // The bound is well below 2/255, about 0.0078, the least that a single byte step can add,
    // since the smallest weight is 1.
    EXPECT_NEAR(weighted, ref["weighted_sum"].get<double>(), 1e-3);
    for (std::size_t s = 0; s < ref["sample"].size(); ++s) {
      const std::size_t i = ref["sample_index"][s];
      EXPECT_NEAR(out.pixel_values[i], ref["sample"][s].get<double>(), 1e-5) << "value " << i;
    }
  }
}

// The first table gives files that hold nothing but class names, so the other fields show the
// defaults of the class chosen. The remaining checks cover pixel limits, very long images and an
// unsupported temporal patch size.
TEST(PaddleOCRVLProcessor, TakesTheClassFromTheFileWithItsDefaultsAndRefusesWhatItCannotDo) {
  rovuqx::testing::TempDir dir;
  const std::string origin = (dir / "preprocessor_config.json").string();
  struct Case {
    Json file;
    ImageProcessorKind kind;
    std::int64_t temporal, min_pixels, max_pixels;
  };
  // The third row names two different classes: image_processor_type wins over processor_class, and
  // the result has the Qwen2VL defaults with a temporal size of 2. The processor class decides
  // only when the other field is absent, as in rows two and four.
  const Case cases[] = {
      {{{"image_processor_type", "PaddleOCRVLImageProcessor"}}, ImageProcessorKind::PaddleOCRVL, 1, 147456, 2359296},
      {{{"processor_class", "PaddleOCRVLProcessor"}}, ImageProcessorKind::PaddleOCRVL, 1, 147456, 2359296},
      {{{"image_processor_type", "Qwen2VLImageProcessorFast"}, {"processor_class", "PaddleOCRVLProcessor"}},
       ImageProcessorKind::Qwen2VL,
       2,
       3136,
       1003520},
      {{{"processor_class", "Qwen3VLProcessor"}}, ImageProcessorKind::Qwen2VL, 2, 3136, 1003520},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump());
    write_json(dir / "preprocessor_config.json", c.file);
    const ImageProcessorConfig got = ImageProcessor::load(dir.path()).config();
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.temporal_patch_size, c.temporal);
    EXPECT_EQ(got.min_pixels, c.min_pixels);
    EXPECT_EQ(got.max_pixels, c.max_pixels);
  }
  write_json(dir / "preprocessor_config.json", paddle_preprocessor());
  // The limits passed here replace those in the file. A square of 1120 has exactly 1254400 pixels,
  // the maximum, and stays as it is. A height of 10 and width of 500 become 28 and 1400, which is
  // 39200 pixels and below the minimum; scaling both by about 2.26 and rounding up to multiples of
  // 28 gives 84 and 3192.
  const auto processor = ImageProcessor::load(dir.path(), {200704, 1254400});
  EXPECT_EQ(processor.resized_size(1120, 1120), (std::pair<std::int64_t, std::int64_t>(1120, 1120)));
  // A side shorter than one merged patch is raised first; the aspect ratio is judged after.
  EXPECT_EQ(processor.resized_size(10, 500), (std::pair<std::int64_t, std::int64_t>(84, 3192)));
  // The image is 2100 wide and 10 high. Raising the height to 28 takes the width to 5880, a ratio
  // of 210, and the message shows these raised sizes, not the ones passed in.
  expect_error<ValueError>([&] { processor.process(testing::pattern_image(2100, 10)); },
                           "图像宽高比不能超过 200：5880×28");

  Json file = paddle_preprocessor();
  file["temporal_patch_size"] = 2;
  write_json(dir / "preprocessor_config.json", file);
  expect_error<ValueError>(
      [&] { ImageProcessor::load(dir.path()); },
      "图像预处理配置字段 temporal_patch_size 无效：PaddleOCRVLImageProcessor 只支持 1，实际为 2（" + origin + "）");
}

// Builds one set of values in two file layouts and expects the same configuration from both, apart
// from the tied embeddings.
TEST(PaddleOCRVLConfig, ReadsThePublishedFlatFileAndTheConvertedNestedOne) {
  const Json vision = {{"hidden_size", 1152},     {"intermediate_size", 4304},
                       {"num_hidden_layers", 27}, {"num_attention_heads", 16},
                       {"image_size", 384},       {"patch_size", 14},
                       {"spatial_merge_size", 2}, {"hidden_act", "gelu_pytorch_tanh"}};
  const Json text = {{"vocab_size", 103424},    {"hidden_size", 1024},       {"intermediate_size", 3072},
                     {"num_hidden_layers", 18}, {"num_attention_heads", 16}, {"num_key_value_heads", 2},
                     {"head_dim", 128},         {"hidden_act", "silu"},      {"rms_norm_eps", 1e-05},
                     {"use_bias", false},       {"eos_token_id", 2}};
  // In the flat layout the text fields sit at the top level beside vision_config, and the rotary
  // base is an integer outside rope_scaling.
  Json published = text;
  published["architectures"] = {"PaddleOCRVLForConditionalGeneration"};
  published["rope_theta"] = 500000;
  published["rope_scaling"] = {{"mrope_section", {16, 24, 24}}, {"rope_type", "default"}, {"type", "default"}};
  published["tie_word_embeddings"] = false;
  published["vision_config"] = vision;
  // In the nested layout the text fields move into text_config, and the rotary base joins the
  // sections in rope_parameters.
  Json nested_text = text;
  nested_text["rope_parameters"] = {
      {"rope_type", "default"}, {"mrope_section", {16, 24, 24}}, {"rope_theta", 500000.0}};
  // Leaves out tie_word_embeddings, so this case also covers its default, which is expected to be
  // true; the flat file sets it to false.
  const Json converted = {{"architectures", {"PaddleOCRVLForConditionalGeneration"}},
                          {"text_config", nested_text},
                          {"vision_config", vision}};
  for (const auto& [raw, tied] : {std::pair{published, false}, std::pair{converted, true}}) {
    SCOPED_TRACE(raw.dump());
    const auto c = PaddleOCRVLConfig::from(ModelConfig::from_json(raw, "config.json"));
    EXPECT_EQ(c.text.vocab_size, 103424);
    EXPECT_EQ(c.text.head_dim, 128);
    EXPECT_EQ(c.text.rope_theta, 500000.0);
    // The file calls this use_bias; the reader has to carry it over to the attention setting.
    EXPECT_FALSE(c.text.attention_bias);
    EXPECT_EQ(c.text.tie_word_embeddings, tied);
    // The sections add up to 64, half of the head width of 128, as a rotary embedding needs one
    // angle for each pair of values.
    EXPECT_EQ(c.mrope_section, (std::vector<std::int64_t>{16, 24, 24}));
    // 384 / 14 rounds down: a table of 27 x 27 positions.
    EXPECT_EQ(c.vision.position_side(), 27);
    // Three colour channels of 14 by 14 pixels make 588 values per patch.
    EXPECT_EQ(c.vision.patch_values(), 588);
    // Neither file gives the token ids, so these two checks cover the defaults.
    EXPECT_EQ(c.image_token_id, 100295);
    EXPECT_EQ(c.vision_start_token_id, 101305);
  }
}

// Fixture with one tiny model folder and the request that most tests send to it. Tests may edit
// the folder freely, since the next test gets its own.
class PaddleOCRVLModel : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny = testing::write_tiny_paddle_ocr_vl(folder);
    set_num_threads(2);
  }
  // The image argument may be a name, which is enough to render text, or null when the pixels are
  // handed over separately.
  static Json messages(const Json& image) { return testing::image_request(image); }
  static ChatOptions prompt() {
    ChatOptions options;
    options.add_generation_prompt = true;
    return options;
  }
  // Produces the model inputs for the reference image, using the processor files of the given
  // folder. The image size comes from the recorded reference, so the ids and pixels can be
  // compared with it directly. The message has a null image because the pattern image is supplied
  // as a list of one.
  VisionInputs inputs(const fs::path& from) const {
    const Json& ref = paddle_ocr_vl_reference()["logits"]["image"];
    const Image image = testing::pattern_image(ref["width"], ref["height"]);
    return VisionProcessor::load(from).apply_chat_template(messages(nullptr), prompt(), {&image, 1});
  }
  VisionInputs inputs() const { return inputs(folder); }

  // Declared before folder, whose path is built from it.
  rovuqx::testing::TempDir dir;
  fs::path folder = dir / "paddle-tiny";
  testing::TinyPaddleOCRVL tiny;
};

// Checks the step from message to model input in two stages: the rendered text holds a single
// placeholder, and only the encoded input repeats it to fit the image grid. The recorded ids fix
// how many copies are expected.
TEST_F(PaddleOCRVLModel, TheChatTemplateFramesTheImageAndThePromptExpandsItsPlaceholder) {
  const Json& config = paddle_ocr_vl_reference()["folder"]["config.json"];
  // The ids written by the helper have to agree with the recorded configuration first, otherwise
  // every later comparison of ids would fail for an unrelated reason.
  EXPECT_EQ(tiny.image_placeholder, config["image_token_id"]);
  EXPECT_EQ(tiny.image_start, config["vision_start_token_id"]);
  EXPECT_EQ(tiny.image_end, config["vision_end_token_id"]);
  const auto processor = VisionProcessor::load(folder);
  EXPECT_EQ(processor.image_token_id(), tiny.image_placeholder);
  EXPECT_EQ(processor.render(messages("page.png"), prompt()),
            "<|begin_of_sentence|>User: <|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>OCR:\nAssistant:\n");

  const Json& ref = paddle_ocr_vl_reference()["logits"];
  const VisionInputs in = inputs();
  EXPECT_EQ(in.input_ids, ref["input_ids"].get<std::vector<std::int64_t>>());
  ASSERT_EQ(in.images.size(), 1u);
  EXPECT_EQ(in.images[0].grid, (GridThw{ref["grid"][0], ref["grid"][1], ref["grid"][2]}));
  const auto& want = ref["pixel_values"];
  // Asserted because the loop below indexes the processed pixels by the length of the reference.
  ASSERT_EQ(in.images[0].pixel_values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(in.images[0].pixel_values[i], want[i].get<double>(), 1e-5) << i;

  // A tokenizer without the placeholder cannot frame images.
  Json tokenizer = files::read_json(folder / "tokenizer.json", json::Bom::Optional);
  // Changes only the token's text and leaves its entry in place. The loop variable is a reference,
  // so the edit reaches the document that is written back.
  for (auto& token : tokenizer["added_tokens"])
    if (token["content"] == "<|IMAGE_PLACEHOLDER|>") token["content"] = "<|image|>";
  write_json(folder / "tokenizer.json", tokenizer);
  expect_error<ValueError>([&] { VisionProcessor::load(folder); },
                           "分词器缺少图像占位词元 <|IMAGE_PLACEHOLDER|>（" + folder.string() + "）");
}

// Writes the same tiny model a second time in the converted layout and holds both folders to one
// set of recorded logits, so a weight mapped to the wrong place in either layout shows up.
TEST_F(PaddleOCRVLModel, LogitsEqualTheIndependentReferenceAtEveryPositionInEitherWeightLayout) {
  const fs::path converted = dir / "converted";
  testing::write_tiny_paddle_ocr_vl(converted, DType::F32, true);
  const Json& ref = paddle_ocr_vl_reference()["logits"];
  for (const fs::path& from : {folder, converted}) {
    SCOPED_TRACE(from.filename().string());
    const auto model = VisionLM::load(from);
    EXPECT_EQ(model.architecture(), "PaddleOCRVLForConditionalGeneration");
    EXPECT_TRUE(model.loading_report().empty()) << model.loading_report().to_json().dump();
    // Inputs are built from the folder being tested, so its own tokenizer and processor files are
    // exercised along with its weights.
    const VisionInputs in = inputs(from);
    const auto got = model.logits(in);
    testing::expect_reference_logits(got, ref, in.input_ids.size());
  }
}

// The reference folder writes the older rotary layout; `rope_parameters` gives the same logits.
TEST_F(PaddleOCRVLModel, TheCurrentRotaryLayoutGivesTheReferenceLogits) {
  const Json config = testing::other_rotary_layout(files::read_json(folder / "config.json", json::Bom::Optional));
  // Makes sure the helper carried the base over to the new field before the logits are taken as
  // evidence for it.
  ASSERT_EQ(config["rope_parameters"]["rope_theta"], 500000.0);
  write_json(folder / "config.json", config);
  const VisionInputs in = inputs();
  testing::expect_reference_logits(VisionLM::load(folder).logits(in), paddle_ocr_vl_reference()["logits"],
                                   in.input_ids.size());
}

TEST_F(PaddleOCRVLModel, CachedDecodingAfterTheImageEqualsAFullRecompute) {
  testing::expect_cached_decoding_equals_full_recompute(VisionLM::load(folder), inputs(), 12, 8);
}

// The first result comes from a separately loaded model, so the repeatability check also covers
// two loads of one folder.
TEST_F(PaddleOCRVLModel, RecognisesTheImageDeterministicallyWithStreamingAndStopping) {
  const VisionInputs in = inputs();
  const auto first = VisionLM::load(folder).generate(in, greedy(10));
  const auto model = VisionLM::load(folder);
  testing::expect_repeatable_streamed_and_stoppable(model, in, first);
  // The folder's end of sentence is the one generation stops on.
  EXPECT_EQ(model.generation_config().eos_token_ids, std::vector<std::int64_t>{tiny.end});

  // The image changes what the model says.
  const auto processor = VisionProcessor::load(folder);
  // Another size as well as other pixels. If the image features never reached the text model, an
  // answer that follows the prompt alone could stay the same.
  const Image other = testing::pattern_image(9, 31);
  const VisionInputs changed = processor.apply_chat_template(messages(nullptr), prompt(), {&other, 1});
  EXPECT_NE(model.generate(changed, greedy(10)).output(0), first.output(0));
}

TEST_F(PaddleOCRVLModel, PlaceholdersThatDoNotMatchTheImagesAreRefused) {
  testing::expect_mismatched_pads_refused(VisionLM::load(folder), inputs(), tiny.image_placeholder);
}

TEST_F(PaddleOCRVLModel, LoadsBfloat16WeightsAndDecodesTheSameWay) {
  const fs::path bf16 = dir / "bf16";
  testing::write_tiny_paddle_ocr_vl(bf16, DType::BF16);
  // The inputs come from the fixture's float32 folder, because image preparation and tokenizing do
  // not depend on the type of the weights.
  testing::expect_bfloat16_decodes_alike(bf16, inputs());
}

// Adds the two file paths that the expected messages quote.
class PaddleOCRVLErrors : public PaddleOCRVLModel {
 protected:
  std::string config_file() const { return (folder / "config.json").string(); }
  std::string weights_file() const { return (folder / "model.safetensors").string(); }
};

TEST_F(PaddleOCRVLErrors, WeightsThatDoNotBackTheConfigurationAreRefusedOrReported) {
  // Sizes are compared with the tensor headers before anything is allocated.
  struct Case {
    // The tensor to reshape, the shape to give it, and the full message expected in return.
    std::string tensor;
    std::vector<std::int64_t> shape;
    std::string message;
  };
  // Each shape contradicts one configured size, and the message names that field. For the last
  // row, patches 32 values wide merged 2 by 2 need 4 * 32 = 128 inputs, while the edited tensor
  // has 96.
  const Case cases[] = {
      {"visual.vision_model.embeddings.position_embedding.weight",
       {25, 32},
       "模型配置字段 vision_config.image_size 为 16，与 patch_size 之商的平方与权重文件 " + weights_file() +
           " 不符：visual.vision_model.embeddings.position_embedding.weight 的形状为 [25, 32]（" + config_file() +
           "）"},
      {"model.layers.0.self_attn.o_proj.weight",
       {64, 32},
       "模型配置字段 head_dim 为 16，与权重文件 " + weights_file() +
           " 不符：model.layers.0.self_attn.o_proj.weight 的形状为 [64, 32]（" + config_file() + "）"},
      {"mlp_AR.linear_1.weight",
       {128, 96},
       "模型配置字段 vision_config.spatial_merge_size 为 2，与权重文件 " + weights_file() +
           " 不符：mlp_AR.linear_1.weight 的形状为 [128, 96]（" + config_file() + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    // Restores the whole folder first, so that the tensor reshaped by the previous case does not
    // fail the load again.
    testing::write_tiny_paddle_ocr_vl(folder);
    testing::reshape_weights(folder / "model.safetensors", {{c.tensor, c.shape}});
    expect_error<ValueError>([&] { VisionLM::load(folder); }, c.message);
  }

  testing::write_tiny_paddle_ocr_vl(folder);
  // Together with the tensor dropped below this makes two faults of different kinds. The mismatch
  // is in the second vision layer and comes back in the list of individual weights, not as a
  // message about a configuration field.
  testing::reshape_weights(folder / "model.safetensors",
                           {{"visual.vision_model.encoder.layers.1.self_attn.k_proj.weight", {32, 16}}});
  const auto st = SafetensorsFile::open(folder / "model.safetensors");
  // The entries point at bytes of the open file, so st has to stay alive until the edited copy is
  // written; the copy then takes the model file's name.
  std::vector<TensorToWrite> kept;
  for (const auto& t : st.tensors())
    if (t.name != "mlp_AR.linear_2.bias") kept.push_back({t.name, t.dtype, t.shape, st.bytes(t)});
  write_safetensors(dir / "edited.safetensors", kept);
  fs::rename(dir / "edited.safetensors", folder / "model.safetensors");
  try {
    VisionLM::load(folder);
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    // The whole message is compared, which also fixes its order: mismatched shapes first, with the
    // stored and the required shape, then missing weights.
    EXPECT_EQ(std::string(e.what()),
              "模型权重与配置不一致（" + folder.string() +
                  "）：形状不符 1 个（visual.vision_model.encoder.layers.1.self_attn.k_proj.weight：文件中为 [32, "
                  "16]，配置要求 [32, 32]），缺少 1 个（mlp_AR.linear_2.bias）");
    EXPECT_EQ(e.details()["missing_keys"], Json::array({"mlp_AR.linear_2.bias"}));
  }
}

// Applies one small change to a valid configuration per case and expects the load to stop with a
// message that names the field and the file.
TEST_F(PaddleOCRVLErrors, RefusesConfigurationsItCannotRunWithChineseMessages) {
  const Json original = files::read_json(folder / "config.json", json::Bom::Optional);
  struct Case {
    const char* what;
    Json patch;  // merged into config.json
    std::string message;
  };
  const std::string file = config_file();
  // Two rows rest on arithmetic. The sections 2, 3 and 4 add up to 9, where half of the head width
  // of 16 is 8. Sixteen vision heads on a width of 32 leave 2 values per head, which 4 does not
  // divide, although two-dimensional rotation needs that.
  const Case cases[] = {
      {"text activation",
       {{"hidden_act", "gelu"}},
       "模型配置字段 hidden_act 无效：不支持的激活函数 gelu（" + file + "）"},
      {"vision activation",
       {{"vision_config", {{"hidden_act", "quick_gelu"}}}},
       "模型配置字段 vision_config.hidden_act 无效：不支持的激活函数 quick_gelu（" + file + "）"},
      {"rotary sections",
       {{"rope_scaling", {{"mrope_section", {2, 3, 4}}}}},
       "模型配置字段 rope_scaling 无效：mrope_section 之和应为 head_dim 的一半（8）（" + file + "）"},
      {"rotary scaling",
       {{"rope_scaling", {{"rope_type", "yarn"}, {"type", "yarn"}}}},
       "模型配置字段 rope_scaling.rope_type 无效：不支持的 RoPE 方式 \"yarn\"（只支持 default）（" + file + "）"},
      {"vision head width",
       {{"vision_config", {{"num_attention_heads", 16}}}},
       "模型配置字段 vision_config.num_attention_heads 无效：二维旋转位置编码需要能被 4 整除的头维度（" + file + "）"},
      {"absurd depth",
       {{"vision_config", {{"num_hidden_layers", 1000000}}}},
       "模型配置字段 vision_config.num_hidden_layers 为 1000000，但权重文件 " + weights_file() + " 中只有 2 层（" +
           file + "）"},
      {"image token outside the vocabulary",
       {{"image_token_id", 280}},
       "模型配置字段 image_token_id 无效：超出词表范围（" + file + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy each time, so the cases do not add up.
    Json config = original;
    // A merge patch goes into nested objects: a patch holding only vision_config.hidden_act
    // replaces that field and keeps the rest of vision_config. Arrays such as mrope_section are
    // replaced whole.
    config.merge_patch(c.patch);
    write_json(folder / "config.json", config);
    expect_error<ValueError>([&] { VisionLM::load(folder); }, c.message);
  }
  // Starts from the unpatched configuration again, as the file on disk still holds the last case's
  // image token id.
  Json config = original;
  config.erase("vision_config");
  write_json(folder / "config.json", config);
  expect_error<ValueError>([&] { VisionLM::load(folder); }, "模型配置缺少字段 vision_config（" + file + "）");
}

}  // namespace
}  // namespace rovuqx::transformers
