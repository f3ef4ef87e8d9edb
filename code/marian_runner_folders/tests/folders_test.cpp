/*
 * Builds Marian model folders on disk, changes one detail at a time, and checks the verdict and
 * the reason that the folder functions give. Each folder starts as the complete one that
 * make_marian writes, and changes must come after that call because it writes its files anew. The
 * two large tables rebuild the folder for each case, so no case sees what another left behind. The
 * weight cases also open the same folder with the loader and require both outcomes to agree. The
 * discovery tests build whole trees, with links and repeated roots, and compare the paths found.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/text.h"
#include "base/testing/model_tree.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "platform/safetensors/safetensors.h"

namespace fs = std::filesystem;
using namespace rovuqx;
namespace mr = rovuqx::marian_runner;

namespace {

// Creates missing parent folders and replaces any earlier content. The temporary stream closes at
// the end of the statement, so the bytes can be read by the next call.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A safetensors file: the 8-byte little-endian header length (`declared`, else the real one),
// the header text and `data` zero bytes.
void write_weights(const fs::path& path, const std::string& header, std::size_t data,
                   std::optional<std::uint64_t> declared = {}) {
  std::string bytes;
  // Passing `declared` lets a case state a header length that differs from the text that follows.
  std::uint64_t n = declared.value_or(header.size());
  // Byte i holds bits 8*i to 8*i+7, lowest first: a length of 300 (0x12C) is written as 0x2C, 0x01
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  bytes += header;
  bytes.append(data, '\0');
  write(path, bytes);
}

// One tensor of two 4-byte values, which fills bytes 0 to 8 of the data area; a valid file
// therefore needs exactly 8 data bytes after this header.
const char* const kTensor = R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";

// A complete Marian English-to-Chinese folder with declared languages.
void make_marian(const fs::path& folder, bool declare_languages = true) {
  // vocab_size 2 belongs with the ids 0 and 1 written to vocab.json below; changing one without
  // the other makes the folder unready.
  write(folder / "config.json",
        R"({"model_type":"marian","architectures":["MarianMTModel"],"is_encoder_decoder":true,"vocab_size":2})");
  // With "{}" nothing declares the direction, so readiness then depends on the folder's path
  // matching the Marian name.
  write(folder / "tokenizer_config.json", declare_languages ? R"({"source_lang":"en","target_lang":"zh"})" : "{}");
  // The readiness report checks only that the two .spm files exist and are not empty, so any few
  // bytes will do.
  write(folder / "source.spm", "spm");
  write(folder / "target.spm", "spm");
  write(folder / "vocab.json", R"({"<pad>":0,"a":1})");
  write_weights(folder / "model.safetensors", kTensor, 8);
}

// The base fixture supplies `dir_`. The discovery order test also relies on the install root being
// `dir_`/install, since the preferred folder is looked up there.
class MarianFolders : public model_tree::InstalledTree {};

TEST_F(MarianFolders, IsModelReadsOnlyTheConfiguration) {
  // A missing "is_encoder_decoder" or "architectures" is accepted, but one that is present with
  // null is not. The byte-order mark case shows that the mark is skipped, and the last two cases
  // are JSON that is no object and JSON that is cut short.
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
    // config.json is the only file in the folder, which shows that is_model needs neither a
    // tokenizer nor weights.
    write(dir_ / "m" / "config.json", c.config);
    EXPECT_EQ(mr::is_model(dir_ / "m"), c.expected) << c.config;
  }
  EXPECT_FALSE(mr::is_model(dir_ / "missing"));
  // An absent folder is reported, not raised: is_model turns the read error into false, and
  // model_info gives the same sentence as for a model of another type.
  auto report = mr::model_info(dir_ / "missing");
  EXPECT_EQ(report["reason"], "不是支持的 Marian 英译中模型");
}

TEST_F(MarianFolders, ReportOfAReadyFolder) {
  // This name does not match the Marian pattern, so the folder is ready through its declared
  // languages alone.
  const fs::path folder = dir_ / "zh-model";
  make_marian(folder);
  write_weights(folder / "model.safetensors", kTensor, 8);
  fs::create_symlink(folder, dir_ / "link");
  // Asked through a link, the report must still give the real folder as its "path".
  const Json report = mr::model_info(dir_ / "link");
  const Json expected = {{"path", folder.string()}, {"name", "OPUS-MT 英译中（Marian）"},
                         {"bytes", fs::file_size(folder / "model.safetensors")}, {"adapter", "opus-mt"},
                         {"ready", true}, {"reason", "已部署，专用英译中；不支持聊天或指令式纠错"}};
  // Comparing the dumped text is stricter than comparing values: a size stored as a floating-point
  // number would be equal as a value but print differently.
  EXPECT_EQ(report.dump(), expected.dump());
  EXPECT_TRUE(mr::ready(folder));
}

// One broken detail of an otherwise ready folder, and the reason it must give.
struct Defect {
  // Printed with a failed expectation to tell which case broke.
  const char* what;
  // Runs on a folder that make_marian has just completed; it may also write beside that folder,
  // inside its parent.
  std::function<void(const fs::path&)> apply;
  std::string reason;  // empty: the folder must stay ready
};

// config.json of make_marian with `vocab_size` (JSON text, or none when empty).
std::string config_with_size(const std::string& vocab_size) {
  // The size is spliced in as raw JSON, so cases can give 2.0, "2" or true, none of which is a
  // JSON integer. "is_encoder_decoder" is left out, which is_model accepts.
  return std::string(R"({"model_type":"marian","architectures":["MarianMTModel"])") +
         (vocab_size.empty() ? "" : R"(,"vocab_size":)" + vocab_size) + "}";
}

TEST_F(MarianFolders, EachFailedCheckGivesItsReason) {
  const std::string bad_size = "模型配置 config.json 的 vocab_size 必须是正整数";
  // The two numbers past 64 bits would look right if they wrapped: 18446744073709551618 is 2^64+2
  // and would become 2, the size that vocab.json covers, and the id 18446744073709551617 would
  // become 1, the id it replaces. Both must be refused instead.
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
         // The empty source language falls through to the "fr" in config.json. That file has no
         // vocab_size either, so the reason also shows that the direction is checked before the
         // vocabulary.
         write(f / "tokenizer_config.json", R"({"source_lang":""})");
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
         // The shard outside is a valid weights file, so only its location can cause the refusal.
         write_weights(f.parent_path() / "shared" / "model.safetensors", kTensor, 8);
         write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"../shared/model.safetensors"}})");
       },
       "安全权重索引路径无效"},
      {"shard linked from outside",
       [](const fs::path& f) {
         write_weights(f.parent_path() / "outside.safetensors", kTensor, 8);
         // The name in the index looks local; only following the link shows that the file lies
         // outside the folder.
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
      {"only metadata",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"__metadata__":{}})", 0); }, "安全权重中没有张量"},
      // The model's vocabulary size must match vocab.json's ids 0..vocab_size-1.
      {"no vocab_size", [](const fs::path& f) { write(f / "config.json", config_with_size("")); }, bad_size},
      {"vocab_size 2.0", [](const fs::path& f) { write(f / "config.json", config_with_size("2.0")); }, bad_size},
      {"vocab_size \"2\"", [](const fs::path& f) { write(f / "config.json", config_with_size(R"("2")")); }, bad_size},
      {"vocab_size true", [](const fs::path& f) { write(f / "config.json", config_with_size("true")); }, bad_size},
      {"vocab_size 0", [](const fs::path& f) { write(f / "config.json", config_with_size("0")); }, bad_size},
      {"vocab_size beyond 64 bits",
       [](const fs::path& f) { write(f / "config.json", config_with_size("18446744073709551618")); }, bad_size},
      {"vocab_size larger than the vocabulary",
       [](const fs::path& f) { write(f / "config.json", config_with_size("3")); },
       "词表与模型配置不符：config.json 的 vocab_size 为 3，vocab.json 的编号须恰好是 0 到 3-1（现有 2 项，最大编号 1）"},
      {"an id past vocab_size",
       [](const fs::path& f) { write(f / "vocab.json", R"({"<pad>":0,"a":2})"); },
       "词表与模型配置不符：config.json 的 vocab_size 为 2，vocab.json 的编号须恰好是 0 到 2-1（现有 2 项，最大编号 2）"},
      {"an id missing below vocab_size",
       [](const fs::path& f) { write(f / "vocab.json", R"({"<pad>":0,"a":0,"b":0})"); },
       "词表与模型配置不符：config.json 的 vocab_size 为 2，vocab.json 的编号须恰好是 0 到 2-1（现有 3 项，最大编号 0）"},
      {"two pieces of one id, all ids present",
       [](const fs::path& f) { write(f / "vocab.json", R"({"<pad>":0,"a":1,"b":1})"); }, ""},
      {"a negative id", [](const fs::path& f) { write(f / "vocab.json", R"({"<pad>":-1,"a":1})"); },
       "词表 vocab.json 中“<pad>”的编号不是非负整数"},
      {"a fractional id", [](const fs::path& f) { write(f / "vocab.json", R"({"<pad>":0,"a":1.0})"); },
       "词表 vocab.json 中“a”的编号不是非负整数"},
      {"an id beyond 64 bits", [](const fs::path& f) { write(f / "vocab.json", R"({"<pad>":0,"a":18446744073709551617})"); },
       "词表 vocab.json 中“a”的编号不是非负整数"},
  };
  for (const auto& d : defects) {
    // The folder name matches the Marian pattern, so cases that declare no languages stay ready
    // and a wrong language is refused in spite of the name.
    const fs::path folder = dir_ / "case" / "opus-mt-en-zh";
    // The parent is removed as well, because some cases put files next to the model folder.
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
    // These two reasons contain a path or the parser's own text, so only a fixed fragment is
    // looked for; the others must match in full.
    if (d.reason == "文件不存在：" || d.reason == "JSON") {
      EXPECT_NE(reason.find(d.reason), std::string::npos) << d.what << ": " << reason;
    } else {
      EXPECT_EQ(reason, d.reason) << d.what;
    }
    EXPECT_EQ(mr::ready(folder), false) << d.what;
  }
}

// Readiness opens the weights with the loader's own reading: a folder is ready exactly when the
// loader takes its weights, and a refusal gives the loader's sentence.
TEST_F(MarianFolders, WeightsAreRefusedExactlyWhenTheLoaderRefusesThem) {
  // 16 MiB is 16777216 bytes, so this is one byte more. It is built once, outside the table, and
  // the case that uses it captures it by reference.
  const std::string header16m(16777217, ' ');
  const std::string kGaps = "张量数据有重叠或空隙";
  const struct {
    const char* what;
    // As in the table above, this changes a complete folder; here the changes concern the weights
    // and their index only.
    std::function<void(const fs::path&)> apply;
    bool ready;
    // Empty by default. Cases without it compare the reason only with what the loader says, while
    // the others also pin the wording.
    std::string why = {};  // when given: the reason is "safetensors 权重头无效：<file>（why）"
  } cases[] = {
      {"7-byte weights", [](const fs::path& f) { write(f / "model.safetensors", "1234567"); }, false},
      {"header length 0", [](const fs::path& f) { write_weights(f / "model.safetensors", kTensor, 8, 0); }, false},
      {"header longer than the file",
       [](const fs::path& f) { write_weights(f / "model.safetensors", kTensor, 8, std::strlen(kTensor) + 9); },
       false},
      {"header of 16 MiB + 1", [&](const fs::path& f) { write_weights(f / "model.safetensors", header16m, 8); },
       false},
      {"header filling the file, empty tensors",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", 0); },
       true},
      {"header filling the file, tensor with data",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,1]}})", 0); },
       false},
      {"header not an object", [](const fs::path& f) { write_weights(f / "model.safetensors", "[1]", 0); }, false},
      {"header not JSON", [](const fs::path& f) { write_weights(f / "model.safetensors", "{\"w\":", 0); }, false},
      {"offsets past the data",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0,10]}})", 9); },
       false},
      {"offsets reversed",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[4,2]}})", 9); },
       false},
      {"offset written as a float",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0.0,4]}})", 9); },
       false},
      {"offset written as true",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[true,4]}})", 9); },
       false},
      {"one offset",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[4]}})", 9); },
       false},
      {"negative offset",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[-1,4]}})", 9); },
       false},
      {"no shape",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0,9]}})", 9); },
       false, "张量 w 缺少形状"},
      {"negative dimension",
       [](const fs::path& f) {
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[2,-1],"data_offsets":[0,9]}})", 9);
       },
       false},
      {"fractional dimension",
       [](const fs::path& f) {
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[2,1.5],"data_offsets":[0,9]}})", 9);
       },
       false},
      {"empty dtype",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":{"dtype":"","data_offsets":[0,9]}})", 9); },
       false},
      {"tensor entry not an object",
       [](const fs::path& f) { write_weights(f / "model.safetensors", R"({"w":[0,9]})", 9); }, false},
      {"offset beyond 64 bits",
       [](const fs::path& f) {
         // This end offset is 2^64, one more than 64 bits can hold; it would become 0 if it
         // wrapped.
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","data_offsets":[0,18446744073709551616]}})", 9);
       },
       false},
      {"dimension beyond 64 bits",
       [](const fs::path& f) {
         // The same 2^64 as a dimension: wrapped to 0, it would describe an empty tensor.
         write_weights(f / "model.safetensors",
                       R"({"w":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,9]}})", 9);
       },
       false},
      {"a byte after the last tensor", [](const fs::path& f) { write_weights(f / "model.safetensors", kTensor, 9); }, false, kGaps},
      {"a hole between two tensors",
       [](const fs::path& f) {
         // Bytes 4 to 8 belong to neither tensor. Each tensor's length fits its shape and the last
         // one ends at byte 12, where the data ends, so the hole is the only thing wrong.
         write_weights(f / "model.safetensors",
                       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                       12);
       },
       false, kGaps},
      {"overlapping tensors",
       [](const fs::path& f) {
         // Tensor b lies inside the second half of a. Both lengths fit their shapes and the data
         // is covered to its end, so only the overlap can be refused.
         write_weights(f / "model.safetensors",
                       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                       8);
       },
       false, kGaps},
      {"tensors given out of order",
       [](const fs::path& f) {
         // The header lists b first, yet by offset the ranges are 0 to 4 and 4 to 8, without hole
         // or overlap. The order of entries in the header does not matter.
         write_weights(f / "model.safetensors",
                       R"({"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                       8);
       },
       true},
      {"an unknown dtype",
       [](const fs::path& f) {
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F33","shape":[2],"data_offsets":[0,8]}})", 8);
       },
       false, "张量 w 的数据类型 F33 不受支持"},
      {"a shape that needs more bytes",
       [](const fs::path& f) {
         // Three 4-byte values need 12 bytes, but the offsets span 8.
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8);
       },
       false, "张量 w 的数据长度与形状不符"},
      {"a dtype wider than its bytes",
       [](const fs::path& f) {
         // Two 8-byte values need 16 bytes, but the offsets span 8; the same shape and offsets are
         // valid for F32.
         write_weights(f / "model.safetensors", R"({"w":{"dtype":"I64","shape":[2],"data_offsets":[0,8]}})", 8);
       },
       false, "张量 w 的数据长度与形状不符"},
      {"one tensor in two shards",
       [](const fs::path& f) {
         // Both files hold a tensor "w", since b.safetensors is written with the same header,
         // while the index claims that it holds "v".
         fs::rename(f / "model.safetensors", f / "a.safetensors");
         write_weights(f / "b.safetensors", kTensor, 8);
         write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"a.safetensors","v":"b.safetensors"}})");
       },
       false},
      {"an index naming the wrong shard",
       [](const fs::path& f) {
         // Each shard is valid by itself and every tensor exists once, but the index swaps the
         // two: "w" is in a.safetensors and "v" in b.safetensors.
         fs::rename(f / "model.safetensors", f / "a.safetensors");
         write_weights(f / "b.safetensors", R"({"v":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8);
         write(f / "model.safetensors.index.json", R"({"weight_map":{"w":"b.safetensors","v":"a.safetensors"}})");
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / "case" / "opus-mt-en-zh";
    // Starting from nothing matters here, because some cases leave renamed shards and an index
    // that would change the next verdict.
    fs::remove_all(dir_ / "case");
    make_marian(folder);
    c.apply(folder);
    const Json report = mr::model_info(folder);
    std::string refused;
    try {
      // The folder is opened in full here, whereas model_info asks for headers only, so the two
      // ways of opening are held to the same verdict. The result is dropped; only a refusal
      // counts.
      transformers::WeightSet::open_folder(folder);
    } catch (const Error& error) {
      refused = error.what();
    }
    EXPECT_EQ(report["ready"], c.ready) << c.what << ": " << report["reason"];
    // An empty `refused` means that the loader took the weights, so this must agree with the
    // report checked just above.
    EXPECT_EQ(refused.empty(), c.ready) << c.what << ": " << refused;
    if (c.ready) continue;
    EXPECT_EQ(report["reason"], refused) << c.what;
    if (!c.why.empty()) {
      // The message names the file by the path the caller passed, which is why it can be rebuilt
      // from `folder`.
      EXPECT_EQ(report["reason"], "safetensors 权重头无效：" + (folder / "model.safetensors").string() + "（" + c.why + "）")
          << c.what;
    }
  }
}

TEST_F(MarianFolders, DirectionNeedsDeclaredLanguagesOrTheMarianName) {
  // The first four names vary the separators, the case and the "mt" part that the pattern allows;
  // the last one lacks "opus" and so does not match.
  for (const char* name : {"opus-mt-en-zh", "opus_mt_en_zh", "OPUS en zh", "opusenzh", "marian-en-zh"}) {
    const fs::path folder = dir_ / name;
    // No languages are declared, so the path alone decides. The pattern is searched in the whole
    // path, so the test also needs a `dir_` that does not match.
    make_marian(folder, false);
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
  // The single file goes away, so the folder can be ready only through the shards that the index
  // names.
  fs::remove(folder / "model.safetensors");
  // Holds two tensors, so the index below names this shard twice.
  write_weights(folder / "b.safetensors",
                R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"z":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8);
  write_weights(folder / "a.safetensors", R"({"y":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 16);
  write(folder / "model.safetensors.index.json",
        R"({"metadata":{},"weight_map":{"x":"b.safetensors","y":"a.safetensors","z":"b.safetensors"}})");
  // A pickled file beside complete safetensors shards must neither refuse the folder nor add its
  // 5000 bytes to the total.
  write(folder / "pytorch_model.bin", std::string(5000, 'x'));
  const Json report = mr::model_info(folder);
  ASSERT_EQ(report["ready"], true) << report["reason"];
  // b.safetensors counts once although two tensors point to it; adding sizes per index entry would
  // give too much.
  EXPECT_EQ(report["bytes"], fs::file_size(folder / "a.safetensors") + fs::file_size(folder / "b.safetensors"));
}

TEST_F(MarianFolders, HubCacheWeightsMayLinkIntoTheirOwnRepositorysBlobs) {
  const fs::path repo = dir_ / "hub" / "models--Helsinki-NLP--opus-mt-en-zh";
  // Follows the hub cache layout, in which a repository folder holds snapshots/<revision> next to
  // blobs.
  const fs::path single = repo / "snapshots" / model_tree::kRevision;
  make_marian(single);
  model_tree::link_into_blobs(single);
  // Guards the setup: without a real link the expectations below would pass without testing the
  // blob store rule.
  ASSERT_TRUE(fs::is_symlink(single / "model.safetensors"));
  const Json report = mr::model_info(single);
  EXPECT_EQ(report["ready"], true) << report["reason"];
  // file_size follows the link, so both sides give the size of the blob and not of the link.
  EXPECT_EQ(report["bytes"], fs::file_size(single / "model.safetensors"));

  const fs::path sharded = repo / "snapshots" / "sharded";
  make_marian(sharded);
  // The same rule has to hold for shards named by an index, so this snapshot has no
  // model.safetensors at all.
  fs::rename(sharded / "model.safetensors", sharded / "model-00001-of-00001.safetensors");
  write(sharded / "model.safetensors.index.json", R"({"weight_map":{"w":"model-00001-of-00001.safetensors"}})");
  model_tree::link_into_blobs(sharded);
  EXPECT_EQ(mr::model_info(sharded)["ready"], true) << mr::model_info(sharded)["reason"];
  // and the loader takes what readiness reports ready.
  EXPECT_TRUE(transformers::WeightSet::open_folder(sharded).find("w"));

  // A link into another repository's blobs, or anywhere else, is not the model's own file.
  const fs::path other = dir_ / "hub" / "models--Someone--else";
  // Both foreign files are valid weights, so the refusals below can come only from where they lie.
  write_weights(other / "blobs" / "foreign", kTensor, 8);
  write_weights(dir_ / "elsewhere.safetensors", kTensor, 8);
  for (const fs::path& target : {other / "blobs" / "foreign", dir_ / "elsewhere.safetensors"}) {
    // The link is replaced in a snapshot that was ready a moment ago, which leaves its target as
    // the only difference.
    fs::remove(single / "model.safetensors");
    fs::create_symlink(target, single / "model.safetensors");
    EXPECT_EQ(mr::model_info(single)["reason"], "安全权重索引路径无效") << target;
  }
  // Outside a hub cache a link out of the folder stays refused, blobs/ or not.
  const fs::path plain = dir_ / "plain" / "opus-mt-en-zh";
  make_marian(plain);
  // A folder called "blobs" next to the model is not enough: this model does not sit under a
  // repository's "snapshots" folder, so no blob store applies to it.
  write_weights(dir_ / "plain" / "blobs" / "w", kTensor, 8);
  fs::remove(plain / "model.safetensors");
  fs::create_symlink(dir_ / "plain" / "blobs" / "w", plain / "model.safetensors");
  EXPECT_EQ(mr::model_info(plain)["reason"], "安全权重索引路径无效");
}

TEST_F(MarianFolders, WeightSizesPast64BitsSaturate) {
  model_tree::HugeFileDir huge;
  // An empty path means that no suitable place was found, and the test is skipped rather than
  // failed.
  if (huge.path().empty()) GTEST_SKIP() << "no file system here holds sparse files of 2^63-1 bytes";
  const fs::path folder = huge.path() / "opus-mt-en-zh";
  make_marian(folder);
  fs::remove(folder / "model.safetensors");
  // Two such files add up to 2^64-2, which still fits in 64 bits, so the third one is needed to
  // pass the limit.
  constexpr std::uint64_t kFile = 9223372036854775807ull;  // 2^63-1: three of them pass 2^64
  std::string map;
  for (const char* shard : {"a", "b", "c"}) {
    // The one tensor covers the whole data area: file size less the prefix and the header.
    std::string header;
    // The header spells out the data size twice, so its own length depends on the number being
    // sought. The first guess assumes 80 header bytes; the text comes to 89, the size is corrected
    // to the file size less 97, its digit count stays the same, and the second round fits.
    for (std::uint64_t data = kFile - 8 - 80;;) {
      header = "{\"" + std::string(shard) + R"(":{"dtype":"U8","shape":[)" + std::to_string(data) +
               R"(],"data_offsets":[0,)" + std::to_string(data) + "]}}";
      if (8 + header.size() + data == kFile) break;
      data = kFile - 8 - header.size();
    }
    std::string bytes;
    // The same little-endian prefix as in write_weights, which cannot be used here because it
    // would write out every data byte.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
    if (!model_tree::sparse_file(folder / (std::string(shard) + ".safetensors"), bytes + header, kFile)) {
      GTEST_SKIP() << "the file system refused a sparse file of 2^63-1 bytes";
    }
    // Each shard has a tensor of its own, named after the file; one tensor name in several shards
    // would be refused.
    map += std::string(map.empty() ? "" : ",") + "\"" + shard + "\":\"" + shard + ".safetensors\"";
  }
  write(folder / "model.safetensors.index.json", "{\"weight_map\":{" + map + "}}");
  const Json report = mr::model_info(folder);
  ASSERT_EQ(report["ready"], true) << report["reason"];
  // The total must stop at the largest value. A wrapped sum of the three sizes would be 2^63-3,
  // which looks plausible and is wrong.
  EXPECT_EQ(report["bytes"].get<std::uint64_t>(), UINT64_MAX);
}

TEST_F(MarianFolders, DiscoveryHoldsOneFolderOpenAtATime) {
  // Deeper than the descriptors left to the process: a walk that kept one open folder per level
  // would run out of them.
  fs::path deep = dir_ / "deep";
  // 120 nested folders against the 40 spare descriptors allowed below.
  for (int level = 0; level < 120; ++level) deep /= "d";
  // The tree is built before the limit is lowered, so only the walk and the checks it makes run
  // under it.
  make_marian(deep / "opus-mt-en-zh");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open_now = 0;
  // Counts the descriptors this process holds now, so that the limit leaves the same headroom
  // however many the test runner has open.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  rlimit tight = saved;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without special rights.
  tight.rlim_cur = static_cast<rlim_t>(open_now + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Json found;
  // The limit applies to the whole process, so it is restored on both ways out before anything is
  // asserted; otherwise later tests would run short of descriptors.
  try {
    found = mr::discover_models({dir_ / "deep"});
  } catch (const std::exception& error) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    FAIL() << error.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // One hit shows that the walk reached the bottom, where the only model folder lies.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], (deep / "opus-mt-en-zh").string());
}

TEST_F(MarianFolders, DiscoveryFindsEachReadyFolderOnceInItsOrder) {
  const fs::path user = dir_ / "user";
  const fs::path preferred = dir_ / "install" / "models" / "opus-mt-en-zh";
  make_marian(preferred);
  // These folders are created in an order that differs from the expected one, so the result cannot
  // simply follow the order of creation.
  make_marian(user / "b-model");
  make_marian(user / "deep" / "er" / "A-model");
  // This folder and "hub" below are expected among the copies of the built-in model, ahead of
  // folders whose paths sort earlier.
  make_marian(user / "rovuqx-opus-enzh");
  make_marian(user / "hub");
  write(user / "hub" / "rovuqx-download.json", R"({"repo":"Helsinki-NLP/opus-mt-en-zh"})");
  make_marian(user / "broken");
  // Still a Marian model to is_model, but not ready because its vocabulary is empty, so discovery
  // has to leave it out.
  write(user / "broken" / "vocab.json", "{}");
  write(user / "bert" / "config.json", R"({"model_type":"bert"})");
  fs::create_symlink(user, user / "deep" / "loop");  // a cycle the walk must not follow forever
  const fs::path solo = dir_ / "solo";
  make_marian(solo);

  // `solo` is given twice, `user / "deep"` lies below `user`, and one root does not exist.
  // Overlaps must not produce duplicates, and the missing root must not stop the others.
  const Json found = mr::discover_models({solo, dir_ / "missing", user, user / "deep", dir_ / "install" / "models", solo});
  std::vector<std::string> paths;
  for (const auto& report : found) {
    EXPECT_EQ(report["ready"], true);
    paths.push_back(report["path"].get<std::string>());
  }
  // Three groups in rank order: the preferred download folder, the two copies of the built-in
  // model, and the rest. Within a group the case-folded path decides, so "solo" comes before
  // everything in "user", and "b-model" before "deep" whatever the capital in "A-model".
  const std::vector<std::string> expected = {
      preferred.string(),
      (user / "hub").string(),
      (user / "rovuqx-opus-enzh").string(),
      solo.string(),
      (user / "b-model").string(),
      (user / "deep" / "er" / "A-model").string(),
  };
  EXPECT_EQ(paths, expected);
  // No roots give an empty result rather than an error.
  EXPECT_EQ(mr::discover_models({}).size(), 0u);
}

}  // namespace
