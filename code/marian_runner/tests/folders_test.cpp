/*
 * Checks how Marian model folders are recognised, reported and discovered, using small
 * hand-written folders instead of real models. make_marian lays down a folder that passes; a test
 * then breaks, moves or links part of it and compares the report of model_info, the answer of
 * ready or the list from discover_models. The weights hold only a header and zero bytes, since
 * just their layout is judged. Where a loop reuses one path, each round has to overwrite or delete
 * what the previous one left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/text.h"
#include "base/testing/model_tree.h"
#include "code/marian_runner/marian_runner_folders.h"

namespace fs = std::filesystem;
using namespace rovuqx;
namespace mr = rovuqx::marian_runner;

namespace {

// Truncating lets a case replace a file that make_marian has already written, and binary mode
// keeps the byte counts exact. The stream is a temporary, so the file is closed before the code
// under test reads it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A safetensors file: the 8-byte little-endian header length (`declared`, else the real one),
// the header text and `data` zero bytes.
void write_weights(const fs::path& path, const std::string& header, std::size_t data,
                   std::optional<std::uint64_t> declared = {}) {
  std::string bytes;
  std::uint64_t n = declared.value_or(header.size());
  // Lowest byte first, whatever the byte order of the machine. A length of 16777217 (0x1000001)
  // becomes 01 00 00 01 00 00 00 00.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  bytes += header;
  bytes.append(data, '\0');
  write(path, bytes);
}

// One tensor of two 4-byte floats, so its data_offsets end at 8 and the range fits only if at
// least 8 data bytes follow.
const char* const kTensor = R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";

// A complete Marian English-to-Chinese folder with declared languages.
void make_marian(const fs::path& folder, bool declare_languages = true) {
  write(folder / "config.json", R"({"model_type":"marian","architectures":["MarianMTModel"],"is_encoder_decoder":true})");
  // With `{}` here neither this file nor config.json names a language, which leaves the folder's
  // name as the only sign of the direction.
  write(folder / "tokenizer_config.json", declare_languages ? R"({"source_lang":"en","target_lang":"zh"})" : "{}");
  write(folder / "source.spm", "spm");
  write(folder / "target.spm", "spm");
  write(folder / "vocab.json", R"({"<pad>":0,"a":1})");
  write_weights(folder / "model.safetensors", kTensor, 8);
}

class MarianFolders : public model_tree::InstalledTree {};

// The model type is compared with its case, a leading byte order mark is accepted, and the two
// other keys may be absent. Once present they must agree: `is_encoder_decoder` as 0 or null
// refuses the folder just as false does, and `architectures` must be a list that contains
// MarianMTModel. Broken JSON gives false instead of an exception.
TEST_F(MarianFolders, IsModelReadsOnlyTheConfiguration) {
  const struct {
    const char* config;
    bool expected;
  } cases[] = {
      {R"({"model_type":"marian"})", true},
      {"\xEF\xBB\xBF{\"model_type\":\"marian\"}", true},
      {R"({"model_type":"Marian"})", false},
      {R"({"model_type":"marian","is_encoder_decoder":false})", false},
      {R"({"model_type":"marian","is_encoder_decoder":0})", false},
      {R"({"model_type":"marian","is_encoder_decoder":null})", false},
      {R"({"model_type":"marian","architectures":["MarianMTModel","Other"]})", true},
      {R"({"model_type":"marian","architectures":["BartModel"]})", false},
      {R"({"model_type":"marian","architectures":null})", false},
      {R"({"model_type":"marian","architectures":5})", false},
      {R"(["marian"])", false},
      {R"({"model_type":)", false},
  };
  for (const auto& c : cases) {
    write(dir_ / "m" / "config.json", c.config);
    EXPECT_EQ(mr::is_model(dir_ / "m"), c.expected) << c.config;
  }
  EXPECT_FALSE(mr::is_model(dir_ / "missing"));
  auto report = mr::model_info(dir_ / "missing");
  EXPECT_EQ(report["reason"], "不是支持的 Marian 英译中模型");
}

TEST_F(MarianFolders, ReportOfAReadyFolder) {
  const fs::path folder = dir_ / "zh-model";
  make_marian(folder);
  write_weights(folder / "model.safetensors", kTensor, 8);
  // The report is requested through the link but must carry the path of the real folder.
  fs::create_symlink(folder, dir_ / "link");
  const Json report = mr::model_info(dir_ / "link");
  const Json expected = {{"path", folder.string()}, {"name", "OPUS-MT 英译中（Marian）"},
                         {"bytes", fs::file_size(folder / "model.safetensors")}, {"adapter", "opus-mt"},
                         {"ready", true}, {"reason", "已部署，专用英译中；不支持聊天或指令式纠错"}};
  // The serialised texts are compared, so an extra or missing field fails the test too. `bytes` is
  // the size of the whole weights file, header included, without the vocabulary and tokenizer
  // files.
  EXPECT_EQ(report.dump(), expected.dump());
  EXPECT_TRUE(mr::ready(folder));
}

// One broken detail of an otherwise ready folder, and the reason it must give.
struct Defect {
  const char* what;
  // Called with a folder fresh from make_marian. It may also write beside that folder, because the
  // loop deletes the common parent before each case.
  std::function<void(const fs::path&)> apply;
  std::string reason;  // empty: the folder must stay ready
};

TEST_F(MarianFolders, EachFailedCheckGivesItsReason) {
  // One byte over 16 * 1024 * 1024 = 16777216. The header really is this long, so the refusal
  // comes from the size limit and not from a short file. A lambda below holds the string by
  // reference, so it must outlive the table.
  const std::string header16m(16777217, ' ');
  // An index file is judged even though a good model.safetensors lies next to it. For the header
  // that is too long, 8 data bytes follow the real header, so its length plus 9 is the smallest
  // value that runs past the end of the file.
  const Defect defects[] = {
      {"no tokenizer_config.json", [](const fs::path& f) { fs::remove(f / "tokenizer_config.json"); }, "文件不存在："},
      {"undeclared languages, Marian name",
       [](const fs::path& f) { write(f / "tokenizer_config.json", "{}"); }, ""},
      {"source language de", [](const fs::path& f) { write(f / "tokenizer_config.json", R"({"source_lang":"de"})"); },
       "此适配器仅支持英译中方向"},
      {"target language in capitals",
       [](const fs::path& f) { write(f / "tokenizer_config.json", R"({"source_lang":"EN","target_lang":"ZH-CN"})"); }, ""},
      {"languages from config.json",
       [](const fs::path& f) {
         write(f / "tokenizer_config.json", R"({"source_lang":""})");
         // The folder's name alone would make it ready, as in the case with undeclared languages,
         // so the refusal can only come from the `fr` declared here.
         write(f / "config.json", R"({"model_type":"marian","source_lang":"fr","target_lang":"zh"})");
       },
       "此适配器仅支持英译中方向"},
      {"empty source.spm", [](const fs::path& f) { write(f / "source.spm", ""); }, "缺少分词文件：source.spm"},
      {"target.spm a folder",
       [](const fs::path& f) { fs::remove(f / "target.spm"); fs::create_directory(f / "target.spm"); },
       "缺少分词文件：target.spm"},
      {"vocabulary {}", [](const fs::path& f) { write(f / "vocab.json", "{}"); }, "词表为空"},
      {"vocabulary []", [](const fs::path& f) { write(f / "vocab.json", "[]"); }, "配置必须是 JSON 对象"},
      {"vocabulary not JSON", [](const fs::path& f) { write(f / "vocab.json", "{"); }, "JSON"},
      {"index with an empty map",
       [](const fs::path& f) { write(f / "model.safetensors.index.json", R"({"weight_map":{}})"); }, "安全权重索引为空"},
      {"index without a map", [](const fs::path& f) { write(f / "model.safetensors.index.json", "{}"); }, "安全权重索引为空"},
      {"index naming a .bin",
       [](const fs::path& f) { write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"pytorch_model.bin"}})"); },
       "安全权重索引路径无效"},
      {"index leaving the folder",
       [](const fs::path& f) {
         write_weights(f.parent_path() / "shared" / "model.safetensors", kTensor, 8);
         write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"../shared/model.safetensors"}})");
       },
       "安全权重索引路径无效"},
      {"shard linked from outside",
       [](const fs::path& f) {
         write_weights(f.parent_path() / "outside.safetensors", kTensor, 8);
         // The name in the index looks local and the file exists, so only following the link
         // reveals that the shard lies outside the folder.
         fs::create_symlink(f.parent_path() / "outside.safetensors", f / "linked.safetensors");
         write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"linked.safetensors"}})");
       },
       "安全权重索引路径无效"},
      {"index naming a missing shard",
       [](const fs::path& f) { write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"gone.safetensors"}})"); },
       "需要完整 safetensors 安全权重；旧 .bin 不会通过 pickle 加载"},
      {"index naming a non-text shard",
       [](const fs::path& f) { write(f / "model.safetensors.index.json", R"({"weight_map":{"w":7}})"); },
       "安全权重索引中的文件名必须是文本"},
      {"only pytorch_model.bin",
       [](const fs::path& f) { fs::remove(f / "model.safetensors"); write(f / "pytorch_model.bin", std::string(2000, 'x')); },
       "需要完整 safetensors 安全权重；旧 .bin 不会通过 pickle 加载"},
      {"7-byte weights", [](const fs::path& f) { write(f / "model.safetensors", "1234567"); }, "安全权重不完整"},
      {"header length 0", [](const fs::path& f) { write_weights(f / "model.safetensors", kTensor, 8, 0); }, "安全权重头无效"},
      {"header longer than the file",
       [](const fs::path& f) { write_weights(f / "model.safetensors", kTensor, 8, std::strlen(kTensor) + 9); },
       "安全权重头无效"},
      {"header of 16 MiB + 1", [&](const fs::path& f) { write_weights(f / "model.safetensors", header16m, 8); },
       "安全权重头无效"},
      {"header filling the file, empty tensors",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", 0); },
       ""},
      {"header filling the file, tensor with data",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,1]}})", 0); },
       "安全权重数据范围无效"},
      {"header not an object", [](const fs::path& f) { write_weights(f / "model.safetensors", "[1]", 0); }, "安全权重头无效"},
      {"header not JSON", [](const fs::path& f) { write_weights(f / "model.safetensors", "{\"w\":", 0); }, "JSON"},
      {"only metadata",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"__metadata__":{}})", 0); }, "安全权重中没有张量"},
      {"offsets past the data",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0,10]}})", 9); },
       "安全权重数据范围无效"},
      {"offsets reversed",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[4,2]}})", 9); },
       "安全权重数据范围无效"},
      {"offset written as a float",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0.0,4]}})", 9); },
       "安全权重数据范围无效"},
      {"offset written as true",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[true,4]}})", 9); },
       "安全权重数据范围无效"},
      {"one offset",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[4]}})", 9); },
       "安全权重数据范围无效"},
      {"negative offset",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[-1,4]}})", 9); },
       "安全权重数据范围无效"},
      {"no shape",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0,9]}})", 9); }, ""},
      {"negative dimension",
       [](const fs::path& f) {
         // The offsets [0,9] fit the 9 data bytes, and the case without a shape is ready with the
         // same ones, so the negative dimension alone causes the refusal.
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[2,-1],"data_offsets":[0,9]}})", 9);
       },
       "安全权重数据范围无效"},
      {"fractional dimension",
       [](const fs::path& f) {
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[2,1.5],"data_offsets":[0,9]}})", 9);
       },
       "安全权重数据范围无效"},
      {"empty dtype",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"","data_offsets":[0,9]}})", 9); },
       "安全权重数据范围无效"},
      {"tensor entry not an object",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":[0,9]})", 9); }, "安全权重数据范围无效"},
  };
  for (const auto& d : defects) {
    // The name counts: the case with undeclared languages is ready only because the folder is
    // called opus-mt-en-zh.
    const fs::path folder = dir_ / "case" / "opus-mt-en-zh";
    // Deletes the parent and not just the folder, since two cases leave weights beside it.
    fs::remove_all(dir_ / "case");
    make_marian(folder);
    d.apply(folder);
    const Json report = mr::model_info(folder);
    if (d.reason.empty()) {
      EXPECT_EQ(report["ready"], true) << d.what << ": " << report["reason"];
      continue;
    }
    EXPECT_EQ(report["ready"], false) << d.what;
    EXPECT_EQ(report["bytes"], 0) << d.what;
    const std::string reason = report["reason"].get<std::string>();
    // These two messages carry further text, so only the fixed part is searched for; the other
    // reasons must match in full.
    if (d.reason == "文件不存在：" || d.reason == "JSON") {
      EXPECT_NE(reason.find(d.reason), std::string::npos) << d.what << ": " << reason;
    } else {
      EXPECT_EQ(reason, d.reason) << d.what;
    }
    EXPECT_EQ(mr::ready(folder), false) << d.what;
  }
}

TEST_F(MarianFolders, DirectionNeedsDeclaredLanguagesOrTheMarianName) {
  for (const char* name : {"opus-mt-en-zh", "opus_mt_en_zh", "OPUS en zh", "opusenzh", "marian-en-zh"}) {
    const fs::path folder = dir_ / name;
    make_marian(folder, false);
    // The four accepted names differ in case and separators (`-`, `_`, space, none) but contain
    // opus, en and zh in that order. `marian-en-zh` has the languages without opus and is refused.
    const bool named = std::string(name) != "marian-en-zh";
    EXPECT_EQ(mr::ready(folder), named) << name;
    if (!named) {
      EXPECT_EQ(mr::model_info(folder)["reason"], "此适配器仅支持英译中方向");
    }
  }
}

TEST_F(MarianFolders, IndexedShardsAreCheckedOnceAndCounted) {
  const fs::path folder = dir_ / "sharded";
  make_marian(folder);
  fs::remove(folder / "model.safetensors");
  write_weights(folder / "b.safetensors", kTensor, 8);
  // Eight more data bytes than the header describes: the tail is accepted, and the two shards
  // differ in size, so counting one in place of the other would show.
  write_weights(folder / "a.safetensors", kTensor, 16);
  write(folder / "model.safetensors.index.json",
        R"({"metadata":{},"weight_map":{"x":"b.safetensors","y":"a.safetensors","z":"b.safetensors"}})");
  write(folder / "pytorch_model.bin", std::string(5000, 'x'));
  const Json report = mr::model_info(folder);
  ASSERT_EQ(report["ready"], true) << report["reason"];
  // b.safetensors is mapped from both x and z but its size is added once, and the 5000 bytes of
  // the .bin file are not added at all.
  EXPECT_EQ(report["bytes"], fs::file_size(folder / "a.safetensors") + fs::file_size(folder / "b.safetensors"));
}

TEST_F(MarianFolders, DiscoveryFindsEachReadyFolderOnceInItsOrder) {
  const fs::path user = dir_ / "user";
  const fs::path preferred = dir_ / "install" / "models" / "opus-mt-en-zh";
  make_marian(preferred);
  make_marian(user / "b-model");
  make_marian(user / "deep" / "er" / "A-model");
  make_marian(user / "rovuqx-opus-enzh");
  make_marian(user / "hub");
  // Nothing in the name `hub` tells the model, so its place ahead of solo rests on this record.
  write(user / "hub" / "rovuqx-download.json", R"({"repo":"Helsinki-NLP/opus-mt-en-zh"})");
  make_marian(user / "broken");
  write(user / "broken" / "vocab.json", "{}");
  write(user / "bert" / "config.json", R"({"model_type":"bert"})");
  fs::create_symlink(user, user / "deep" / "loop");  // a cycle the walk must not follow forever
  const fs::path solo = dir_ / "solo";
  make_marian(solo);

  // The roots overlap: solo is given twice, user/deep lies inside user, and the link makes b-model
  // reachable again as deep/loop/b-model. Each folder may still appear only once, and the missing
  // root adds nothing. The order is not that of the roots: opus-mt-en-zh leads although its root
  // is the fifth, and hub and rovuqx-opus-enzh come before solo, the first root.
  const Json found = mr::discover_models({solo, dir_ / "missing", user, user / "deep", dir_ / "install" / "models", solo});
  std::vector<std::string> paths;
  for (const auto& report : found) {
    EXPECT_EQ(report["ready"], true);
    paths.push_back(report["path"].get<std::string>());
  }
  const std::vector<std::string> expected = {
      preferred.string(),
      (user / "hub").string(),
      (user / "rovuqx-opus-enzh").string(),
      solo.string(),
      (user / "b-model").string(),
      (user / "deep" / "er" / "A-model").string(),
  };
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(mr::discover_models({}).size(), 0u);
}

}  // namespace
