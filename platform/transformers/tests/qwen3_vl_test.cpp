/*
 * Tests the image path and the model of a tiny Qwen3-VL folder against stored reference values.
 * The first groups cover the parts before the model: resizing, normalising and cutting an image
 * into patches, reading the preprocessor settings, and decoding PNG and JPEG files. The fixture
 * then writes a model folder for each test, and prompts pass from VisionProcessor to VisionLM for
 * logits and generated tokens. The last group damages the configuration or the weights on disk and
 * checks the exact error text of the next load.
 */
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/tiny_qwen3_vl.h"
#include "platform/transformers/tests/vision_test_support.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using rovuqx::testing::expect_error;
using testing::greedy;
using testing::qwen3_vl_reference;
using testing::write_json;

// The processor the model object loads for a vision model: Qwen3-VL's preprocessor settings with
// the pixel bounds 200,704 and 1,254,400.
ImageProcessorConfig qwen3_vl_processor(int resample = 3) {
  // A side is resized to a multiple of patch_size times merge_size, here 32. The bounds are 196
  // and 1225 such blocks of 1024 pixels. Mean and deviation of 0.5 map bytes 0 to 255 onto -1 to
  // 1.
  ImageProcessorConfig c;
  c.patch_size = 16;
  c.temporal_patch_size = 2;
  c.merge_size = 2;
  c.min_pixels = 200704;
  c.max_pixels = 1254400;
  c.image_mean = {0.5f, 0.5f, 0.5f};
  c.image_std = {0.5f, 0.5f, 0.5f};
  c.resample = resample;
  return c;
}

// The published resize rule in integers: round half to even, then the largest (or smallest)
// multiple whose square stays within the pixel bound, compared without square roots.
std::pair<std::int64_t, std::int64_t> integer_smart_resize(std::int64_t h, std::int64_t w, std::int64_t f,
                                                           std::int64_t min_pixels, std::int64_t max_pixels) {
  // Rounds a / b for non-negative a, with ties going to the even quotient. 48 / 32 has quotient 1
  // and remainder 16, a tie on an odd quotient, so it gives 2; 80 / 32 is a tie on the even
  // quotient 2 and stays 2.
  auto rounded = [](std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b, r = a % b;
    return 2 * r > b || (2 * r == b && q % 2 == 1) ? q + 1 : q;
  };
  // A side below half a factor rounds to 0 here. The product is then 0 as well, which leads into
  // the enlarging branch below, so no zero size is returned.
  std::int64_t h_bar = rounded(h, f) * f, w_bar = rounded(w, f) * f;
  if (h_bar * w_bar > max_pixels) {
    // floor(h / beta / f), beta = sqrt(h w / max): the largest k with k^2 f^2 w <= h max.
    auto largest = [&](std::int64_t side, std::int64_t other) {
      // For 4000 by 3000 the height needs k * k <= 1633, so k is 40 and the side 1280; the width
      // needs k * k <= 918, so k is 30 and the side 960.
      std::int64_t k = 0;
      while ((k + 1) * (k + 1) * f * f * other <= side * max_pixels) ++k;
      // A very thin image can end with k at 0, so the result is held at one factor or more.
      return std::max(f, k * f);
    };
    return {largest(h, w), largest(w, h)};
  }
  if (h_bar * w_bar < min_pixels) {
    // ceil(h beta / f), beta = sqrt(min / (h w)): the smallest k with k^2 f^2 w >= h min.
    auto smallest = [&](std::int64_t side, std::int64_t other) {
      // For 10 by 2000 the height needs k * k >= 0.98, so k is 1 and the side 32; the width needs
      // k * k >= 39200, so k is 198 and the side 6336. With positive sides and a positive bound k
      // is at least 1, so no lower limit is needed as in the shrinking case.
      std::int64_t k = 0;
      while (k * k * f * f * other < side * min_pixels) ++k;
      return k * f;
    };
    return {smallest(h, w), smallest(w, h)};
  }
  return {h_bar, w_bar};
}

