// The scan of one fixture model tree, compared with the reviewed records in scan_golden.json.
//
// Paths are written relative to the fixture ("$T/..."); records of one scan are compared sorted
// by path, because the order of entries on one folder level is the file system's. The order that
// the scan does fix is checked separately. ROVUQX_WRITE_GOLDEN=1 rewrites the file instead (review
// every change by hand before committing it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "code/gguf_census/gguf_census.h"
#include "base/testing/model_tree.h"
#include "code/weights_registry/weights_registry.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace rovuqx::model_tree;
namespace wr = rovuqx::weights_registry;

namespace {

// The path points into the source tree, so a rewrite run changes the same file that the next
// comparison run reads.
const fs::path kGolden = fs::path(ROVUQX_SOURCE_DIR) / "code/weights_registry/tests/scan_golden.json";

class ScanGolden : public model_tree::InstalledTree {
 protected:
  // Emptying the GGUF cache first keeps a result from an earlier test from answering for a file of
  // this tree.
  void SetUp() override {
    gguf_census::detail::clear_cache();
    build();
  }

  // The sizes 1500 and 500 are the ones mineru_manifest() lists, so the two must change together.
  // README.md is in the folder but not in the manifest.
  void mineru_copy(const fs::path& folder) {
    blob(folder / "layout" / "a.onnx", 1500);
    blob(folder / "mfr" / "b.ONNX", 500);
    write(folder / "README.md", "models");
  }
  // `prefix` goes in front of the JSON text, which lets a caller add a byte-order mark. The raw
  // string keeps both backslashes, which JSON reads as one, so the two entries cover both kinds of
  // path separator.
  void mineru_manifest(const fs::path& path, const std::string& prefix = "") {
    write(path, prefix + R"({"repo":"opendatalab/MinerU-4_models_onnx","files":[)"
                         R"({"file":"layout\\a.onnx","bytes":1500},{"file":"mfr/b.ONNX","bytes":500}]})");
  }

