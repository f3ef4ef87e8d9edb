/*
 * Runs the registry's functions on small model folders written under the fixture's dir_ and checks
 * the returned values, the errors and what is left on disk. Lookups about a single folder go
 * through tables of inputs, mostly one row per rule. Scans read whole trees and return JSON
 * records, from which the tests pick out paths, sizes and flags. The deletion tests change the
 * tree between their steps, so the order of statements inside them matters: link targets have to
 * be resolved before the links are removed.
 */
#include "code/weights_registry/weights_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/testing/model_tree.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace rovuqx::model_tree;
namespace wr = rovuqx::weights_registry;

namespace {

class Registry : public model_tree::InstalledTree {};

TEST_F(Registry, DocumentModelFamilies) {
  // The repository is written in upper case and still has to give the family "ovisocr3", so the
  // comparison ignores letter case.
  write(dir_ / "ovis-up" / "rovuqx-download.json", R"({"repo":"ATH-MAAS/OVISOCR3"})");
  write(dir_ / "ovisocr3" / "rovuqx-download.json", R"({"repo":"someone/else"})");
  // The Qwen3-VL name stands first in the list, yet "paddle" is expected: the order of the
  // architectures does not decide between the two.
  const Json paddle_and_vl = {{"architectures", {"Qwen3VLForConditionalGeneration", "PaddleOCRVLForConditionalGeneration"}}};
  const Json q35 = {{"architectures", {"Qwen3_5ForConditionalGeneration"}}};
  // The first two families follow from the architecture alone. Qwen3_5ForConditionalGeneration
  // names no family by itself, so those rows add a download record, a "_name_or_path" or a folder
  // name. A folder name has to match as a whole: "ovisocr3-large" gives nothing.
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
  // The two dedicated files count by being there, whatever they contain. processor_config.json is
  // parsed and counts when its "image_processor" is an object whose "image_processor_type" is a
  // non-empty string; a number or a bare string in its place is refused.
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
    // Every row gets a folder of its own, because a file left by an earlier row would count for
    // the later ones.
    const fs::path folder = dir_ / ("p" + std::to_string(i++));
    write(folder / c.file, c.content);
    EXPECT_EQ(wr::document_processor_present(folder), c.expected) << c.file << " " << c.content;
  }
  // A folder that carries the file's name is not the file.
  fs::create_directories(dir_ / "dir" / "preprocessor_config.json");
  EXPECT_FALSE(wr::document_processor_present(dir_ / "dir"));
}

TEST_F(Registry, MineruManifestAndReadiness) {
  const fs::path root = dir_ / "install" / "models";
  // Both manifest places are found from the parent of the model root, here dir_/install. For a
  // root written "models/", std::filesystem's parent_path() gives "models" itself, which is why
  // the trailing separator is tested separately below.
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
  // The repository id differs from the right one in letter case alone and is refused, so this
  // comparison is exact, unlike that of the document families. The valid manifest in the second
  // place is not used instead.
  EXPECT_TRUE(wr::mineru_requirements(root).empty());

  // Each entry is added to two good ones, so a single bad entry has to void the whole manifest.
  // Paths may not be absolute, carry a drive letter or contain "..", and sizes must be positive
  // integers in JSON, which rules out 12.0 and 1e1. The long number is 2^64 + 10: cut to 64 bits
  // it would become 10 and look valid.
  const std::string refused[] = {
      R"({"file":"/abs.onnx","bytes":1})", R"({"file":"\\abs.onnx","bytes":1})", R"({"file":"C:x.onnx","bytes":1})",
      R"({"file":"d:/x.onnx","bytes":1})", R"({"file":"a/../b.onnx","bytes":1})", R"({"file":"..\\b.onnx","bytes":1})",
      R"({"file":"a.onnx","bytes":0})", R"({"file":"a.onnx","bytes":-3})", R"({"file":"a.onnx","bytes":12.0})",
      R"({"file":"a.onnx","bytes":true})", R"({"file":"a.onnx"})", R"({"bytes":1})", R"({"file":5,"bytes":1})", R"("a.onnx")",
      R"({"file":"a.onnx","bytes":18446744073709551626})", R"({"file":"a.onnx","bytes":1e1})", R"({"file":"a.onnx","bytes":"10"})",
  };
  for (const auto& entry : refused) {
    write(first, manifest(good + "," + entry));
    EXPECT_TRUE(wr::mineru_requirements(root).empty()) << entry;
  }
  // Here the document itself is wrong: not an object, cut off, without "files", with "files" as an
  // object, and not UTF-8.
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
  // b.onnx has 5 bytes, so 4 and 6 test one byte off on either side.
  EXPECT_FALSE(wr::mineru_ready(folder, {{"b.onnx", 4}}));
  EXPECT_FALSE(wr::mineru_ready(folder, {{"b.onnx", 6}}));
  // Many file systems report 4096 bytes for a folder, so a check of the size alone could accept
  // this row; the entry also has to be a regular file.
  EXPECT_FALSE(wr::mineru_ready(folder, {{"layout", 4096}}));
  EXPECT_FALSE(wr::mineru_ready(folder, {{"missing.onnx", 1}}));
  EXPECT_FALSE(wr::mineru_ready(dir_ / "nowhere", {{"b.onnx", 5}}));
  blob(dir_ / "elsewhere.onnx", 7);
  fs::create_symlink(dir_ / "elsewhere.onnx", folder / "linked.onnx");
  EXPECT_TRUE(wr::mineru_ready(folder, {{"linked.onnx", 7}, {"b.onnx", 5}}));
}

