#include "code/weights_registry/weights_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/model_tree.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace rovuqx::model_tree;
namespace wr = rovuqx::weights_registry;

namespace {

class Registry : public model_tree::InstalledTree {};

TEST_F(Registry, DocumentModelFamilies) {
  write(dir_ / "ovis-up" / "rovuqx-download.json", R"({"repo":"ATH-MAAS/OVISOCR3"})");
  write(dir_ / "ovisocr3" / "rovuqx-download.json", R"({"repo":"someone/else"})");
  const Json paddle_and_vl = {{"architectures", {"Qwen3VLForConditionalGeneration", "PaddleOCRVLForConditionalGeneration"}}};
  const Json q35 = {{"architectures", {"Qwen3_5ForConditionalGeneration"}}};
  const struct {
    fs::path folder;
    Json metadata;
    std::string expected;
  } cases[] = {
      {dir_ / "any", paddle_and_vl, "paddle"},
      {dir_ / "any", {{"architectures", {"Qwen3VLForConditionalGeneration"}}}, "qwen3-vl"},
      {dir_ / "ovis-up", q35, "ovisocr3"},
      {dir_ / "ovisocr3", q35, ""},  // a known other repository: the folder name does not count
      {dir_ / "Rovuqx-Xiaomi-OCR", q35, "xiaomi-ocr"},
      {dir_ / "xiaomi-ocr-0", q35, "xiaomi-ocr"},
      {dir_ / "x", {{"architectures", {"Qwen3_5ForConditionalGeneration"}}, {"_name_or_path", "Xiaomi-Research/Xiaomi-OCR-0"}}, "xiaomi-ocr"},
      {dir_ / "ovisocr3-large", q35, ""},
      {dir_ / "any", {{"architectures", nullptr}}, ""},
      {dir_ / "any", Json::object(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::document_model_family(c.folder, c.metadata), c.expected) << c.folder << " " << c.metadata;
  }
  // A given empty record is used as it is; without one, config.json is read.
  write(dir_ / "paddle" / "config.json", kBom + R"({"architectures":["PaddleOCRVLForConditionalGeneration"]})");
  EXPECT_EQ(wr::document_model_family(dir_ / "paddle", Json::object()), "");
  EXPECT_EQ(wr::document_model_family(dir_ / "paddle"), "paddle");
}

TEST_F(Registry, ImageProcessorPresence) {
  const struct {
    const char* file;
    const char* content;
    bool expected;
  } cases[] = {
      {"image_processor_config.json", "not even json", true},
      {"preprocessor_config.json", "{}", true},
      {"processor_config.json", R"({"image_processor":{"image_processor_type":"X"}})", true},
      {"processor_config.json", R"({"image_processor":{"image_processor_type":""}})", false},
      {"processor_config.json", R"({"image_processor":{"image_processor_type":0}})", false},
      {"processor_config.json", R"({"image_processor":"X"})", false},
      {"processor_config.json", R"({})", false},
      {"other.json", "{}", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir_ / ("p" + std::to_string(i++));
    write(folder / c.file, c.content);
    EXPECT_EQ(wr::document_processor_present(folder), c.expected) << c.file << " " << c.content;
  }
  fs::create_directories(dir_ / "dir" / "preprocessor_config.json");
  EXPECT_FALSE(wr::document_processor_present(dir_ / "dir"));
}

TEST_F(Registry, MineruManifestAndReadiness) {
  const fs::path root = dir_ / "install" / "models";
  const fs::path first = dir_ / "install" / "THIRD_PARTY_NOTICES" / "MinerU-ONNX" / "bundled-model-files.json";
  const fs::path second = dir_ / "install" / "pack_exe" / "mineru-model-manifest.json";
  const fs::path folder = dir_ / "MinerU-4_models_onnx";
  blob(folder / "layout" / "a.onnx", 10);
  blob(folder / "b.onnx", 5);
  auto manifest = [](const std::string& files, const std::string& repo = "opendatalab/MinerU-4_models_onnx") {
    return R"({"repo":")" + repo + R"(","files":[)" + files + "]}";
  };
  const std::string good = R"({"file":"layout\\a.onnx","bytes":10},{"file":"b.onnx","bytes":5})";

  EXPECT_TRUE(wr::mineru_requirements(root).empty());
  write(second, manifest(good));
  auto files = wr::mineru_requirements(root);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file, fs::path("layout/a.onnx"));
  EXPECT_EQ(files[0].bytes, 10u);
  EXPECT_TRUE(wr::mineru_ready(folder, files));
  // With a trailing separator the root names the same folder.
  EXPECT_EQ(wr::mineru_requirements(root.string() + "/").size(), 2u);

  // The first place wins even when it is wrong.
  write(first, manifest(good, "opendatalab/mineru-4_models_onnx"));
  EXPECT_TRUE(wr::mineru_requirements(root).empty());

  const std::string refused[] = {
      R"({"file":"/abs.onnx","bytes":1})", R"({"file":"\\abs.onnx","bytes":1})", R"({"file":"C:x.onnx","bytes":1})",
      R"({"file":"d:/x.onnx","bytes":1})", R"({"file":"a/../b.onnx","bytes":1})", R"({"file":"..\\b.onnx","bytes":1})",
      R"({"file":"a.onnx","bytes":0})", R"({"file":"a.onnx","bytes":-3})", R"({"file":"a.onnx","bytes":12.0})",
      R"({"file":"a.onnx","bytes":true})", R"({"file":"a.onnx"})", R"({"bytes":1})", R"({"file":5,"bytes":1})", R"("a.onnx")",
  };
  for (const auto& entry : refused) {
    write(first, manifest(good + "," + entry));
    EXPECT_TRUE(wr::mineru_requirements(root).empty()) << entry;
  }
  for (const std::string& text : {std::string("[]"), std::string("{"), std::string("{\"repo\":\"opendatalab/MinerU-4_models_onnx\"}"),
                                  std::string("{\"repo\":\"opendatalab/MinerU-4_models_onnx\",\"files\":{}}"),
                                  std::string("\xff\xfe")}) {
    write(first, text);
    EXPECT_TRUE(wr::mineru_requirements(root).empty()) << text;
  }
  write(first, kBom + manifest(good));
  EXPECT_EQ(wr::mineru_requirements(root).size(), 2u);

  // Readiness: exact sizes, regular files (links followed), a non-empty list.
  EXPECT_FALSE(wr::mineru_ready(folder, {}));
  EXPECT_FALSE(wr::mineru_ready(folder, {{"b.onnx", 4}}));
  EXPECT_FALSE(wr::mineru_ready(folder, {{"b.onnx", 6}}));
  EXPECT_FALSE(wr::mineru_ready(folder, {{"layout", 4096}}));
  EXPECT_FALSE(wr::mineru_ready(folder, {{"missing.onnx", 1}}));
  EXPECT_FALSE(wr::mineru_ready(dir_ / "nowhere", {{"b.onnx", 5}}));
  blob(dir_ / "elsewhere.onnx", 7);
  fs::create_symlink(dir_ / "elsewhere.onnx", folder / "linked.onnx");
  EXPECT_TRUE(wr::mineru_ready(folder, {{"linked.onnx", 7}, {"b.onnx", 5}}));
}

TEST_F(Registry, MalformedFoldersAreLeftOutWithoutStoppingTheScan) {
  text_model(dir_ / "m" / "good");
  write(dir_ / "m" / "number-arch" / "config.json", R"({"architectures":7})");
  blob(dir_ / "m" / "number-arch" / "model.safetensors", 2000);
  write(dir_ / "m" / "mixed-arch" / "config.json", R"({"architectures":[1,"BertModel"]})");
  blob(dir_ / "m" / "mixed-arch" / "model.safetensors", 2000);
  write(dir_ / "m" / "map-values" / "config.json", R"({"architectures":["LlamaForCausalLM"]})");
  write(dir_ / "m" / "map-values" / "model.safetensors.index.json", R"({"weight_map":{"a":3}})");
  blob(dir_ / "m" / "map-values" / "model.safetensors", 2000);
  const Json records = wr::installed_models(dir_ / "m");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["path"], (dir_ / "m" / "good").string());
  // A root that is a model folder is never removable; a single path or a list both work.
  EXPECT_EQ(records[0]["removable"], true);
  const Json self = wr::installed_models(std::vector<fs::path>{dir_ / "m" / "good"});
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0]["removable"], false);
  EXPECT_TRUE(self[0]["remove_path"].is_null());
  EXPECT_EQ(wr::installed_models(dir_ / "missing").size(), 0u);
}