  void build() {
    const fs::path b = dir_ / "install" / "models";  // the built-in model root
    const fs::path u = dir_ / "user";

    text_model(b / "Qwen3-0.6B");
    vision_model(b / "PaddleOCR-VL-1.6", "PaddleOCRVLForConditionalGeneration", 2000, "preprocessor_config.json");
    mineru_copy(b / "MinerU" / "MinerU-4_models_onnx");
    mineru_manifest(dir_ / "install" / "THIRD_PARTY_NOTICES" / "MinerU-ONNX" / "bundled-model-files.json");
    marian_model(b / "opus-mt-en-zh");

    // Instruction models: another copy of the built-in one, a too-small weight, base variants.
    text_model(u / "Qwen3-0.6B");
    text_model(u / "rovuqx-qwen06", with_weights(1000));
    text_model(u / "Qwen3-0.6B-Base");
    text_model(u / "released" / "Qwen3-0.6B-Base", with_bom());
    release_identity(u / "released" / "Qwen3-0.6B-Base", "Qwen3 0.6B Base", "Qwen/Qwen3-0.6B-Base", kBom);
    text_model(u / "database-model");
    // false and 0 are different JSON values for the same flag, so the two records pin down how
    // each is read.
    text_model(u / "unselectable-chat", with_config(R"(,"rovu_selectable":false)"));
    text_model(u / "selectable-zero", with_config(R"(,"rovu_selectable":0)"));
    text_model(u / "no-template", without_template());
    text_model(u / "sharded-chat");
    // Without the single weight file, the index below is what leads to the weights. It names the
    // first shard twice: counted once per file the shards hold 1500 + 1200 = 2700 bytes, counted
    // once per entry they would come to 4200.
    fs::remove(u / "sharded-chat" / "model.safetensors");
    blob(u / "sharded-chat" / "model-00001-of-00002.safetensors", 1500);
    blob(u / "sharded-chat" / "model-00002-of-00002.safetensors", 1200);
    write(u / "sharded-chat" / "model.safetensors.index.json",
          R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors",)"
          R"("c":"model-00001-of-00002.safetensors"}})");
    text_model(u / "bad-shard");
    // The shard named here lies in a subfolder that does not exist, while the model.safetensors
    // from text_model() stays in place, so the golden records show which of the two decides.
    write(u / "bad-shard" / "model.safetensors.index.json", R"({"weight_map":{"a":"sub/model-00001.safetensors"}})");
    write(u / "no-weights" / "config.json", R"({"architectures":["LlamaForCausalLM"]})");
    text_model(u / "folder.gguf");

    // Translation, document and vision models.
    marian_model(u / "opus-mt-en-zh");
    model_tree::gguf(u / "opus-mt-en-zh" / "side.gguf", "llama", "Side", 0);
    // side.gguf lies directly in the model folder; this file and the nested chat model lie one
    // level lower in folders of their own, so the golden records also fix how far a scan looks
    // inside a model folder.
    model_tree::gguf(u / "opus-mt-en-zh" / "sub" / "hidden.gguf", "llama", "Hidden", 0);
    text_model(u / "opus-mt-en-zh" / "nested");
    write(u / "opus-mt-en-zh-legacy" / "config.json", R"({"model_type":"marian","architectures":["MarianMTModel"]})");
    blob(u / "opus-mt-en-zh-legacy" / "pytorch_model.bin", 3000);
    vision_model(u / "PaddleOCR-VL-incomplete", "PaddleOCRVLForConditionalGeneration", 2000, "");
    vision_model(u / "Qwen3-VL-2B", "Qwen3VLForConditionalGeneration", 1500, "processor_config.json", kBom);
    vision_model(u / "ocr-download", "Qwen3_5ForConditionalGeneration", 1200, "image_processor_config.json");
    // The folder name says nothing about the model, so its family has to come from the repository
    // in this download record.
    write(u / "ocr-download" / "rovuqx-download.json", kBom + R"({"repo":"ATH-MAAS/OvisOCR3"})");
    vision_model(u / "Rovuqx-Xiaomi-OCR", "Qwen3_5ForConditionalGeneration", 1000, "preprocessor_config.json");
    write(u / "other-arch" / "config.json", R"({"architectures":["BertModel"],"model_type":"bert"})");
    blob(u / "other-arch" / "model.safetensors", 1500);

    // Adapter and pipelines.
    write(u / "lora-adapter" / "adapter_config.json", "{}");
    // The architecture is that of a chat model, so a scan going by config.json alone would take
    // the adapter for one.
    write(u / "lora-adapter" / "config.json", R"({"architectures":["Qwen3ForCausalLM"]})");
    blob(u / "lora-adapter" / "adapter_model.safetensors", 800);
    write(u / "sd-pipeline" / "model_index.json", R"({"_class_name":"StableDiffusionPipeline"})");
    // The sizes differ so that a total tells which files were counted: 2000 + 1000 + 999 = 3999
    // with the upper-case .BIN file, 3000 without it.
    blob(u / "sd-pipeline" / "unet" / "diffusion_pytorch_model.safetensors", 2000);
    blob(u / "sd-pipeline" / "vae" / "model.bin", 1000);
    blob(u / "sd-pipeline" / "vae" / "notes.BIN", 999);
    write(u / "sd-pipeline" / "text_encoder" / "config.json", "{}");
    write(u / "multi" / "model_index.json", R"({"_class_name":"SomePipeline"})");
    blob(u / "multi" / "part.safetensors", 1200);

    // The hub cache: only the revision folder is a model; its internals are never entered.
    const fs::path hub = u / "hub" / "models--Qwen--Qwen3-0.6B";
    text_model(hub / "snapshots" / kRevision);
    // A complete model folder among the blobs would give an extra record if the scan went in
    // there.
    text_model(hub / "blobs" / "inner");
    write(hub / "refs" / "main", kRevision);

    // GGUF files, good and bad.
    model_tree::gguf(u / "gguf" / "tiny-chat.gguf", "llama", "Tiny Chat", 2048);
    model_tree::gguf(u / "gguf" / "Model.GGUF", "qwen3", "", 0);
    model_tree::gguf(u / "gguf" / "model-mmproj-f16.gguf", "llama", "Projector", 0);
    write(u / "gguf" / "broken.gguf", "GGUF\x03");
    fs::create_symlink(u / "gguf" / "tiny-chat.gguf", u / "gguf" / "link.gguf");

    // Never walked: hidden, tool and partial-download folders, links to folders.
    text_model(u / ".cache" / "hidden-model");
    text_model(u / "node_modules" / "m");
    text_model(u / "verified_http_parts" / "m");
    text_model(u / "__pycache__" / "m");
    fs::create_symlink(u / "Qwen3-0.6B", u / "linked-model");
    // The target is written further down; create_symlink does not need it to exist, and by the
    // time of the scan the link resolves.
    fs::create_symlink(dir_ / "solo-chat", u / "linked-solo");

    // A model folder that is a root of its own.
    text_model(dir_ / "solo-chat");

    // MinerU copies for the manifest scenarios.
    mineru_copy(dir_ / "downloads" / "MinerU-4_models_onnx");

    // Copies of built-in models outside the built-in root.
    const fs::path copies = dir_ / "copies";
    // This copy, in the folder that scenarios() sets as the built-in root, has the too-small
    // weight, and no PaddleOCR copy lies beside it. The folders a and b hold both models in full,
    // so there are two equal candidates for each until a setting prefers one.
    text_model(copies / "builtin" / "Qwen3-0.6B", with_weights(1000));
    text_model(copies / "a" / "Qwen3-0.6B");
    text_model(copies / "b" / "Qwen3-0.6B");
    vision_model(copies / "a" / "PaddleOCR-VL-1.6", "PaddleOCRVLForConditionalGeneration", 2000, "preprocessor_config.json");
    vision_model(copies / "b" / "PaddleOCR-VL-1.6", "PaddleOCRVLForConditionalGeneration", 2000, "preprocessor_config.json");
  }