TEST_F(Registry, MalformedFoldersAreLeftOutWithoutStoppingTheScan) {
  text_model(dir_ / "m" / "good");
  // Each bad folder breaks one expectation about JSON types: a number instead of the architecture
  // list, a number inside that list, and a number where the weight map should name a file. The one
  // record left must be the good folder.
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
  // The release records give x and y the display name "alpha", which the folder r/alpha already
  // has, so three models share one name. y is written before x so that the order of creation
  // cannot pass for the expected one.
  release_identity(dir_ / "r" / "same" / "y", "alpha", "Org/Alpha");
  release_identity(dir_ / "r" / "same" / "x", "alpha", "Org/Alpha");
  marian_model(dir_ / "r" / "opus-mt-en-zh");
  model_tree::gguf(dir_ / "r" / "chat.gguf", "llama", "Chat", 0);
  const Json found = wr::discover_models({dir_ / "r"});
  std::vector<std::string> got;
  for (const auto& m : found) got.push_back(m["name"].get<std::string>() + "@" + fs::path(m["path"].get<std::string>()).filename().string());
  // Names are ordered without regard to case, since by bytes "Beta" would come before "alpha".
  // Equal names follow their paths: r/alpha, r/same/x, r/same/y. The folder without a chat
  // template, the translation model and the GGUF file are left out.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha@alpha", "alpha@x", "alpha@y", "Beta@Beta", "zeta@zeta"}));
  // Comparing the dumps fixes the full set of fields, so a field added to these records fails here
  // too.
  const Json expected = {{"path", (dir_ / "r" / "zeta").string()}, {"name", "zeta"}, {"bytes", 1001},
                         {"model_type", "qwen3"}, {"architectures", {"Qwen3ForCausalLM"}}};
  EXPECT_EQ(found.back().dump(), expected.dump());
  EXPECT_EQ(wr::discover_models({}).size(), 0u);
}