TEST_F(Registry, DiscoverModelsKeepsChatModelsInNameOrder) {
  text_model(dir_ / "r" / "zeta");
  text_model(dir_ / "r" / "Beta");
  text_model(dir_ / "r" / "alpha");
  text_model(dir_ / "r" / "no-chat", without_template());
  text_model(dir_ / "r" / "same" / "x");
  text_model(dir_ / "r" / "same" / "y");
  release_identity(dir_ / "r" / "same" / "y", "alpha", "Org/Alpha");
  release_identity(dir_ / "r" / "same" / "x", "alpha", "Org/Alpha");
  marian_model(dir_ / "r" / "opus-mt-en-zh");
  model_tree::gguf(dir_ / "r" / "chat.gguf", "llama", "Chat", 0);
  const Json found = wr::discover_models({dir_ / "r"});
  std::vector<std::string> got;
  for (const auto& m : found) got.push_back(m["name"].get<std::string>() + "@" + fs::path(m["path"].get<std::string>()).filename().string());
  EXPECT_EQ(got, (std::vector<std::string>{"alpha@alpha", "alpha@x", "alpha@y", "Beta@Beta", "zeta@zeta"}));
  const Json expected = {{"path", (dir_ / "r" / "zeta").string()}, {"name", "zeta"}, {"bytes", 1001},
                         {"model_type", "qwen3"}, {"architectures", {"Qwen3ForCausalLM"}}};
  EXPECT_EQ(found.back().dump(), expected.dump());
  EXPECT_EQ(wr::discover_models({}).size(), 0u);
}

