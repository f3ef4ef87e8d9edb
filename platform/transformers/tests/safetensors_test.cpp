/*
 * Checks the safetensors reader and writer on real files in temporary folders, then the layers
 * above them that gather a model folder's shards. Well-formed files come from write_safetensors,
 * while broken ones are assembled byte by byte from a length field, header text and data, since
 * the writer refuses inconsistent input. The WeightFolder tests lay out shards and an index first,
 * then open the folder and compare either the tensors found or the refusal as text. The last tests
 * cover index parsing and the stamps of a folder's weight files. Many expectations quote the
 * Chinese messages, so rewording a message breaks them.
 */
#include "platform/safetensors/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::transformers {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::write_json;

// The format opens with the header length as a little-endian 64-bit number. Shifting by 8 * i and
// narrowing to char keeps one byte at a time, lowest first, whatever the host's byte order: 64
// becomes 0x40 followed by seven zero bytes.
std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// A file with the given header text and data area.
std::string raw_file(const std::string& header, const std::string& data) { return le64(header.size()) + header + data; }

// The span only points into the string, so the string must outlive every use of it; pass a named
// string, not a temporary that dies before the write.
std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Copies the values in the host's own byte order, which equals the format's order on little-endian
// machines. T must be trivially copyable, because the bytes are taken with memcpy.
template <class T>
std::string pack(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(Safetensors, WritesAndMapsTensorsWithTheirDtypesShapesAndMetadata) {
  TempDir dir;
  const fs::path file = dir.path() / "model.safetensors";
  const std::string f32 = pack(std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f, 7.0f, 8.0f});
  // As bfloat16, the upper half of a float32, these two bit patterns are 1.0 and -2.0. They go in
  // as raw 16-bit integers because C++ has no such type here.
  const std::string bf16 = pack(std::vector<std::uint16_t>{0x3f80, 0xc000});
  const std::string i64 = pack(std::vector<std::int64_t>{42});
  // The last two tensors are the edge shapes: an empty shape is a scalar, so one I64 element of 8
  // bytes, while {0, 4} has 0 * 4 = 0 elements and therefore no data at all.
  write_safetensors(file,
                    {{"layer.weight", DType::F32, {2, 3}, as_bytes(f32)},
                     {"layer.bias", DType::BF16, {2}, as_bytes(bf16)},
                     {"step", DType::I64, {}, as_bytes(i64)},
                     {"empty", DType::F32, {0, 4}, {}}},
                    Json{{"format", "pt"}});
  // The whole listing is compared with a one-element vector, so a leftover under any name fails,
  // not just one with an expected suffix.
  EXPECT_EQ(std::vector<fs::path>{file}, [&] {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.is_regular_file()) names.push_back(e.path());
    return names;
  }()) << "no temporary file is left behind";

  const auto st = SafetensorsFile::open(file);
  ASSERT_EQ(st.tensors().size(), 4u);
  EXPECT_EQ(st.metadata(), (Json{{"format", "pt"}}));
  const TensorInfo* w = st.find("layer.weight");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->dtype, DType::F32);
  EXPECT_EQ(w->shape, (std::vector<std::int64_t>{2, 3}));
  // Compared as raw bytes rather than floats, so that a change in any bit shows.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.bytes(*w).data()), st.bytes(*w).size()), f32);
  const TensorInfo* b = st.find("layer.bias");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dtype, DType::BF16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.bytes(*b).data()), st.bytes(*b).size()), bf16);
  EXPECT_EQ(st.find("step")->shape.size(), 0u);
  EXPECT_EQ(st.find("empty")->numel(), 0);
  EXPECT_EQ(st.find("missing"), nullptr);
  // The data area starts 8-byte aligned, as the format's writers keep it.
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  std::uint64_t n = 0;
  // Rebuilds the length from the highest byte down, the reverse of le64. Data begins at 8 + n, so
  // n being a multiple of 8 is what makes that offset aligned.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(head[i]);
  EXPECT_EQ(n % 8, 0u);
}