TEST_F(Registry, DefaultQwenPrefersTheShippedCopy) {
  const std::string r = (dir_ / "R").string();
  // Three entries are candidates: the first by its file name, the second by "name" although its
  // path does not match, the third by its path below the shipped root. The last two entries fail
  // because a letter precedes or a digit follows the model name.
  const Json models = {
      {{"path", "/data/models/qwen3-0.6b-q8.gguf"}, {"name", "qwen3-0.6b-q8.gguf"}},
      {{"path", "/data/other/model"}, {"name", "Qwen/Qwen3-0.6B"}},
      {{"path", r + "/Qwen3-0.6B"}, {"name", "Qwen3-0.6B"}},
      {{"path", "/data/XQwen3-0.6B"}},
      {{"path", "/data/Qwen3-0.6B2"}},
  };
  const Json* chosen = wr::default_qwen({{"bundled_model_root", r}}, models);
  ASSERT_NE(chosen, nullptr);
  // The addresses are compared: the result points into the caller's array, so that array has to
  // outlive it.
  EXPECT_EQ(chosen, &models[2]);
  EXPECT_EQ(wr::default_qwen(Json::object(), models), &models[0]);
  EXPECT_EQ(wr::default_qwen({{"bundled_model_root", ""}}, models), &models[0]);
  // A root that holds no candidate falls back to the first candidate.
  EXPECT_EQ(wr::default_qwen({{"bundled_model_root", "/elsewhere"}}, models), &models[0]);
  EXPECT_EQ(wr::default_qwen(Json::object(), Json::array()), nullptr);

  // The parts of the name may be joined by "-", "_" or a space, and a match in a parent folder of
  // the path counts as well. "0.6B2" fails because the name runs on, while "0.6B-int4" and
  // "0.6b.gguf" continue after a separator.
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
  // A model without "path" is an error, not a non-candidate.
  EXPECT_THROW(wr::default_qwen(Json::object(), Json::array({{{"name", "x"}}})), ValueError);
}

// A file name is a string of bytes and need not be UTF-8, while the text form must be. Bytes that
// do not decode are shown as code points from U+10FF80 to U+10FFFF, 0xFF as U+10FFFF. A name that
// already contains such a code point has to be altered as well, or it would share its text with
// the stray byte.
TEST_F(Registry, PathTextNamesTheSameFolderAgain) {
  const struct {
    const char* what;
    std::string bytes;
    bool as_is;  // valid UTF-8 outside the escape range: the text is the name itself
  } cases[] = {
      {"ASCII", "/m/model-a", true},
      {"Chinese", "/m/\xE6\xA8\xA1\xE5\x9E\x8B", true},
      {"one stray byte", "/m/bad\xFF", false},
      {"a cut sequence", "/m/a\xC3", false},
      {"a lead byte before ASCII", "/m/\xE6z", false},
      {"an encoded surrogate", "/m/\xED\xA0\x80", false},
      {"an overlong slash", "/m/\xC0\xAF", false},
      {"U+10FF80, the escape range itself", "/m/\xF4\x8F\xBE\x80", false},
      {"U+10FFFF", "/m/\xF4\x8F\xBF\xBF", false},
      {"U+10FF7F, just below it", "/m/\xF4\x8F\xBD\xBF", true},
  };
  std::set<std::string> texts;
  for (const auto& c : cases) {
    const std::string shown = wr::path_text(fs::path(c.bytes));
    EXPECT_TRUE(text::valid_utf8(shown)) << c.what;
    // native() compares the exact bytes, whereas fs::path equality goes by components and would
    // overlook a doubled separator.
    EXPECT_EQ(wr::path_from_text(shown).native(), c.bytes) << c.what;
    EXPECT_EQ(shown == c.bytes, c.as_is) << c.what;
    // insert() reports false for a text that is already in the set, which shows up two names that
    // can no longer be told apart.
    EXPECT_TRUE(texts.insert(shown).second) << c.what << ": two names, one text";
  }
  // A stray byte and the code point that stands for it are different names with different texts.
  EXPECT_NE(wr::path_text("/m/\xFF"), wr::path_text("/m/\xF4\x8F\xBF\xBF"));
}