TEST_F(Registry, DefaultQwenPrefersTheShippedCopy) {
  const std::string r = (dir_ / "R").string();
  const Json models = {
      {{"path", "/data/models/qwen3-0.6b-q8.gguf"}, {"name", "qwen3-0.6b-q8.gguf"}},
      {{"path", "/data/other/model"}, {"name", "Qwen/Qwen3-0.6B"}},
      {{"path", r + "/Qwen3-0.6B"}, {"name", "Qwen3-0.6B"}},
      {{"path", "/data/XQwen3-0.6B"}},
      {{"path", "/data/Qwen3-0.6B2"}},
  };
  const Json* chosen = wr::default_qwen({{"bundled_model_root", r}}, models);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen, &models[2]);
  EXPECT_EQ(wr::default_qwen(Json::object(), models), &models[0]);
  EXPECT_EQ(wr::default_qwen({{"bundled_model_root", ""}}, models), &models[0]);
  // A root that holds no candidate falls back to the first candidate.
  EXPECT_EQ(wr::default_qwen({{"bundled_model_root", "/elsewhere"}}, models), &models[0]);
  EXPECT_EQ(wr::default_qwen(Json::object(), Json::array()), nullptr);

  const struct {
    const char* path;
    bool candidate;
  } patterns[] = {
      {"/m/qwen3_0.6b", true},        {"/m/Qwen3 0.6B-int4", true}, {"/m/Qwen3-0.6B2", false},
      {"/m/XQwen3-0.6B", false},      {"/m/Qwen3-0.6B/sub/any", true}, {"/m/qwen3-0.6b.gguf", true},
      {"/m/rovuqx-qwen06", true},     {"/m/Qwen3-1.7B", false},
  };
  for (const auto& p : patterns) {
    const Json one = {{{"path", p.path}}};
    EXPECT_EQ(wr::default_qwen(Json::object(), one) != nullptr, p.candidate) << p.path;
  }
  EXPECT_THROW(wr::default_qwen(Json::object(), Json::array({{{"name", "x"}}})), ValueError);
}

}  // namespace