// Checks the size three ways, between the processor, the integer rule above and the stored
// reference, before looking at pixels. A disagreement thus shows whether the rule or the processor
// is off.
TEST(Qwen3VLProcessor, ResizesAndPatchifiesAsThePublishedProcessor) {
  for (const auto& c : qwen3_vl_reference()["processor"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::int64_t width = c["width"], height = c["height"];
    const auto processor = ImageProcessor::from_config(qwen3_vl_processor(c["resample"]), "test");
    // Sizes are passed and returned as height, then width, whereas pattern_image takes width
    // first. The factor 32 is the patch size 16 times the merge size 2.
    const auto want = integer_smart_resize(height, width, 32, 200704, 1254400);
    EXPECT_EQ(processor.resized_size(height, width), want);
    EXPECT_EQ(want, std::pair(c["resized_height"].get<std::int64_t>(), c["resized_width"].get<std::int64_t>()));

    const ProcessedImage out = processor.process(testing::pattern_image(width, height));
    EXPECT_EQ(out.grid, (GridThw{1, want.first / 16, want.second / 16}));
    // One patch holds 3 channels, 2 temporal frames and 16 by 16 pixels: 3 * 2 * 256 = 1536
    // values.
    EXPECT_EQ(out.patch_values, 1536);
    const Json& ref = c["pixel_values"];
    // The reference keeps a count, two sums and some sampled values instead of the full array, so
    // the count has to match before sums and sample positions mean anything.
    ASSERT_EQ(out.pixel_values.size(), ref["count"].get<std::size_t>());
    double sum = 0, weighted = 0;
    for (std::size_t i = 0; i < out.pixel_values.size(); ++i) {
      sum += out.pixel_values[i];
      // The weight depends on position, running from 1 at index 0 to 1009 at index 1008 and then
      // starting again. Two different values that traded places would leave the plain sum
      // unchanged but, unless their weights are equal, move this one.
      weighted += out.pixel_values[i] * static_cast<double>(i % 1009 + 1);
    }
    // One 8-bit step anywhere moves the sums by 2/255 times its weight.
    EXPECT_NEAR(sum, ref["sum"].get<double>(), 1e-5 * std::sqrt(static_cast<double>(out.pixel_values.size())));
    // One 8-bit step at the smallest weight is 2/255, about 0.0078, which already exceeds this
    // tolerance.
    EXPECT_NEAR(weighted, ref["weighted_sum"].get<double>(), 1e-3);
    for (std::size_t s = 0; s < ref["sample"].size(); ++s) {
      const std::size_t i = ref["sample_index"][s];
      EXPECT_NEAR(out.pixel_values[i], ref["sample"][s].get<double>(), 1e-5) << "value " << i;
    }
  }
}

TEST(Qwen3VLProcessor, ReadsThePreprocessorConfigAndTheLoadingBounds) {
  rovuqx::testing::TempDir dir;
  // Despite their names, the two edges are used as pixel counts: shortest_edge becomes min_pixels
  // and longest_edge becomes max_pixels.
  write_json(dir / "preprocessor_config.json", {{"size", {{"longest_edge", 16777216}, {"shortest_edge", 65536}}},
                                                {"patch_size", 16},
                                                {"temporal_patch_size", 2},
                                                {"merge_size", 2},
                                                {"image_mean", {0.5, 0.5, 0.5}},
                                                {"image_std", {0.5, 0.5, 0.5}},
                                                {"processor_class", "Qwen3VLProcessor"},
                                                {"image_processor_type", "Qwen2VLImageProcessorFast"}});
  const auto file = ImageProcessor::load(dir.path());
  EXPECT_EQ(file.config().min_pixels, 65536);
  EXPECT_EQ(file.config().max_pixels, 16777216);
  // Bounds given by the caller take precedence over those in the file, while the other settings
  // still come from the file.
  const auto bounded = ImageProcessor::load(dir.path(), {200704, 1254400});
  EXPECT_EQ(bounded.config().min_pixels, 200704);
  EXPECT_EQ(bounded.config().max_pixels, 1254400);
  // 4000 by 3000 is 12 million pixels, above the caller's maximum but below the file's 16777216.
  // The shrunken result therefore shows that the caller's bounds are the ones used for resizing.
  EXPECT_EQ(bounded.resized_size(4000, 3000), (std::pair<std::int64_t, std::int64_t>(1280, 960)));

  const std::string origin = (dir / "preprocessor_config.json").string();
  // The file now holds this single field, so the expected message also shows that the absent ones
  // don't cause an earlier error.
  write_json(dir / "preprocessor_config.json", {{"patch_size", 0}});
  expect_error<ValueError>([&] { ImageProcessor::load(dir.path()); },
                           "图像预处理配置字段 patch_size 无效：应为正整数，实际为 0（" + origin + "）");
  write_json(dir / "preprocessor_config.json", {{"resample", 1}});
  expect_error<ValueError>(
      [&] { ImageProcessor::load(dir.path()); },
      "图像预处理配置字段 resample 无效：不支持的缩放滤波器 1（支持 2 双线性、3 双三次）（" + origin + "）");
  expect_error<FileNotFoundError>([&] { ImageProcessor::load(dir / "none"); },
                                  "缺少图像预处理配置文件：" + (dir / "none" / "preprocessor_config.json").string());
}

TEST(Qwen3VLProcessor, RefusesAnAspectRatioAbove200) {
  const auto processor = ImageProcessor::from_config(qwen3_vl_processor(), "test");
  // The ratio here is exactly 200 and still accepted; 2001 by 10 below is just over it. The
  // arguments are height first, while the message prints width first.
  EXPECT_EQ(processor.resized_size(10, 2000), (std::pair<std::int64_t, std::int64_t>(32, 6336)));
  expect_error<ValueError>([&] { processor.process(testing::pattern_image(2001, 10)); },
                           "图像宽高比不能超过 200：2001×10");
}

// Output callback for the stb image writers, with a std::string passed as the context. The writer
// may deliver a file in several pieces, so each one is appended.
void write_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

TEST(Qwen3VLImages, DecodesPngExactlyAndJpegClosely) {
  rovuqx::testing::TempDir dir;
  const Image image = testing::pattern_image(37, 23);
  std::string png, jpeg;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  // The last argument is the row stride in bytes: three bytes per pixel with no padding.
  ASSERT_TRUE(stbi_write_png_to_func(write_bytes, &png, w, h, 3, image.rgb.data(), w * 3));
  rovuqx::testing::write_file(dir / "page.png", png);
  const Image decoded = read_image(dir / "page.png");
  EXPECT_EQ(decoded.width, 37);
  EXPECT_EQ(decoded.height, 23);
  // PNG is lossless, so every byte has to come back; the JPEG below is only held to an average
  // error.
  EXPECT_EQ(decoded.rgb, image.rgb);

  // A smooth image survives JPEG within a few levels.
  Image smooth = image;
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        smooth.rgb[static_cast<std::size_t>((y * w + x) * 3 + c)] = static_cast<std::uint8_t>(4 * x + 3 * y + 40 * c);
  ASSERT_TRUE(stbi_write_jpg_to_func(write_bytes, &jpeg, w, h, 3, smooth.rgb.data(), 95));
  rovuqx::testing::write_file(dir / "page.jpg", jpeg);
  const Image photo = read_image(dir / "page.jpg");
  ASSERT_EQ(photo.rgb.size(), smooth.rgb.size());
  double error = 0;
  // The bytes are promoted to int before the subtraction, so a negative difference doesn't wrap
  // around before abs.
  for (std::size_t i = 0; i < photo.rgb.size(); ++i) error += std::abs(photo.rgb[i] - smooth.rgb[i]);
  EXPECT_LT(error / static_cast<double>(photo.rgb.size()), 3.0);

  rovuqx::testing::write_file(dir / "page.gif", "GIF89a......");
  expect_error<ValueError>([&] { read_image(dir / "page.gif"); },
                           "不支持的图像格式（仅支持 PNG 和 JPEG）：" + (dir / "page.gif").string());
  // The PNG signature and header chunk take 33 bytes, so a cut at 40 leaves a file that is
  // recognisable as PNG but has no complete image data. It must fail in decoding and not as an
  // unsupported format.
  rovuqx::testing::write_file(dir / "broken.png", png.substr(0, 40));
  try {
    read_image(dir / "broken.png");
    ADD_FAILURE() << "a cut PNG decoded";
  } catch (const ValueError& e) {
    // rfind with position 0 tests for a prefix. The reason inside the brackets is left open and
    // printed if the prefix differs.
    EXPECT_EQ(std::string(e.what()).rfind("无法解码图像文件 " + (dir / "broken.png").string() + "（", 0), 0u)
        << e.what();
  }
  EXPECT_THROW(read_image(dir / "missing.png"), FileNotFoundError);
}

// Transparency (an alpha channel, grey with alpha, a palette's tRNS entries) is composited onto
// white to the byte, as the published processors convert such an image to RGB; a 0 alpha is white
// whatever colour it hides, and the processors never see the hidden colour.
TEST(Qwen3VLImages, TransparentPngsAreCompositedOntoWhiteAsThePublishedProcessorDoes) {
  const std::string data = "platform/transformers/tests/data/transparent_png/";
  const Json table = rovuqx::testing::golden(data + "reference.json");
  for (const auto& [name, want] : table["images"].items()) {
    SCOPED_TRACE(name);
    // golden() takes a path relative to the source tree, but read_image needs a real one, so the
    // source directory is prepended here.
    const Image got = read_image(fs::path(ROVUQX_SOURCE_DIR) / data / name);
    ASSERT_EQ(got.width, want["width"].get<std::int64_t>());
    ASSERT_EQ(got.height, want["height"].get<std::int64_t>());
    EXPECT_EQ(got.rgb, want["rgb"].get<std::vector<std::uint8_t>>());
  }
}

// Writes a fresh tiny model folder for each test and keeps the returned token ids in tiny, which
// the prompt tests compare and use. Because the folder is rewritten each time, tests may edit its
// files freely.
class Qwen3VLModel : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny = testing::write_tiny_qwen3_vl(folder);
    set_num_threads(2);
  }
  static Json messages(const Json& image) { return testing::image_request(image); }
  // Builds the reference request with the image passed in memory, which is why the message itself
  // carries a null image. The processor is loaded from the folder as it stands at the time of the
  // call.
  VisionInputs inputs() const {
    const Json& ref = qwen3_vl_reference()["logits"]["image"];
    const Image image = testing::pattern_image(ref["width"], ref["height"]);
    ChatOptions options;
    options.add_generation_prompt = true;
    return VisionProcessor::load(folder).apply_chat_template(messages(nullptr), options, {&image, 1});
  }

  // Must stay ahead of folder, which is initialised from it.
  rovuqx::testing::TempDir dir;
  fs::path folder = dir / "qwen3-vl-tiny";
  testing::TinyQwen3VL tiny;
};