// Deletion of one model with whatever lies below its folder.
class Removal : public Registry {
 protected:
  // Every path at or below `dir_/m`, relative, sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // The iterator does not enter linked folders by default, so a link is listed as an entry and
    // its target's content is not. Its order is unspecified, hence the sort.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "m")) out.push_back(fs::relative(entry.path(), dir_ / "m").string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Removal, RefusesAFolderThatHoldsOtherModels) {
  const fs::path model = dir_ / "m" / "opus-mt-en-zh";
  // build() runs in the loop after the model has been written anew, so no row sees the files of
  // another. In the last row "chosen" is an empty folder and stands in the way because it is one
  // of the roots passed in; the other rows pass no roots.
  const struct {
    const char* what;
    std::function<void()> build;
    std::vector<fs::path> roots;
    std::string named;  // a path the refusal must name
  } cases[] = {
      {"a model folder below", [&] { text_model(model / "nested" / "chat"); }, {}, (model / "nested" / "chat").string()},
      {"a pipeline below", [&] { write(model / "x" / "model_index.json", "{}"); }, {}, (model / "x").string()},
      {"a MinerU folder below", [&] { blob(model / "MinerU-4_models_onnx" / "a.onnx", 10); }, {},
       (model / "MinerU-4_models_onnx").string()},
      {"a GGUF file deep below", [&] { gguf(model / "a" / "b" / "hidden.gguf", "llama", "H", 0); }, {},
       (model / "a" / "b" / "hidden.gguf").string()},
      {"a GGUF file beside the weights", [&] { gguf(model / "Side.GGUF", "llama", "S", 0); }, {}, (model / "Side.GGUF").string()},
      {"a chosen model folder below", [&] { fs::create_directories(model / "chosen"); }, {dir_ / "m", model / "chosen"},
       (model / "chosen").string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "m");
    marian_model(model);
    c.build();
    // The listing is taken before the call, so a refusal that had already deleted part of the
    // folder would be noticed.
    const auto before = tree();
    try {
      wr::remove_model(model, c.roots);
      ADD_FAILURE() << c.what << ": removed";
    } catch (const ValueError& error) {
      const std::string message = error.what();
      // rfind with start position 0 can match at the beginning alone, which makes this a prefix
      // test; the path named in the message is looked for separately.
      EXPECT_EQ(message.rfind("不能删除该模型：其文件夹中还有其他模型或模型文件夹，会被一并删除：", 0), 0u) << message;
      EXPECT_NE(message.find(c.named), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(error.http_status(), 409);
    }
    EXPECT_EQ(tree(), before) << c.what;
  }

  // Only the model's own files, a chosen folder elsewhere and links out: removed, the link's
  // target kept.
  fs::remove_all(dir_ / "m");
  marian_model(model);
  text_model(dir_ / "m" / "other");
  fs::create_directories(dir_ / "m" / "elsewhere");
  // The link leads to a complete model, yet it does not block the deletion as a real model folder
  // would: the link goes and the model stays.
  fs::create_symlink(dir_ / "m" / "other", model / "linked-model");
  // The last root lies inside the model but does not exist, so there is nothing in it to protect
  // and the deletion goes ahead.
  wr::remove_model(model, {dir_ / "m", dir_ / "m" / "elsewhere", model / "gone"});
  EXPECT_FALSE(fs::exists(model));
  EXPECT_TRUE(fs::exists(dir_ / "m" / "other" / "config.json"));
}

TEST_F(Removal, HubCacheRevisionFreesTheBlobsOnlyItLinksTo) {
  const fs::path repo = dir_ / "m" / "hub" / "models--Org--Chat";
  const fs::path first = repo / "snapshots" / "first";
  const fs::path second = repo / "snapshots" / "second";
  text_model(first);
  text_model(second, with_weights(2000));  // other weights, the same small files
  write(first / "sub" / "only-first.txt", "1");
  // Afterwards the snapshot files are links into the repository's blobs, and files with equal
  // content share one blob. The ASSERT lines below confirm this before anything is deleted:
  // config.json is shared, the weights are not.
  link_into_blobs(first);
  link_into_blobs(second);
  write(repo / "refs" / "main", "second");
  const auto blob_of = [](const fs::path& link) { return files::resolve(link); };
  // The blob paths are resolved now, because after the deletion the links that lead to them are
  // gone.
  const fs::path shared = blob_of(first / "config.json");
  const fs::path first_weights = blob_of(first / "model.safetensors");
  const fs::path first_only = blob_of(first / "sub" / "only-first.txt");
  ASSERT_EQ(shared, blob_of(second / "config.json"));
  ASSERT_NE(first_weights, blob_of(second / "model.safetensors"));

  wr::remove_model(first, {dir_ / "m"});
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(first_weights));
  EXPECT_FALSE(fs::exists(first_only));
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(repo / "refs" / "main"));
  // A fresh scan shows that the other revision is still complete: had a shared blob been deleted,
  // its links would lead nowhere.
  const Json left = wr::installed_models(dir_ / "m");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["path"], second.string());
  EXPECT_EQ(left[0]["usable"], true);

  // A GGUF link of a revision goes with its blob, unless another revision links to it too.
  gguf(second / "chat.gguf", "llama", "Chat", 0);
  gguf(second / "shared.gguf", "llama", "Shared", 0);
  link_into_blobs(second);
  fs::create_directories(repo / "snapshots" / "third");
  // copy_symlink copies the link and not the file, so two revisions now lead to one blob. "third"
  // lies at the same depth as "second", so a relative target resolves from there too.
  fs::copy_symlink(second / "shared.gguf", repo / "snapshots" / "third" / "shared.gguf");
  const fs::path chat_blob = blob_of(second / "chat.gguf");
  const fs::path shared_blob = blob_of(second / "shared.gguf");
  wr::remove_model(second / "chat.gguf", {dir_ / "m"});
  // exists() on the plain path follows the link and would also be false for a link left dangling;
  // symlink_status looks at the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(second / "chat.gguf")));
  EXPECT_FALSE(fs::exists(chat_blob));
  wr::remove_model(second / "shared.gguf", {dir_ / "m"});
  EXPECT_TRUE(fs::exists(shared_blob));
  EXPECT_TRUE(fs::exists(repo / "snapshots" / "third" / "shared.gguf"));
}