  // The order matters to the order test: a model folder that is itself a root comes first, and the
  // user root stands before the built-in one. The repeated root, the nested gguf folder and the
  // missing folder must add no records of their own.
  std::vector<fs::path> tree_roots() const {
    const fs::path u = dir_ / "user";
    return {dir_ / "solo-chat", u, u, u / "gguf", dir_ / "install" / "models", dir_ / "missing"};
  }

  // The records with "$T" for the fixture folder, sorted by path.
  Json normalise(const Json& records) const {
    Json out = Json::array();
    // Each record is copied, so the caller's list keeps its real paths. The replacement reaches
    // strings directly in a record; those inside a nested array or object stay as they are.
    for (Json record : records) {
      for (auto& [key, value] : record.items()) {
        if (value.is_string()) value = text::replace_all(value.get<std::string>(), dir_.string(), "$T");
      }
      out.push_back(std::move(record));
    }
    std::vector<Json> sorted(out.begin(), out.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json& a, const Json& b) { return a["path"].get<std::string>() < b["path"].get<std::string>(); });
    return Json(sorted);
  }

  // The steps share one tree on disk and depend on their order: both tree scans include the
  // built-in root and need the manifest in its first place, which the MinerU steps after them
  // remove and then break.
  Json scenarios() {
    Json all = Json::object();
    all["tree"] = normalise(wr::installed_models(tree_roots()));
    all["text_only"] = normalise(wr::installed_models(tree_roots(), true));

    const std::vector<fs::path> mineru_roots = {dir_ / "install" / "models", dir_ / "downloads"};
    all["mineru_first_place"] = normalise(wr::installed_models(mineru_roots));
    const fs::path first = dir_ / "install" / "THIRD_PARTY_NOTICES" / "MinerU-ONNX" / "bundled-model-files.json";
    const fs::path second = dir_ / "install" / "pack_exe" / "mineru-model-manifest.json";
    fs::remove(first);
    mineru_manifest(second, kBom);
    all["mineru_second_place"] = normalise(wr::installed_models(mineru_roots));
    // The text breaks off inside the files array while a valid manifest stays in the second place,
    // so a fallback to that one would show in the records.
    write(first, R"({"repo":"opendatalab/MinerU-4_models_onnx","files":[)");
    all["mineru_broken_manifest"] = normalise(wr::installed_models(mineru_roots));

    const Json cfg = {{"bundled_model_root", (dir_ / "copies" / "builtin").string()}};
    all["copies"] = normalise(wr::installed_models(dir_ / "copies", false, cfg));
    Json preferred = cfg;
    // The two settings differ in form: chat_model names the folder above the model, document_model
    // the model folder itself.
    preferred["chat_model"] = (dir_ / "copies" / "b").string();
    preferred["document_model"] = (dir_ / "copies" / "b" / "PaddleOCR-VL-1.6").string();
    all["copies_preferred"] = normalise(wr::installed_models(dir_ / "copies", false, preferred));
    return all;
  }

};