TEST(Safetensors, WriterRefusesInconsistentTensorsAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir.path() / "w.safetensors";
  write_file(file, "old");
  const std::string four = pack(std::vector<float>{1.0f});
  // Shape {2} of F32 needs 8 bytes and only 4 are given. The next call has correct sizes but uses
  // the name "a" twice.
  EXPECT_THROW(write_safetensors(file, {{"a", DType::F32, {2}, as_bytes(four)}}), ValueError);
  EXPECT_THROW(write_safetensors(file, {{"a", DType::F32, {1}, as_bytes(four)}, {"a", DType::F32, {1}, as_bytes(four)}}),
               ValueError);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // Read after both refusals: a writer that truncated the target before checking its input would
  // leave something other than "old".
  EXPECT_EQ(content, "old");
}

TEST(Safetensors, RefusesBrokenHeadersNamingTheFile) {
  TempDir dir;
  // Eight bytes of data, enough for two F32 values, so offsets [0,8] lie within the file and a
  // case using them fails for its own reason and not for missing data.
  const std::string f8 = std::string(8, '\x01');
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // expected part of the message
  };
  // Each entry breaks one rule and keeps the rest plausible. In the overlap case "a" covers bytes
  // 0 to 8 and "b" 4 to 8, each the right length for its shape; in the hole case "a" covers 0 to 4
  // and the remaining 4 bytes belong to no tensor.
  const std::vector<Case> cases = {
      {"shorter than the length field", std::string(5, '\0'), "safetensors 权重文件不完整"},
      {"zero header length", le64(0) + "{}", "头长度 0 超出范围"},
      {"header longer than the file", le64(64) + "{}", "头长度 64 超出范围"},
      {"not JSON", raw_file("{\"a\": ", ""), "头不是有效的 JSON"},
      {"not an object", raw_file("[1, 2]", ""), "头不是 JSON 对象"},
      {"unknown dtype", raw_file(R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", "x"),
       "数据类型 F8_E4M3 不受支持"},
      {"negative dimension", raw_file(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", f8), "形状无效"},
      {"fractional dimension", raw_file(R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", f8), "形状无效"},
      {"offsets beyond the data", raw_file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", f8),
       "数据范围超出文件"},
      {"boolean offset", raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[true,8]}})", f8), "数据范围超出文件"},
      {"length that does not fit the shape", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", f8),
       "数据长度与形状不符"},
      {"overlapping tensors",
       raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                f8),
       "重叠或空隙"},
      {"a hole in the data", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", f8), "重叠或空隙"},
      {"non-text metadata", raw_file(R"({"__metadata__":{"n":1},"a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})", ""),
       "__metadata__"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "broken.safetensors";
    write_file(file, c.bytes);
    try {
      SafetensorsFile::open(file);
      // ADD_FAILURE records the failure and carries on, so one wrongly accepted case does not hide
      // the ones after it; FAIL would leave the test.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ValueError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(file.string()), std::string::npos) << c.what << ": " << message;
    }
  }
  // The exact sentence of one of them.
  const fs::path file = dir.path() / "zero.safetensors";
  write_file(file, le64(0) + "{}");
  try {
    SafetensorsFile::open(file);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), ("safetensors 权重头无效：" + file.string() + "（头长度 0 超出范围）").c_str());
  }
}

TEST(Safetensors, RefusesAHugeHeaderWithoutReadingIt) {
  TempDir dir;
  const fs::path file = dir.path() / "huge.safetensors";
  // One byte more than 100 MiB is claimed as the header length, though only the 8 length bytes are
  // written.
  write_file(file, le64((100ull << 20) + 1));
  // Growing the file to 101 MiB and 64 bytes makes the claimed header fit inside it, so the length
  // cannot be refused for running past the end.
  fs::resize_file(file, (101ull << 20) + 64);  // sparse: nothing is written
  EXPECT_THROW(SafetensorsFile::open(file), ValueError);
}

TEST(Safetensors, MissingFileIsFileNotFound) {
  TempDir dir;
  try {
    SafetensorsFile::open(dir.path() / "none.safetensors");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "模型文件不存在：" + (dir.path() / "none.safetensors").string());
  }
}

