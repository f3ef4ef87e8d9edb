/*
 * Exercises the engine's local vision and document models end to end on a tiny random Qwen3-VL
 * folder, and checks separately how raw model output becomes a result. A fixture method builds the
 * folder on disk, Models loads it by kind, and requests carrying PNG bytes go through generate or
 * recognize. Since random weights give meaningless text, the model tests compare answers with one
 * another instead of with fixed wording. Output caps of a few tokens keep the calls short, so most
 * of these calls set return_finish to accept an answer cut at its cap.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "code/engine_models/tests/models_fixture.h"
#include "code/region_cutouts/region_cutouts.h"
#include "platform/pdf/pdf.h"
#include "platform/transformers/tests/tiny_qwen3_vl.h"

namespace rovuqx::engine::testing {
namespace {

// The reference pattern image as PNG bytes.
std::string pattern_png(int width, int height) {
  const transformers::Image image = transformers::testing::pattern_image(width, height);
  return pdf::encode_png({width, height, 3, std::vector<unsigned char>(image.rgb.begin(), image.rgb.end())});
}

// One user message with an image item and a text item.
Json ask(const std::string& png, const std::string& prompt) {
  // The image travels as binary JSON holding the PNG bytes. A string in its place, such as a file
  // path, is refused by generate, as the last step of the vision call test shows.
  return Json::array(
      {{{"role", "user"},
        {"content",
         Json::array({{{"type", "image"}, {"image", Json::binary(std::vector<std::uint8_t>(png.begin(), png.end()))}},
                      {{"type", "text"}, {"text", prompt}}})}}});
}

// The calls below set cpu_threads 1: a model this small runs fastest on one thread.
class VisionTest : public ModelsTest {
 protected:
  // A tiny random Qwen3-VL folder below the data root, with the published models' patch size of
  // 16: the 200704 pixels to which a vision load scales every image then make 784 patches, as
  // they do for a real model, instead of the 12544 of the runtime's 4-pixel fixture.
  fs::path qwen3_vl(const std::string& name = "Qwen3-VL-2B") {
    // The last folder component is the name shown in the loading messages, so the tests that
    // compare those messages depend on the default name.
    const fs::path folder = temp_ / "models" / name;
    transformers::testing::write_tiny_qwen3_vl(folder);
    // Both files must give the same patch size: one describes the model, the other how images are
    // prepared for it. The field is nested in config.json but at the top level in
    // preprocessor_config.json, hence a JSON pointer for each.
    for (const auto& [file, field] : {std::pair{"config.json", "/vision_config/patch_size"},
                                      std::pair{"preprocessor_config.json", "/patch_size"}}) {
      Json config = files::read_json(folder / file, json::Bom::Forbidden);
      config[Json::json_pointer(field)] = 16;
      transformers::testing::write_json(folder / file, config);
    }
    const std::string patch_embed = "model.visual.patch_embed.proj.weight";
    transformers::testing::Weights weights(3);
    {
      // The inner scope destroys the reader before the same path is written again. Tensor bytes
      // are therefore copied into strings that do not depend on the open file.
      const auto file = transformers::SafetensorsFile::open(folder / "model.safetensors");
      for (const transformers::TensorInfo& tensor : file.tensors()) {
        // This tensor's shape depends on the patch size, so the stored one no longer fits the
        // changed configs. It is left out here and added once below with new random values.
        if (tensor.name == patch_embed) continue;
        const auto bytes = file.bytes(tensor);
        weights.add_raw(tensor.name, tensor.shape, tensor.dtype,
                        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
    }
    // The last two dimensions are the patch height and width, and must equal the 16 written into
    // both configs.
    weights.random(patch_embed, {32, 3, 2, 16, 16}, 0.02f);
    weights.write(folder / "model.safetensors");

    // The configured vocabulary is larger than the tokenizer, as real models pad it; the padding
    // ids get tokens of their own, so that any id a random model picks decodes.
    Json tokenizer = files::read_json(folder / "tokenizer.json", json::Bom::Forbidden);
    const std::int64_t vocab =
        files::read_json(folder / "config.json", json::Bom::Forbidden)["text_config"]["vocab_size"];
    // Becomes one more than the highest id in use. Both the base vocabulary and the added tokens
    // are scanned, because either may hold the highest id. With highest id 9 and a configured size
    // of 12, the loop below adds ids 10 and 11; with a tokenizer that already reaches the size it
    // adds nothing.
    std::int64_t next = 0;
    for (const auto& [token, id] : tokenizer["model"]["vocab"].items())
      next = std::max<std::int64_t>(next, id.get<std::int64_t>() + 1);
    for (const Json& added : tokenizer["added_tokens"])
      next = std::max<std::int64_t>(next, added["id"].get<std::int64_t>() + 1);
    for (; next < vocab; ++next) {
      tokenizer["added_tokens"].push_back({{"id", next},
                                           {"content", "<pad" + std::to_string(next) + ">"},
                                           {"single_word", false},
                                           {"lstrip", false},
                                           {"rstrip", false},
                                           {"normalized", false},
                                           {"special", false}});
    }
    transformers::testing::write_json(folder / "tokenizer.json", tokenizer);
    return folder;
  }
};

TEST_F(VisionTest, AQwen3VLFolderLoadsAsAVisionAndAsADocumentModel) {
  const fs::path folder = qwen3_vl();
  // Both settings name the same folder, so any difference between the two loads comes from the
  // requested kind and not from the files.
  Models m({{"vision_model", folder.string()}, {"document_model", folder.string()}}, recorder());
  m.load("vision");
  ASSERT_TRUE(std::holds_alternative<transformers::VisionLM>(m.model()));
  ASSERT_TRUE(m.vision_processor());
  // Compares addresses: the two accessors must lead to the same tokenizer object, not to equal
  // copies.
  EXPECT_EQ(m.processor().get(), &m.vision_processor()->tokenizer())
      << "progress decodes with the processor's tokenizer";
  EXPECT_EQ(m.kind(), "vision");
  EXPECT_EQ(m.document_family(), "");
  // Read before the second load, after which other bounds apply. At 256 pixels a patch, the upper
  // bound of 1254400 pixels is 4900 patches.
  const transformers::ImageProcessorConfig& vision_bounds = m.vision_processor()->image_processor().config();
  EXPECT_EQ(vision_bounds.min_pixels, 200704);
  EXPECT_EQ(vision_bounds.max_pixels, 1254400);

  // Loads over the vision model without closing it first, so this also covers switching kinds on
  // one object.
  m.load("document");
  ASSERT_TRUE(std::holds_alternative<transformers::VisionLM>(m.model()));
  EXPECT_EQ(m.kind(), "document");
  EXPECT_EQ(m.document_family(), "qwen3-vl");
  const transformers::ImageProcessorConfig& document_bounds = m.vision_processor()->image_processor().config();
  EXPECT_EQ(document_bounds.min_pixels, 256) << "a document model keeps its folder's bounds";
  EXPECT_EQ(document_bounds.max_pixels, 2048);
  EXPECT_EQ(messages("loading"),
            (std::vector<std::string>{"加载本地视觉识别模型：Qwen3-VL-2B", "加载本地数学识别模型：Qwen3-VL-2B"}));

  m.close();
  EXPECT_FALSE(m.vision_processor());
  EXPECT_FALSE(m.processor());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.model()));
}

TEST_F(VisionTest, AVisionCallDecodesItsImageStreamsAndIsDeterministic) {
  const fs::path folder = qwen3_vl();
  // With a fake clock, which the test itself never moves, the number of progress messages does not
  // depend on how fast the machine runs.
  rovuqx::testing::FakeClock clock;
  Models m({{"vision_model", folder.string()}, {"cpu_threads", 1}}, recorder(), {.clock = &clock});
  std::vector<std::optional<std::string>> stages;
  std::vector<std::string> texts;
  const Json request = ask(pattern_png(12, 10), "OCR:");
  // The cap of 4 is reached, which raises an error unless return_finish is set; the same request
  // without it is checked further down.
  const Generation first =
      m.generate(request, {.kind = "vision",
                           .max_tokens = 4,
                           .on_text = [&](const std::string& t) { texts.push_back(t); },
                           .return_finish = true,
                           .on_tokens = [&](std::int64_t) { stages.push_back(m.active_stage()); }});
  // Stops the test here if the count is wrong, since texts.back() below needs a non-empty list.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(first.finish_reason, "length");
  // The text callback receives the whole text so far, not the newest piece: its last value, once
  // cleaned, is the complete answer.
  EXPECT_EQ(first.text, detail::clean_output(texts.back(), false));
  EXPECT_FALSE(first.text.empty());
  EXPECT_EQ(stages, std::vector<std::optional<std::string>>(4)) << "a vision call switches no stage";
  EXPECT_EQ(messages("recognize"), std::vector<std::string>{"视觉转录正在生成，已输出 1 个 token"});

  EXPECT_EQ(m.generate(request, {.kind = "vision", .max_tokens = 4, .return_finish = true}).text, first.text);
  // Swapping width and height keeps the pixel count at 120, so the changed answer comes from the
  // picture's shape and content, not from its amount of data.
  EXPECT_NE(
      m.generate(ask(pattern_png(10, 12), "OCR:"), {.kind = "vision", .max_tokens = 4, .return_finish = true}).text,
      first.text)
      << "the answer depends on the image";
  rovuqx::testing::expect_error<ValueError>([&] { m.generate(request, {.kind = "vision", .max_tokens = 4}); },
                                            "模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。");
  // The four generate calls above share one loaded model.
  EXPECT_EQ(messages("loading").size(), 1u);

  Json path_item = request;
  path_item[0]["content"][0]["image"] = "page.png";
  rovuqx::testing::expect_error<ValueError>([&] { m.generate(path_item, {.kind = "vision", .max_tokens = 4}); },
                                            "本地识别请求的图片必须是 PNG 或 JPEG 数据");
}

TEST_F(VisionTest, ADocumentCropRunsUnderItsStageWithTheFamilysPrompt) {
  const fs::path folder = qwen3_vl();
  Models m({{"document_model", folder.string()}, {"cpu_threads", 1}}, recorder());
  const std::string png = pattern_png(16, 12);
  // Holds the stage seen at the latest token callback. It has to be captured during generation,
  // while the call is under way.
  std::optional<std::string> stage;
  const auto read = [&](const Json& request) {
    return m
        .generate(request, {.kind = "document",
                            .max_tokens = 5,
                            .return_finish = true,
                            .on_tokens = [&](std::int64_t) { stage = m.active_stage(); }})
        .text;
  };
  const Json task = ask(png, "OCR:");
  const Json family_prompt = region_cutouts::prepare_crop(task, "qwen3-vl").first;
  // If the family's wording equalled the original request, the comparison of the two answers below
  // would prove nothing.
  ASSERT_NE(family_prompt, task);
  const std::string text = read(task);
  EXPECT_EQ(stage, "document_ocr");
  EXPECT_EQ(read(family_prompt), text) << "the task prompt is sent in the family's wording";
  EXPECT_NE(read(ask(png, "Describe the picture.")), text) << "the answer depends on the prompt";
}

TEST(LocalResult, CheckTheCapThenGiveTheCropItsForm) {
  using detail::LocalOutput;
  struct Case {
    LocalOutput output;
    bool return_finish;
    Generation expected;
  };
  // The first two cases ask for no finish reason and expect none. In the third, the `<lcel>` after
  // "Name" widens that cell to two columns, and 2 tokens of 5 give "stop". In the fourth, 5 of 5
  // give "length", yet the table is still converted, with `<ecel>` as an empty cell.
  const Case cases[] = {
      {{.decoded = " <think>x</think> plain ", .produced = 2, .cap = 5, .result_format = std::nullopt},
       false,
       {"plain", std::nullopt}},
      {{.decoded = "x = 1 \\eqno(3.1)", .produced = 2, .cap = 5, .result_format = "formula"},
       false,
       {"x = 1 \\tag{3.1}", std::nullopt}},
      {{.decoded = "<fcel>Name<lcel><nl><fcel>a<fcel>b<nl>", .produced = 2, .cap = 5, .result_format = "otsl"},
       true,
       {R"(<table><tr><td colspan="2">Name</td></tr><tr><td>a</td><td>b</td></tr></table>)", "stop"}},
      {{.decoded = "<fcel>a<ecel>", .produced = 5, .cap = 5, .result_format = "otsl"},
       true,
       {"<table><tr><td>a</td><td></td></tr></table>", "length"}},
  };
  for (const Case& c : cases) {
    const Generation got = detail::local_result(c.output, c.return_finish);
    EXPECT_EQ(got.text, c.expected.text) << c.output.decoded;
    EXPECT_EQ(got.finish_reason, c.expected.finish_reason) << c.output.decoded;
  }

  struct Refusal {
    LocalOutput output;
    const char* message;
  };
  // The first and last entries have the same ragged table, two cells over one, and differ only in
  // the token count: 3 of 5 reports the uneven rows, 5 of 5 the cap. In the middle one nothing is
  // left once the thinking is removed.
  const Refusal refusals[] = {
      {{.decoded = "<fcel>a<fcel>b<nl><fcel>c", .produced = 3, .cap = 5, .result_format = "otsl"},
       "表格行列不齐，请核对原图"},
      {{.decoded = "<think>only thinking</think>", .produced = 3, .cap = 5, .result_format = "otsl"},
       "表格识别结果为空，请核对原图"},
      // A cut-off table is reported as cut off, not as a broken table.
      {{.decoded = "<fcel>a<fcel>b<nl><fcel>c", .produced = 5, .cap = 5, .result_format = "otsl"},
       "模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。"},
  };
  for (const Refusal& r : refusals) {
    rovuqx::testing::expect_error<ValueError>([&] { detail::local_result(r.output, false); }, r.message);
  }
}

TEST_F(VisionTest, RecognizeReadsEachRegionWithTheLocalModelOnceAndThenFromTheCache) {
  const fs::path folder = qwen3_vl();
  const fs::path page = temp_ / "out" / "page-002.png";
  rovuqx::testing::write_file(page, pattern_png(24, 12));
  // Left, top, right and bottom of the two halves of the 24 by 12 page; they meet at x = 12
  // without overlapping.
  const std::vector<std::array<int, 4>> boxes = {{0, 0, 12, 12}, {12, 0, 24, 12}};
  // A random model does not stop by itself: each region's call is capped at a few tokens. The
  // wrapper goes on to the object's own local route, as a replaced generate does.
  std::size_t calls = 0;
  // The counter is captured by reference and shared by both Models objects below, so an unchanged
  // count after the second run means that no region was generated again.
  const auto short_answers = [&calls](Models& m) {
    m.replace_generate([&calls, &m](const Json& messages, const GenerateOptions& options) {
      ++calls;
      GenerateOptions capped = options;
      capped.max_tokens = 3;
      // Without this, a region that reaches the cap of 3 would raise the truncation error instead
      // of returning text.
      capped.return_finish = true;
      return m.default_generate(messages, capped);
    });
  };
  Models m({{"vision_model", folder.string()}, {"cpu_threads", 1}}, recorder());
  short_answers(m);
  const std::string markdown = m.recognize(page, "", boxes);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(m.recognition_issues(), Json::array()) << markdown;
  // Region files stand beside the page image and are numbered from 1 in the order of the boxes.
  const std::string one = files::read_text(page.parent_path() / "page-002-region-01.md", json::Bom::Forbidden);
  const std::string two = files::read_text(page.parent_path() / "page-002-region-02.md", json::Bom::Forbidden);
  EXPECT_EQ(markdown, one + "\n\n" + two);
  EXPECT_EQ(messages("loading"), std::vector<std::string>{"加载本地视觉识别模型：Qwen3-VL-2B"});

  // A fresh object carries over no loaded model or in-memory results from the first. The different
  // hint passed below shows that changing it does not keep the cached regions from being used.
  Models again({{"vision_model", folder.string()}, {"cpu_threads", 1}}, recorder());
  short_answers(again);
  EXPECT_EQ(again.recognize(page, "other hint", boxes), markdown);
  EXPECT_EQ(calls, 2u) << "both regions come from the cache";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(again.model())) << "nothing was loaded";
}

}  // namespace
}  // namespace rovuqx::engine::testing