TEST_F(ScanGolden, FixtureTreeGivesTheReviewedRecords) {
  const Json actual = scenarios();
  if (const char* update = std::getenv("ROVUQX_WRITE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    json::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 1;
    std::ofstream(kGolden, std::ios::binary | std::ios::trunc) << json::dumps(actual, options) << "\n";
    GTEST_SKIP() << "golden file rewritten";
  }
  const Json golden = files::read_json(kGolden, json::Bom::Forbidden);
  // Equal counts here and the contains check in the loop together prove that both sides have the
  // same scenario names, so a new scenario without golden records fails too.
  ASSERT_EQ(golden.size(), actual.size());
  for (const auto& [scenario, records] : golden.items()) {
    ASSERT_TRUE(actual.contains(scenario)) << scenario;
    const Json& got = actual[scenario];
    EXPECT_EQ(got.size(), records.size()) << scenario;
    // Stopping at the shorter length keeps the index in range and still shows the differing
    // records when the counts differ.
    for (std::size_t i = 0; i < std::min(got.size(), records.size()); ++i) {
      // Dumped text is stricter than comparing values: 1 and 1.0 are equal as numbers but not as
      // text.
      EXPECT_EQ(got[i].dump(), records[i].dump()) << scenario << " record " << i;
    }
  }
}

TEST_F(ScanGolden, ScanOrderFollowsTheWalk) {
  const Json records = wr::installed_models(tree_roots());
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(r["path"].get<std::string>());
  // A path that is not listed gets paths.size(), one past the last position, so a comparison below
  // cannot hold when its left-hand path is missing.
  auto at = [&](const fs::path& p) {
    return std::find(paths.begin(), paths.end(), p.string()) - paths.begin();
  };
  // The first root comes first; a GGUF file directly in a model folder precedes the folder.
  EXPECT_EQ(paths.front(), (dir_ / "solo-chat").string());
  EXPECT_LT(at(dir_ / "user" / "opus-mt-en-zh" / "side.gguf"), at(dir_ / "user" / "opus-mt-en-zh"));
  // Every folder once, although roots repeat and nest.
  std::vector<std::string> sorted = paths;
  // Sorting brings equal paths side by side, where adjacent_find can see them; it works on a copy
  // because `at` still needs the scan order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Records of the built-in root follow those of the user root.
  EXPECT_LT(at(dir_ / "user" / "Qwen3-0.6B"), at(dir_ / "install" / "models" / "Qwen3-0.6B"));
}

}  // namespace
