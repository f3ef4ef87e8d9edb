// Local model choices, the weight-file test, local route configs and math input modes.
#include "code/flow_preferences/tests/fixture.h"

namespace rovuqx::flow_preferences::testing {
namespace {

// Checks how model folders are listed, judged and turned into route settings. The tests build
// small model trees, then damage or extend them and compare the results of model_choices and the
// detail functions. Path lists are compared whole, so order matters as much as membership, and the
// helper here reduces entries to their paths for that purpose. The SmallModel test and the math
// input table work on path text alone and need no folders.
std::vector<std::string> paths(const Json& list) {
  std::vector<std::string> out;
  for (const Json& entry : list) out.push_back(entry["path"]);
  return out;
}

using Choices = Flow;

TEST_F(Choices, ListsRunnableModelsRecommendedFirstAndSkipsBrokenFolders) {
  install_models();
  // A download whose tokenizer configuration is damaged, or has the wrong shape, or starts with a
  // byte-order mark, is left out; it does not hide the other models.
  for (const auto& [name, bytes] : {std::pair{"Broken-Json", "{"}, std::pair{"Broken-Shape", "[]"},
                                    std::pair{"Broken-Bom", "\xEF\xBB\xBF{\"chat_template\": \"x\"}"}}) {
    // The complete model is written first and its tokenizer configuration overwritten afterwards.
    // The separate template file is there as well, so a missing template cannot be the reason
    // these folders are left out.
    model_tree::text_model(models() / name);
    model_tree::write(models() / name / "tokenizer_config.json", bytes);
    model_tree::write(models() / name / "chat_template.jinja", "{{ messages }}");
  }
  // This folder and the next start out the same, without a template in the tokenizer
  // configuration. Only the one that then receives chat_template.jinja appears in the expected
  // list.
  model_tree::text_model(models() / "No-Template", model_tree::without_template());
  model_tree::text_model(models() / "Jinja-Template", model_tree::without_template());
  model_tree::write(models() / "Jinja-Template" / "chat_template.jinja", "{{ messages }}");
  document_model(models() / "RovuQX-Other-OCR");
  document_model(models() / "deep" / "Tiny-OCR", 1000);  // weights must exceed 1000 bytes

  const Json choices = model_choices();
  // The broken folders and No-Template are absent, the recommended model leads, and the Marian
  // folder closes the list.
  EXPECT_EQ(paths(choices["text"]),
            (std::vector<std::string>{qwen(), (models() / "Jinja-Template").string(), llama(), marian()}));
  // The whole entry is compared, which also shows that an ordinary model carries no adapter key.
  // Its 1001 bytes are just over the limit of 1000.
  EXPECT_EQ(choices["text"][0], Json({{"path", qwen()}, {"name", "Qwen3-0.6B"}, {"bytes", 1001}, {"recommended", true}}));
  EXPECT_EQ(choices["text"][2]["recommended"], false);
  const Json& opus = choices["text"][3];
  EXPECT_EQ(opus["name"], "opus-mt-en-zh · 英→中专用翻译");
  // math_input recognises a Marian model by this field, so its value matters beyond the page.
  EXPECT_EQ(opus["adapter"], "opus-mt");
  EXPECT_EQ(opus["recommended"], false);

  // The default OCR folder first, then the others; the brand prefix is not part of the name.
  EXPECT_EQ(choices["document"],
            Json::array({{{"path", paddle()}, {"name", "PaddleOCR-VL-1.6"}, {"bytes", 2000}},
                         {{"path", (models() / "RovuQX-Other-OCR").string()}, {"name", "Other-OCR"}, {"bytes", 2000}}}));
}

TEST_F(Choices, EmptyRootListAndMissingRootKey) {
  install_models();
  // A configuration's own empty root list scans nothing. The live settings' "model_roots" do not
  // count: the live folders come from weights_folders, as on the models page.
  const Json cfg = {{"model_root", models().string()}, {"model_roots", Json::array()}, {"document_model", paddle()}};
  const Json choices = model_choices(cfg);
  EXPECT_EQ(choices["text"], Json::array());
  // The OCR folder is still listed although no root is scanned, because the configuration names it
  // as document_model.
  EXPECT_EQ(paths(choices["document"]), std::vector<std::string>{paddle()});
  // The same empty list, now in the live settings, leaves the three installed text models in
  // place.
  write_settings({{"model_roots", Json::array()}});
  EXPECT_EQ(paths(model_choices()["text"]), (std::vector<std::string>{qwen(), llama(), marian()}));
  // document_model is given, so the error can only concern the missing model_root.
  expect_error<ValueError>(
      [] {
        model_choices(Json{{"document_model", "/x"}});
      },
      "配置缺少默认模型文件夹（model_root）");
}

TEST_F(Choices, WeightFilesMustBeCompleteAndInsideTheFolder) {
  const fs::path folder = models() / "w";
  // Wraps the given map as the index's weight_map, so each case below states just the
  // tensor-to-file pairs.
  auto index = [&](const std::string& map) {
    model_tree::write(folder / "model.safetensors.index.json", R"({"weight_map": )" + map + "}");
  };
  // The sizes stand on both sides of the limit: 1001 bytes pass and 1000 do not. One file that is
  // too small empties the whole result, not just its own entry.
  model_tree::blob(folder / "a.safetensors", 1001);
  model_tree::blob(folder / "b.safetensors", 1000);
  EXPECT_TRUE(detail::weights(folder).empty());  // b is too small
  model_tree::blob(folder / "b.safetensors", 1001);
  EXPECT_EQ(detail::weights(folder).size(), 2u);

  // Two tensors in one file give one path, and b is no longer returned although it is still there:
  // once an index exists, it decides which files count.
  index(R"({"x": "a.safetensors", "y": "a.safetensors"})");
  EXPECT_EQ(detail::weights(folder), std::vector<fs::path>{folder / "a.safetensors"});
  // An index that names no file gives no weights, even with two good files beside it.
  index("{}");
  EXPECT_TRUE(detail::weights(folder).empty());
  // Large enough to pass the size check, so its place outside the folder is what rules it out.
  model_tree::blob(models() / "outside.safetensors", 2000);
  index(R"({"x": "../outside.safetensors"})");
  EXPECT_TRUE(detail::weights(folder).empty());

  const fs::path nested = models() / "nested";
  // Also large enough; a weight file in a subfolder does not count for the folder above it.
  model_tree::blob(nested / "sub" / "a.safetensors", 2000);
  EXPECT_TRUE(detail::weights(nested).empty());
}

TEST_F(Choices, DocumentModelNeedsEveryPartAndNeverRaises) {
  const fs::path folder = models() / "doc";
  document_model(folder);
  EXPECT_FALSE(detail::document_model(folder).is_null());
  // Each fault is followed by another document_model call that writes the parts again, so the next
  // case does not inherit it.
  fs::remove(folder / "tokenizer_config.json");
  EXPECT_TRUE(detail::document_model(folder).is_null());
  document_model(folder);
  // A byte-order mark in front of config.json makes the folder unusable, as it does for the
  // tokenizer configuration of a text model.
  model_tree::write(folder / "config.json", model_tree::kBom + R"({"architectures":["PaddleOCRVLForConditionalGeneration"]})");
  EXPECT_TRUE(detail::document_model(folder).is_null());
  document_model(folder);
  // An unreadable index yields null and no exception. It comes last for this folder, so no later
  // case depends on the index being gone.
  model_tree::write(folder / "model.safetensors.index.json", "not json");
  EXPECT_TRUE(detail::document_model(folder).is_null());
  EXPECT_TRUE(detail::document_model(models() / "absent").is_null());
}

// Candidates are added from the weakest to the strongest and none is removed, so each changed
// answer shows which folder wins: the bundled one over the one in model_root, and that over the
// retired path.
TEST_F(Choices, DefaultOcrFolderReplacesTheRetiredOne) {
  const fs::path bundled = root() / "bundled";
  const std::string retired = (models() / "paddleocr-vl-0.9B").string();
  const Json cfg = {{"document_model", retired}, {"bundled_model_root", bundled.string()}, {"model_root", models().string()}};
  EXPECT_EQ(detail::default_ocr_path(cfg), retired);  // nothing usable: the retired path itself
  document_model(models() / "RovuQX-PaddleOCR-VL-1.6");
  EXPECT_EQ(detail::default_ocr_path(cfg), (models() / "RovuQX-PaddleOCR-VL-1.6").string());
  document_model(bundled / "PaddleOCR-VL-1.6");
  EXPECT_EQ(detail::default_ocr_path(cfg), (bundled / "PaddleOCR-VL-1.6").string());
  // A folder that is not retired is returned as it is, with neither root configured.
  EXPECT_EQ(detail::default_ocr_path(Json{{"document_model", paddle()}}), paddle());
  expect_error<ValueError>([] { detail::default_ocr_path(Json::object()); },
                           "配置缺少默认识别模型文件夹（document_model）");
}

// A plain TEST, since small_model reads only the text of the path and none of these folders has to
// exist.
TEST(SmallModel, OnlyTheModelFoldersOwnNameCountsAndTheSizeIsAWholeToken) {
  const struct {
    const char* path;
    bool small;
  } cases[] = {
      {"/m/Qwen3-0.6B", true},
      {"/m/qwen3_0.6b-instruct", true},
      {"/m/Qwen3-0.6B/", true},
      {"/m/hub/models--Qwen--Qwen3-0.6B/snapshots/0123abcd", true},
      {"/m/Qwen2.5-10.6B", false},
      {"/m/Qwen3-0.6Bx", false},
      {"/m/Qwen3-0.65B", false},
      {"/m/models-0.6b/Llama-3B", false},
      {"/m/Qwen3-0.6B/checkpoint", false},
  };
  // In "10.6B" a digit precedes the 0, in "0.6Bx" a letter follows the b, and in "0.65B" a 5
  // stands where the b must be. The last row fails because the folder's own name is "checkpoint".
  // A failure prints the path.
  for (const auto& c : cases) EXPECT_EQ(detail::small_model(c.path), c.small) << c.path;
}

TEST_F(Choices, LocalRouteConfigFollowsTheFolder) {
  install_models();
  // Two traps in one path: the parent folder carries "0.6b", and the model's own name contains it
  // inside "10.6B". Neither may make the model count as small.
  model_tree::text_model(models() / "pack-0.6b" / "Qwen2.5-10.6B");
  const std::string big = (models() / "pack-0.6b" / "Qwen2.5-10.6B").string();
  auto config = [](const std::string& path, std::string_view kind, std::string_view stage = "") {
    return detail::local_route(path, "名", kind, stage)["config"];
  };
  EXPECT_EQ(config(marian(), "text"),
            Json({{"provider", "local"}, {"text_model", marian()}, {"text_backend", "opus-mt"}, {"math_input", "latex-direct-restored"}}));
  EXPECT_EQ(config(qwen(), "text")["math_input"], "protected-instruction");
  EXPECT_EQ(config(qwen(), "text")["text_backend"], "causal-lm");
  EXPECT_EQ(config(big, "text")["math_input"], "latex-direct");
  // The stage changes the mode only for the small model: the Llama folder has the same mode here
  // that a larger model gets in other stages.
  EXPECT_EQ(config(qwen(), "text", "rendition_finish")["math_input"], "context-source-slots");
  EXPECT_EQ(config(llama(), "text", "rendition_finish")["math_input"], "latex-direct");
  // The kind decides which fields are set, not the folder: even a Marian folder gets no text
  // fields when it is routed as a document model.
  EXPECT_EQ(config(marian(), "document"), Json({{"provider", "local"}, {"document_model", marian()}}));
  EXPECT_EQ(detail::local_route(qwen(), "名", "text")["model_name"], "名");
  // A kind other than "text" or "document" is refused.
  EXPECT_THROW(detail::local_route(qwen(), "名", "vision"), RuntimeError);
}

TEST_F(Choices, MathInputOfAStageChoice) {
  // These paths stand only in the list, so the Marian result must come from the adapter field.
  // "/m/Llama" in the table is left out on purpose, to reach the fallback on the folder's name.
  const Json models_list = Json::array({{{"path", "/m/opus"}, {"adapter", "opus-mt"}}, {{"path", "/m/Qwen3-0.6B"}}});
  const Json qwen_record = {{"path", "/m/Qwen3-0.6B"}};
  const struct {
    Json choice;
    Json default_model;
    const char* stage;
    Json expected;
  } cases[] = {
      {{{"mode", "auto"}}, nullptr, "translation", nullptr},
      {{{"mode", "auto"}}, qwen_record, "translation", "protected-instruction"},
      {Json::object(), qwen_record, "translation", "protected-instruction"},
      {{{"mode", "online"}}, nullptr, "translation", "latex-direct"},
      {{{"mode", "local"}, {"model_path", "/m/opus"}}, nullptr, "translation", "latex-direct-restored"},
      {{{"mode", "local"}, {"model_path", "/m/Qwen3-0.6B"}}, nullptr, "translation", "protected-instruction"},
      {{{"mode", "local"}, {"model_path", "/m/Llama"}}, nullptr, "translation", "latex-direct"},
      {{{"mode", "auto"}}, nullptr, "rendition_finish", "context-source-slots"},
      {{{"mode", "online"}}, nullptr, "rendition_finish", "latex-direct"},
      {{{"mode", "local"}, {"model_path", "/m/Qwen3-0.6B"}}, nullptr, "rendition_finish", "context-source-slots"},
  };
  for (const auto& c : cases) {
    // nullptr in the table becomes JSON null, the answer expected for automatic without a default
    // model. The row with an empty object checks that a missing mode means automatic.
    EXPECT_EQ(detail::math_input(c.choice, models_list, c.default_model, c.stage), c.expected) << c.choice.dump() << c.stage;
  }
}

}  // namespace
}  // namespace rovuqx::flow_preferences::testing