// Builds a model folder piece by piece. The helpers read `folder` at the time of the call, so a
// test may point it elsewhere before using them. `dir` has to stay declared before `folder`, whose
// initialiser uses it.
class WeightFolder : public ::testing::Test {
 protected:
  void shard(const std::string& name, const std::vector<std::string>& tensors) {
    // Sized once and never grown: the list below holds spans into these strings, and a
    // reallocation would leave them dangling.
    std::vector<std::string> storage(tensors.size(), pack(std::vector<float>{1.0f, 2.0f}));
    std::vector<TensorToWrite> list;
    for (std::size_t i = 0; i < tensors.size(); ++i) list.push_back({tensors[i], DType::F32, {2}, as_bytes(storage[i])});
    // A name may carry a path, such as ../elsewhere/model.safetensors, and the folder itself may
    // not exist yet when a test has redirected it.
    fs::create_directories((folder / name).parent_path());
    write_safetensors(folder / name, list);
  }
  void index(const Json& map) { write_json(folder / "model.safetensors.index.json", {{"metadata", {}}, {"weight_map", map}}); }
  // Turns the outcome into one string, "kind: message" or "accepted", so that error type and
  // wording are compared together and an unexpected success shows up in the failure text. An
  // exception that is not an Error escapes and fails the test.
  std::string refusal() {
    try {
      WeightSet::open_folder(folder);
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "accepted";
  }

  TempDir dir;
  fs::path folder = dir.folder("model");
};

TEST_F(WeightFolder, ReadsTheShardsOfTheIndex) {
  shard("model-00001-of-00002.safetensors", {"a", "b"});
  shard("model-00002-of-00002.safetensors", {"c"});
  index({{"a", "model-00001-of-00002.safetensors"},
         {"b", "model-00001-of-00002.safetensors"},
         {"c", "model-00002-of-00002.safetensors"}});
  const auto set = WeightSet::open_folder(folder);
  EXPECT_EQ(set.files().size(), 2u);
  ASSERT_TRUE(set.find("c"));
  EXPECT_EQ(*set.find("c")->file, folder / "model-00002-of-00002.safetensors");
  // Two F32 values, as shard() writes for each tensor.
  EXPECT_EQ(set.find("a")->bytes.size(), 8u);
  EXPECT_FALSE(set.find("d"));
  EXPECT_EQ(set.names().size(), 3u);
}

TEST_F(WeightFolder, ReadsASingleFile) {
  shard("model.safetensors", {"x"});
  EXPECT_TRUE(WeightSet::open_folder(folder).find("x"));
}

TEST_F(WeightFolder, RefusesIndexesThatLeaveTheFolderOrDisagreeWithTheShards) {
  fs::path outside = dir.folder("elsewhere");
  // A valid file holding "a" really exists outside the folder, so the refusals below are about
  // where the path leads and not about a missing file.
  shard("../elsewhere/model.safetensors", {"a"});
  shard("model-1.safetensors", {"a"});

  struct Case {
    Json map;
    const char* expected;
  };
  std::vector<Case> cases = {
      {Json::object(), "ValueError: 权重索引为空或格式无效"},
      {{{"a", "../elsewhere/model.safetensors"}}, "ValueError: 权重索引中的分片路径无效：../elsewhere/model.safetensors"},
      {{{"a", (outside / "model.safetensors").string()}}, "ValueError: 权重索引中的分片路径无效"},
      {{{"a", "pytorch_model.bin"}}, "ValueError: 权重索引中的分片路径无效：pytorch_model.bin"},
      {{{"a", "model-2.safetensors"}}, "FileNotFoundError: 缺少权重分片"},
      {{{"a", "model-1.safetensors"}, {"b", "model-1.safetensors"}}, "ValueError: 权重索引与分片内容不一致：张量 b"},
  };
#ifndef _WIN32  // links need a privilege on Windows, and wine makes none
  // The name is plain and lies inside the folder; only resolving the link shows that the file is
  // outside it.
  fs::create_symlink(outside / "model.safetensors", folder / "linked.safetensors");
  cases.push_back({{{"a", "linked.safetensors"}}, "ValueError: 权重索引中的分片路径无效：linked.safetensors"});
#endif
  for (const auto& c : cases) {
    // Each pass overwrites the index while the shards stay as they are.
    index(c.map);
    const std::string got = refusal();
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.map.dump() << " -> " << got;
  }
}

TEST_F(WeightFolder, RefusesATensorStoredInTwoShards) {
  shard("one.safetensors", {"a"});
  shard("two.safetensors", {"a"});
  // The index sends "b" to a file that holds only "a". The expected complaint is still the
  // duplicate "a", found in what the files contain and not in the index.
  index({{"a", "one.safetensors"}, {"b", "two.safetensors"}});
  EXPECT_NE(refusal().find("同时出现在多个权重文件中"), std::string::npos);
}

// A hub-cache snapshot holds links into its repository's blob store; those shards are the
// model's own. A shard named out of the folder, or linking into another repository, is not.
TEST_F(WeightFolder, TakesHubCacheShardsThatLinkIntoTheirRepositorysBlobs) {
#ifdef _WIN32
  GTEST_SKIP() << "links need a privilege on Windows (the hub cache copies its files there), and wine makes none";
#endif
  const fs::path repo = dir.folder("hub") / "models--org--name";
  // Must come before the first shard() or index() call, which would otherwise fill the plain model
  // folder.
  folder = repo / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
  const fs::path other = dir.folder("hub") / "models--org--other";
  fs::create_directories(repo / "blobs");
  fs::create_directories(other / "blobs");
  // Moves a written shard into a blob store and leaves a relative link under its old name. The
  // move comes first because the link needs that name free. For the repository's own store the
  // link reads ../../blobs/1111.
  auto into_blobs = [&](const std::string& name, const fs::path& store, const std::string& blob) {
    fs::rename(folder / name, store / blob);
    fs::create_symlink(fs::relative(store / blob, folder), folder / name);
  };
  shard("model-00001-of-00002.safetensors", {"a", "b"});
  shard("model-00002-of-00002.safetensors", {"c"});
  into_blobs("model-00001-of-00002.safetensors", repo / "blobs", "1111");
  into_blobs("model-00002-of-00002.safetensors", repo / "blobs", "2222");
  index({{"a", "model-00001-of-00002.safetensors"},
         {"b", "model-00001-of-00002.safetensors"},
         {"c", "model-00002-of-00002.safetensors"}});
  const auto set = WeightSet::open_folder(folder);
  ASSERT_TRUE(set.find("c"));
  // The reported file is the name in the snapshot, not the blob that the link resolves to.
  EXPECT_EQ(*set.find("c")->file, folder / "model-00002-of-00002.safetensors");
  EXPECT_EQ(set.find("a")->bytes.size(), 8u);

  shard("foreign.safetensors", {"d"});
  into_blobs("foreign.safetensors", other / "blobs", "3333");
  // Replaces the earlier index, leaving the foreign shard as the only one listed.
  index({{"d", "foreign.safetensors"}});
  EXPECT_EQ(refusal(), "ValueError: 权重索引中的分片路径无效：foreign.safetensors（" +
                           (folder / "model.safetensors.index.json").string() + "）");
  index({{"c", "../../blobs/2222.safetensors"}});
  // Gives the blob a name with the right extension. The path in the index then reaches a real
  // shard that holds "c", which leaves the climb out of the folder as the thing to refuse.
  fs::create_symlink("2222", repo / "blobs" / "2222.safetensors");
  EXPECT_EQ(refusal().rfind("ValueError: 权重索引中的分片路径无效：../../blobs/2222.safetensors", 0), 0u);
}

TEST_F(WeightFolder, NeverFallsBackToPickledWeights) {
  write_file(folder / "pytorch_model.bin", "PK\x03\x04 pickled");
  EXPECT_EQ(refusal(), "ValueError: 模型只提供 pickle 格式的权重（pytorch_model.bin），出于安全不会加载；请改用 safetensors 权重：" +
                           folder.string());
  // With the pickle file gone the folder holds no weights of either kind, and the error changes
  // from an unusable format to a missing file.
  fs::remove(folder / "pytorch_model.bin");
  EXPECT_EQ(refusal(), "FileNotFoundError: 模型目录中没有 safetensors 权重：" + folder.string());
}

TEST(FolderWeights, TheIndexGivesItsDistinctShardsInFirstSeenOrderOrSaysWhatIsWrong) {
  using Fault = WeightIndex::Fault;
  struct Case {
    Json index;
    Fault fault;
    std::vector<std::string> shards;
    std::string tensor;
  };
  // In the first case the shards come out as b, a: the order of the entries z, a, m, with the
  // second b dropped. Sorting by tensor or by file name would give a first. An absent, null or
  // empty map is no fault and lists nothing, whereas one name that is not text empties the list
  // and reports its tensor, here "b".
  const std::vector<Case> cases = {
      {{{"weight_map", {{"z", "b.safetensors"}, {"a", "a.safetensors"}, {"m", "b.safetensors"}}}},
       Fault::None, {"b.safetensors", "a.safetensors"}, ""},
      {Json::object(), Fault::None, {}, ""},
      {{{"weight_map", nullptr}}, Fault::None, {}, ""},
      {{{"weight_map", Json::object()}}, Fault::None, {}, ""},
      {Json::array(), Fault::NotObject, {}, ""},
      {{{"weight_map", Json::array({"a.safetensors"})}}, Fault::MapNotObject, {}, ""},
      {{{"weight_map", {{"a", "a.safetensors"}, {"b", 3}}}}, Fault::NameNotText, {}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index.dump());
    const WeightIndex listed = read_weight_index(c.index);
    EXPECT_EQ(listed.fault, c.fault);
    EXPECT_EQ(listed.shards, c.shards);
    EXPECT_EQ(listed.tensor, c.tensor);
  }
}

TEST(FolderWeights, StampsListTheFoldersOwnSafetensorsByFoldedName) {
#ifdef _WIN32
  GTEST_SKIP() << "names that differ in case alone are one file on Windows, and wine makes no links";
#endif
  TempDir dir;
  const fs::path folder = dir.folder("model");
  write_file(folder / "b.safetensors", "12");
  write_file(folder / "A.safetensors", "1");
  write_file(folder / "a.safetensors", "123");
  write_file(folder / "model.safetensors.index.json", "{}");
  write_file(folder / "x.SAFETENSORS", "1");
  fs::create_directories(folder / "sub");
  write_file(folder / "sub" / "c.safetensors", "1");
  std::vector<std::string> names;
  // Each stamp is an array of file name, size in bytes and an integer.
  for (const Json& entry : weight_stamps(folder)) {
    names.push_back(entry[0].get<std::string>());
    EXPECT_EQ(entry[1], fs::file_size(folder / names.back()));
    EXPECT_TRUE(entry[2].is_number_integer());
  }
  // The upper-case extension, the index and the file in the subfolder are left out. The two names
  // that differ only in case both stay, capital first.
  EXPECT_EQ(names, (std::vector<std::string>{"A.safetensors", "a.safetensors", "b.safetensors"}));
  // Ignoring case adds x.SAFETENSORS to the three above.
  EXPECT_EQ(safetensors_entries(folder, /*any_case=*/true).size(), 4u);
  EXPECT_EQ(weight_stamps(dir.path() / "missing"), Json::array());

  // The link's name qualifies it for the listing but its target does not exist, so reading its
  // state fails. That has to raise an error rather than drop the entry, unlike the missing folder
  // above, which gives an empty list.
  fs::create_symlink(folder / "gone", folder / "dangling.safetensors");
  try {
    weight_stamps(folder);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法读取模型文件状态：" + (folder / "dangling.safetensors").string() + "（文件或文件夹不存在）");
  }
}

}  // namespace
}  // namespace rovuqx::transformers