TEST_F(Qwen3VLModel, TheChatTemplateFramesEachImageAndThePromptExpandsItsPads) {
  const Json& ref = qwen3_vl_reference()["logits"];
  EXPECT_EQ(tiny.image_pad, qwen3_vl_reference()["folder"]["config.json"]["image_token_id"]);
  EXPECT_EQ(tiny.vision_start, qwen3_vl_reference()["folder"]["config.json"]["vision_start_token_id"]);
  const auto processor = VisionProcessor::load(folder);
  ChatOptions options;
  options.add_generation_prompt = true;
  // Rendering writes one image_pad per image whatever its size. The repetition to one pad per
  // image feature happens later, when the processed image is known.
  EXPECT_EQ(processor.render(messages("page.png"), options),
            "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>OCR:<|im_end|>\n<|im_start|>assistant\n");

  // The image file named by the message, read and processed: ids and pixels of the reference.
  const Image image = testing::pattern_image(ref["image"]["width"], ref["image"]["height"]);
  std::string png;
  ASSERT_TRUE(stbi_write_png_to_func(write_bytes, &png, static_cast<int>(image.width), static_cast<int>(image.height),
                                     3, image.rgb.data(), static_cast<int>(image.width * 3)));
  rovuqx::testing::write_file(dir / "crop.png", png);
  // No images are passed, so the processor has to open the path in the message. The file is a
  // lossless PNG, so the ids and pixels must equal those of the reference image.
  const VisionInputs in = processor.apply_chat_template(messages((dir / "crop.png").string()), options);
  EXPECT_EQ(in.input_ids, ref["input_ids"].get<std::vector<std::int64_t>>());
  ASSERT_EQ(in.images.size(), 1u);
  EXPECT_EQ(in.images[0].grid, (GridThw{ref["grid"][0], ref["grid"][1], ref["grid"][2]}));
  const auto& want = ref["pixel_values"];
  ASSERT_EQ(in.images[0].pixel_values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(in.images[0].pixel_values[i], want[i].get<double>(), 1e-5) << i;

  expect_error<ValueError>(
      [&] {
        // The text has no placeholder for the image given, and an image that can't be placed is an
        // error instead of being dropped.
        processor.encode("no image", {&image, 1});
      },
      "提示中的图像占位符（0 个）少于图像（1 张）");
  const Image two[] = {image, image};
  // One image item in the message against two images supplied. No file called x.png exists, so the
  // mismatch has to be reported without reading it.
  expect_error<ValueError>([&] { processor.apply_chat_template(messages("x.png"), options, two); },
                           "对话消息中的图像项（1 个）与给出的图像（2 张）数目不符");
}

TEST_F(Qwen3VLModel, LogitsEqualTheIndependentReferenceAtEveryPosition) {
  const auto model = VisionLM::load(folder);
  EXPECT_EQ(model.architecture(), "Qwen3VLForConditionalGeneration");
  EXPECT_TRUE(model.loading_report().empty()) << model.loading_report().to_json().dump();
  const Json& ref = qwen3_vl_reference()["logits"];
  const VisionInputs in = inputs();
  // The processor's own pixels are used here, so this comparison covers the whole way from image
  // to logits.
  const auto got = model.logits(in);
  testing::expect_reference_logits(got, ref, in.input_ids.size());
}

// The reference folder writes the older rotary layout; `rope_parameters` gives the same logits.
TEST_F(Qwen3VLModel, TheCurrentRotaryLayoutGivesTheReferenceLogits) {
  Json config = files::read_json(folder / "config.json", json::Bom::Optional);
  config["text_config"] = testing::other_rotary_layout(config["text_config"]);
  // Confirms that the rewritten config really has the other layout; otherwise the test would only
  // repeat the one above.
  ASSERT_EQ(config["text_config"]["rope_parameters"]["rope_theta"], 1000000.0);
  write_json(folder / "config.json", config);
  const VisionInputs in = inputs();
  testing::expect_reference_logits(VisionLM::load(folder).logits(in), qwen3_vl_reference()["logits"], in.input_ids.size());
}

TEST_F(Qwen3VLModel, CachedDecodingAfterTheImageEqualsAFullRecompute) {
  testing::expect_cached_decoding_equals_full_recompute(VisionLM::load(folder), inputs(), 12, 8);
}

TEST_F(Qwen3VLModel, RecognisesTheImageDeterministicallyWithStreamingAndStopping) {
  const VisionInputs in = inputs();
  // The first result comes from its own load, so equality with the second model also shows that
  // loading is deterministic.
  const auto first = VisionLM::load(folder).generate(in, greedy(10));
  const auto model = VisionLM::load(folder);
  const auto again = testing::expect_repeatable_streamed_and_stoppable(model, in, first);
  const auto processor = VisionProcessor::load(folder);
  EXPECT_EQ(processor.tokenizer().decode(again.output(0), true), processor.tokenizer().decode(first.output(0), true));

  // The image changes what the model says.
  VisionInputs other = in;
  const Image blank = testing::pattern_image(9, 31);
  other.images[0] = processor.image_processor().process(blank);
  // Pixels and ids have to be replaced together: the number of pads follows from the image's size,
  // and ids from the old image would be refused if the counts differed. The path "x" only creates
  // the image item, as the pixels come from the span.
  other.input_ids = processor.encode(processor.render(messages("x"), {true}), {&blank, 1}).input_ids;
  EXPECT_NE(model.generate(other, greedy(10)).output(0), first.output(0));
}

TEST_F(Qwen3VLModel, PadsThatDoNotMatchTheImagesAreRefused) {
  // The pad's token id is passed along so that the shared check can find the placeholders in the
  // prompt.
  testing::expect_mismatched_pads_refused(VisionLM::load(folder), inputs(), tiny.image_pad);
}

TEST_F(Qwen3VLModel, LoadsBfloat16WeightsAndDecodesTheSameWay) {
  const fs::path bf16 = dir / "bf16";
  // Only the stored weight type differs from the fixture's folder, so inputs prepared from that
  // folder fit this model too.
  testing::write_tiny_qwen3_vl(bf16, DType::BF16);
  testing::expect_bfloat16_decodes_alike(bf16, inputs());
}

// Helpers for tests that edit config.json. config() reads the file again at each call, so a test
// takes its clean copy before the first edit.
class Qwen3VLErrors : public Qwen3VLModel {
 protected:
  Json config() const { return files::read_json(folder / "config.json", json::Bom::Optional); }
  std::string config_file() const { return (folder / "config.json").string(); }
};

TEST_F(Qwen3VLErrors, MissingAndMisshapenWeightsAreReported) {
  // The configuration says 16 positions and the table now has 25 rows.
  testing::reshape_weights(folder / "model.safetensors", {{"model.visual.pos_embed.weight", {25, 32}}});
  // The table's rows must be the configured grid: refused from the header before loading.
  expect_error<ValueError>([&] { VisionLM::load(folder); },
                           "模型配置字段 vision_config.num_position_embeddings 为 16，与权重文件 " +
                               (folder / "model.safetensors").string() +
                               " 不符：model.visual.pos_embed.weight 的形状为 [25, 32]（" + config_file() + "）");
  // Writes the valid folder again, so that the next faults are not hidden by the position table,
  // which is refused earlier.
  testing::write_tiny_qwen3_vl(folder);
  testing::reshape_weights(folder / "model.safetensors", {{"model.visual.blocks.1.attn.proj.weight", {32, 16}}});
  const auto st = SafetensorsFile::open(folder / "model.safetensors");
  std::vector<TensorToWrite> kept;
  for (const auto& t : st.tensors())
    if (t.name != "model.visual.deepstack_merger_list.1.linear_fc2.bias")
      kept.push_back({t.name, t.dtype, t.shape, st.bytes(t)});
  // The tensors' bytes are taken from the weights file opened above, so the reduced copy goes to
  // another path and is renamed over the original once complete.
  write_safetensors(dir / "edited.safetensors", kept);
  fs::rename(dir / "edited.safetensors", folder / "model.safetensors");
  try {
    VisionLM::load(folder);
    ADD_FAILURE() << "loaded";
  } catch (const ValueError& e) {
    // Both faults, one wrong shape and one missing tensor, must appear in a single error, so
    // loading can't stop at the first one it finds.
    EXPECT_EQ(std::string(e.what()), "模型权重与配置不一致（" + folder.string() +
                                         "）：形状不符 1 个（model.visual.blocks.1.attn.proj.weight：文件中为 [32, "
                                         "16]，配置要求 [32, 32]），缺少 1 个"
                                         "（model.visual.deepstack_merger_list.1.linear_fc2.bias）");
    EXPECT_EQ(e.details()["missing_keys"], Json::array({"model.visual.deepstack_merger_list.1.linear_fc2.bias"}));
    EXPECT_EQ(e.details()["mismatched_keys"], Json::array({"model.visual.blocks.1.attn.proj.weight"}));
  }
}

TEST_F(Qwen3VLErrors, RefusesConfigurationsItCannotRunWithChineseMessages) {
  const Json original = config();
  Json c = original;
  c["architectures"] = {"Qwen3VLMoeForConditionalGeneration"};
  write_json(folder / "config.json", c);
  // Joins the supported names at run time, in the order vision_architectures() gives them, so the
  // expected text follows the registry when an architecture is added.
  std::string supported;
  for (const auto& name : vision_architectures()) supported += (supported.empty() ? "" : "、") + name;
  expect_error<ValueError>([&] { VisionLM::load(folder); }, "不支持的模型架构：Qwen3VLMoeForConditionalGeneration（" +
                                                                config_file() + "）；此加载器支持 " + supported);
  // Each case begins again from the untouched configuration, which leaves a single fault for the
  // loader to name.
  c = original;
  c["vision_config"]["out_hidden_size"] = 48;
  write_json(folder / "config.json", c);
  expect_error<ValueError>(
      [&] { VisionLM::load(folder); },
      "模型配置字段 vision_config.out_hidden_size 无效：应等于 text_config.hidden_size（64）（" + config_file() + "）");
  c = original;
  // The sections add up to 9, while half of head_dim is 8.
  c["text_config"]["rope_scaling"]["mrope_section"] = {4, 2, 3};
  write_json(folder / "config.json", c);
  expect_error<ValueError>([&] { VisionLM::load(folder); },
                           "模型配置字段 text_config.rope_scaling 无效：mrope_section 之和应为 head_dim 的一半（8）（" +
                               config_file() + "）");
  c = original;
  // The weights file has 3 vision layers. Comparing the depth with it first means that no million
  // blocks are set up before the refusal.
  c["vision_config"]["depth"] = 1000000;
  write_json(folder / "config.json", c);
  expect_error<ValueError>([&] { VisionLM::load(folder); }, "模型配置字段 vision_config.depth 为 1000000，但权重文件 " +
                                                                (folder / "model.safetensors").string() +
                                                                " 中只有 3 层（" + config_file() + "）");
  c = original;
  c.erase("vision_config");
  write_json(folder / "config.json", c);
  expect_error<ValueError>([&] { VisionLM::load(folder); }, "模型配置缺少字段 vision_config（" + config_file() + "）");
  // A missing folder has its own error type, distinct from the ValueError for a folder whose
  // contents are wrong.
  expect_error<FileNotFoundError>([&] { VisionLM::load(dir / "none"); }, "模型目录不存在：" + (dir / "none").string());
}

}  // namespace
}  // namespace rovuqx::transformers