TEST_F(Registry, GgufFilesOfAHubCacheAreListed) {
  const fs::path repo = dir_ / "m" / "models--Org--Chat-GGUF";
  gguf(repo / "snapshots" / kRevision / "chat-q4.gguf", "llama", "Chat", 4096);
  link_into_blobs(repo / "snapshots" / kRevision);
  // Links out of the repository's blobs are still not followed.
  gguf(dir_ / "elsewhere.gguf", "llama", "Else", 0);
  fs::create_symlink(dir_ / "elsewhere.gguf", repo / "snapshots" / kRevision / "outside.gguf");
  // The file has no .gguf suffix and sits in another repository's blobs. The link to it therefore
  // leads into a blob folder, but not that of its own repository, and must not be listed.
  gguf(dir_ / "m" / "models--Other--Repo" / "blobs" / "x", "llama", "X", 0);
  fs::create_symlink(dir_ / "m" / "models--Other--Repo" / "blobs" / "x", repo / "snapshots" / kRevision / "foreign.gguf");
  const Json records = wr::installed_models(dir_ / "m");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["path"], (repo / "snapshots" / kRevision / "chat-q4.gguf").string());
  EXPECT_EQ(records[0]["kind"], "gguf");
  EXPECT_EQ(records[0]["context_length"], 4096);
  // file_size follows the link, so the record has to give the size of the blob and not that of the
  // link.
  EXPECT_EQ(records[0]["bytes"], fs::file_size(repo / "snapshots" / kRevision / "chat-q4.gguf"));
}

TEST_F(Registry, FolderSizesPast64BitsSaturate) {
  HugeFileDir huge;
  if (huge.path().empty()) GTEST_SKIP() << "no file system here holds sparse files of 2^63-1 bytes";
  const fs::path folder = huge.path() / "big-chat";
  text_model(folder);
  // Without the single weight file the three shards in the index make up the weights.
  fs::remove(folder / "model.safetensors");
  std::string map;
  // Three shards are needed: two of 2^63-1 bytes give 2^64-2, which still fits in 64 bits. The
  // third takes the sum past the limit, where wrapping would leave 2^63-3, a size that looks
  // plausible, instead of the largest value.
  for (const char* shard : {"a", "b", "c"}) {
    if (!sparse_file(folder / (std::string(shard) + ".safetensors"), "", 9223372036854775807ull)) {
      GTEST_SKIP() << "the file system refused a sparse file of 2^63-1 bytes";
    }
    map += std::string(map.empty() ? "" : ",") + "\"" + shard + "\":\"" + shard + ".safetensors\"";
  }
  write(folder / "model.safetensors.index.json", "{\"weight_map\":{" + map + "}}");
  const Json records = wr::installed_models(huge.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["bytes"].get<std::uint64_t>(), UINT64_MAX);
}

}  // namespace
