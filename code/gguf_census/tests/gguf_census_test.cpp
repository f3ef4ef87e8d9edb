/*
 * Exercises the GGUF header reader behind gc::model_info() against small files built in memory and
 * written to a directory of the test's own. A Gguf builder collects key-values and tensors, the
 * fixture writes it out with a chosen number of data bytes, and the test looks at the summary that
 * comes back or at its absence. The reader keeps its answers in a cache shared by the whole
 * process, so a test that rewrites a path clears that cache first unless caching is what it tests.
 * The opens() counter tells a cached or screened answer from one that opened the file.
 */
#include "code/gguf_census/gguf_census.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/gguf_writer.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using rovuqx::gguf_test::Gguf;
namespace gc = rovuqx::gguf_census;

namespace {

// Gives a test a fresh directory and an empty cache. The helpers below all write into that
// directory, so a test may reuse file names without meeting files of another test.
class GgufCensus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and neighbouring tests out of
    // each other's directories.
    dir_ = fs::temp_directory_path() /
           ("rovuqx-gguf-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before TearDown() may have left a directory of
    // the same name behind. It goes before the new one is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ROVUQX_ROOT", dir_.c_str(), 1);
    gc::detail::clear_cache();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The usual small model: architecture, name, context length, chat template, one F32 tensor.
  static Gguf standard(bool big = false) {
    // The one tensor holds 8 values of type 0 (F32) at offset 0, which is 8 x 4 = 32 bytes. That
    // is why write() and info() append 32 data bytes by default.
    Gguf g;
    g.big_endian(big);
    g.str("general.architecture", "llama")
        .str("general.name", "Tiny")
        .u32("llama.context_length", 4096)
        .str("tokenizer.chat_template", "{{ messages }}")
        .tensor("w", {8}, 0, 0);
    return g;
  }

  // Only the file name and the number of data bytes vary here, so a test can make a file too short
  // for its tensors without touching the header. An existing file of the same name is replaced.
  fs::path write(const Gguf& g, std::uint64_t data = 32, const std::string& name = "model.gguf") {
    fs::path path = dir_ / name;
    g.write(path, data);
    return path;
  }

  // Every call writes the same model.gguf, often with the same size and within one tick of the
  // file clock. Without the clear, the cache could answer for the file of the call before.
  std::optional<Json> info(const Gguf& g, std::uint64_t data = 32) {
    gc::detail::clear_cache();
    return gc::model_info(write(g, data));
  }

  fs::path dir_;
};

// What standard() must yield in either byte order. The chat template is reported as present or
// absent, not by its text.
const Json kTiny = {{"architecture", "llama"}, {"name", "Tiny"}, {"context_length", 4096}, {"chat_template", true}};

// Writes the same model once in each byte order and expects identical summaries. The last check
// compares the two headers themselves, since the test would prove nothing if big_endian() left the
// bytes unchanged.
TEST_F(GgufCensus, ReadsTheSummaryInBothByteOrders) {
  auto little = info(standard(false));
  ASSERT_TRUE(little.has_value());
  EXPECT_EQ(little->dump(), kTiny.dump());
  auto big = info(standard(true));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->dump(), kTiny.dump());
  // Only the file's own bytes 4..6 decide the order: a little-endian header read big-endian
  // would have had a version of 0x03000000.
  EXPECT_NE(standard(false).header(), standard(true).header());
}

// Stores the context length once in each scalar type and in both byte orders, and expects the
// value back with its sign, range and kind intact. The cases sit at the edges where a wrong width
// or a wrong sign would show.
TEST_F(GgufCensus, ReadsEveryScalarValueTypeAsStored) {
  struct Case {
    std::uint32_t type;
    std::uint64_t bits;
    Json expected;
  };
  // scalar() takes raw bits, so floating-point values are copied into integers byte by byte. A
  // cast would convert 1.5 to 1 instead of keeping its bit pattern.
  float f32 = 1.5f;
  std::uint32_t f32_bits;
  std::memcpy(&f32_bits, &f32, 4);
  double f64 = 131072.25;
  std::uint64_t f64_bits;
  std::memcpy(&f64_bits, &f64, 8);
  // The bits column holds the stored pattern, not the number. As I8, 0xFB is 251 - 256 = -5, and
  // as I16, 0x8000 is 32768 - 65536 = -32768. A BOOL of 2 shows that any non-zero byte tested here
  // reads as true. The U64 maximum and the I64 minimum would not survive a detour through the
  // other type or through a double.
  const Case cases[] = {
      {Gguf::U8, 200, 200},
      {Gguf::I8, 0xFB, -5},
      {Gguf::U16, 65535, 65535},
      {Gguf::I16, 0x8000, -32768},
      {Gguf::U32, 4000000000u, 4000000000u},
      {Gguf::I32, 0xFFFFFFFF, -1},
      {Gguf::F32, f32_bits, 1.5},
      {Gguf::BOOL, 2, true},
      {Gguf::BOOL, 0, false},
      {Gguf::U64, 18446744073709551615ull, 18446744073709551615ull},
      {Gguf::I64, 0x8000000000000000ull, std::numeric_limits<std::int64_t>::min()},
      {Gguf::F64, f64_bits, 131072.25},
  };
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      Gguf g;
      g.big_endian(big);
      g.str("general.architecture", "qwen3").scalar("qwen3.context_length", c.type, c.bits).tensor("w", {8}, 0, 0);
      auto summary = info(g);
      ASSERT_TRUE(summary.has_value()) << "type " << c.type;
      // The dumped texts are compared, not the values, so that an integer handed back as a
      // floating-point number, or a boolean handed back as 1, does not pass as equal.
      EXPECT_EQ((*summary)["context_length"].dump(), c.expected.dump()) << "type " << c.type << " big " << big;
    }
  }
  // A string context length is taken as it is; an array gives none; no key gives none.
  Gguf text;
  // These three models check values outside the scalar table. The key is built from the
  // architecture, so a qwen3 model that only carries llama.context_length has no context length,
  // yet it still gets a summary.
  text.str("general.architecture", "qwen3").str("qwen3.context_length", "32k").tensor("w", {8}, 0, 0);
  EXPECT_EQ((*info(text))["context_length"], "32k");
  Gguf array;
  array.str("general.architecture", "qwen3").array("qwen3.context_length", Gguf::U32, 2).tensor("w", {8}, 0, 0);
  EXPECT_TRUE((*info(array))["context_length"].is_null());
  Gguf other_arch;
  other_arch.str("general.architecture", "qwen3").u32("llama.context_length", 5).tensor("w", {8}, 0, 0);
  EXPECT_TRUE((*info(other_arch))["context_length"].is_null());
}

TEST_F(GgufCensus, NameFallsBackToTheStemAndChatTemplateNeedsAString) {
  Gguf g;
  // An empty name counts as no name, and the file name stands in for it. Only the last extension
  // is dropped and its case does not matter: My.Model.GGUF gives My.Model.
  g.str("general.architecture", "llama").str("general.name", "").tensor("w", {8}, 0, 0);
  fs::path path = write(g, 32, "My.Model.GGUF");
  auto summary = gc::model_info(path);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["name"], "My.Model");
  EXPECT_EQ((*summary)["chat_template"], false);

  // Values of the wrong type are ignored, not refused: a numeric name falls back to the stem of
  // model.gguf, and a chat template stored as an array of strings counts as absent.
  Gguf zero_name;
  zero_name.str("general.architecture", "llama").u32("general.name", 0).strings("tokenizer.chat_template", {"x"})
      .tensor("w", {8}, 0, 0);
  auto second = info(zero_name);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["name"], "model");
  EXPECT_EQ((*second)["chat_template"], false);
}

// Each case changes the standard file; `accepted` says whether a summary must come back.
struct HeaderCase {
  // Printed when the case fails, since the cases share one loop and one assertion.
  const char* what;
  std::function<void(Gguf&)> build;  // on an empty builder (architecture etc. added by the case)
  bool accepted;
  // Data bytes written after the header. The default fits 8 F32 values exactly, so a case needs
  // its own figure only when its tensors need more or less, or when the file is to be too short.
  std::uint64_t data = 32;
};

// A case that assigns this to its builder replaces the whole builder, so settings such as the
// version have to follow the assignment. Cases about the architecture itself start from the empty
// builder instead.
Gguf with_arch() {
  Gguf g;
  g.str("general.architecture", "llama");
  return g;
}

// Puts a value on either side of most limits, one change at a time, so that a refusal points to
// the limit named in the case. The accepted neighbours matter as much as the refused ones: they
// show that the rest of the file is in order.
TEST_F(GgufCensus, ChecksEveryHeaderLimit) {
  // The longest string accepted where the reader needs the text, as for a key or the architecture.
  // The cases append one byte to go past it. A string that is merely skipped may be longer, as the
  // chat template of twice this length shows.
  const std::string id65536(65536, 'a');
  // Some sizes worked out: Q4_K packs 256 values into 144 bytes, so 4096 values make 16 blocks,
  // and 4000 is no multiple of 256. 2^61 U64 values take 2^64 bytes, which is 0 in 64 bits. The
  // offset UINT64_MAX - 31 is 2^64 - 32, still aligned to 32, and adding 32 bytes wraps the end to
  // 0. Dimensions 2^31 x 2^31 give 2^62 F32 values, again 2^64 bytes. Four dimensions of 2^32 give
  // 2^128 elements, 0 even in 128 bits.
  const HeaderCase cases[] = {
      {"version 2", [](Gguf& g) { g = with_arch(); g.version(2).tensor("w", {8}, 0, 0); }, true},
      {"version 1", [](Gguf& g) { g = with_arch(); g.version(1).tensor("w", {8}, 0, 0); }, false},
      {"version 4", [](Gguf& g) { g = with_arch(); g.version(4).tensor("w", {8}, 0, 0); }, false},
      {"no tensors", [](Gguf& g) { g = with_arch(); g.tensor_count(0); }, false},
      {"1,000,001 tensors", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 0, 0).tensor_count(1000001); }, false},
      {"no key-values", [](Gguf& g) { g.kv_count(0).tensor("w", {8}, 0, 0); }, false},
      {"100,001 key-values", [](Gguf& g) { g = with_arch(); g.kv_count(100001).tensor("w", {8}, 0, 0); }, false},
      {"identifier of 65,536 bytes", [&](Gguf& g) { g.str("general.architecture", id65536).tensor("w", {8}, 0, 0); }, true},
      {"identifier of 65,537 bytes", [&](Gguf& g) { g.str("general.architecture", id65536 + "a").tensor("w", {8}, 0, 0); }, false},
      {"key of 65,537 bytes", [&](Gguf& g) { g = with_arch(); g.u32(id65536 + "b", 1).tensor("w", {8}, 0, 0); }, false},
      {"skipped string longer than an identifier",
       [&](Gguf& g) { g = with_arch(); g.str("tokenizer.chat_template", id65536 + id65536).tensor("w", {8}, 0, 0); }, true},
      {"invalid UTF-8 in a wanted string", [](Gguf& g) { g.str("general.architecture", "ll\xff").tensor("w", {8}, 0, 0); }, false},
      {"no architecture", [](Gguf& g) { g.str("general.name", "x").tensor("w", {8}, 0, 0); }, false},
      {"empty architecture", [](Gguf& g) { g.str("general.architecture", "").tensor("w", {8}, 0, 0); }, false},
      {"architecture clip", [](Gguf& g) { g.str("general.architecture", "clip").tensor("w", {8}, 0, 0); }, false},
      {"architecture mtp", [](Gguf& g) { g.str("general.architecture", "mtp").tensor("w", {8}, 0, 0); }, false},
      {"architecture not a string", [](Gguf& g) { g.u32("general.architecture", 1).tensor("w", {8}, 0, 0); }, false},
      {"type adapter", [](Gguf& g) { g = with_arch(); g.str("general.type", "adapter").tensor("w", {8}, 0, 0); }, false},
      {"type model", [](Gguf& g) { g = with_arch(); g.str("general.type", "model").tensor("w", {8}, 0, 0); }, true},
      {"split count 2", [](Gguf& g) { g = with_arch(); g.u32("split.count", 2).tensor("w", {8}, 0, 0); }, false},
      {"split count 1", [](Gguf& g) { g = with_arch(); g.scalar("split.count", Gguf::U16, 1).tensor("w", {8}, 0, 0); }, true},
      {"split count 1.0", [](Gguf& g) { g = with_arch(); g.f32("split.count", 1.0f).tensor("w", {8}, 0, 0); }, true},
      {"split count true", [](Gguf& g) { g = with_arch(); g.scalar("split.count", Gguf::BOOL, 1).tensor("w", {8}, 0, 0); }, true},
      {"split count \"1\"", [](Gguf& g) { g = with_arch(); g.str("split.count", "1").tensor("w", {8}, 0, 0); }, false},
      {"alignment 48", [](Gguf& g) { g = with_arch(); g.u32("general.alignment", 48).alignment(48).tensor("w", {8}, 0, 0); }, false},
      {"alignment 131072", [](Gguf& g) { g = with_arch(); g.u32("general.alignment", 131072).tensor("w", {8}, 0, 0); }, false},
      {"alignment 65536", [](Gguf& g) { g = with_arch(); g.u32("general.alignment", 65536).alignment(65536).tensor("w", {8}, 0, 0); }, true},
      {"alignment 0", [](Gguf& g) { g = with_arch(); g.u32("general.alignment", 0).tensor("w", {8}, 0, 0); }, false},
      {"alignment -32", [](Gguf& g) { g = with_arch(); g.scalar("general.alignment", Gguf::I32, 0xFFFFFFE0).tensor("w", {8}, 0, 0); }, false},
      {"alignment as BOOL", [](Gguf& g) { g = with_arch(); g.scalar("general.alignment", Gguf::BOOL, 1).tensor("w", {8}, 0, 0); }, false},
      {"alignment as float", [](Gguf& g) { g = with_arch(); g.f32("general.alignment", 32.0f).tensor("w", {8}, 0, 0); }, false},
      {"offset on the default alignment", [](Gguf& g) { g = with_arch(); g.tensor("a", {8}, 0, 0).tensor("b", {8}, 0, 32); }, true, 64},
      {"offset off the default alignment", [](Gguf& g) { g = with_arch(); g.tensor("a", {8}, 0, 16); }, false, 64},
      {"ndims 0", [](Gguf& g) { g = with_arch(); g.tensor("w", {}, 0, 0); }, false},
      {"ndims 5", [](Gguf& g) { g = with_arch(); g.tensor("w", {1, 1, 1, 1, 8}, 0, 0); }, false},
      {"ndims 4", [](Gguf& g) { g = with_arch(); g.tensor("w", {2, 1, 2, 2}, 0, 0); }, true},
      {"a dimension of 0", [](Gguf& g) { g = with_arch(); g.tensor("w", {8, 0}, 0, 0); }, false},
      {"Q4_K of 4096", [](Gguf& g) { g = with_arch(); g.tensor("w", {4096}, 12, 0); }, true, 16 * 144},
      {"Q4_K of 4000", [](Gguf& g) { g = with_arch(); g.tensor("w", {4000}, 12, 0); }, false, 16 * 144},
      {"tensor type 4", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 4, 0); }, false},
      {"tensor type 44", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 44, 0); }, false},
      {"tensor type 43", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 43, 0); }, true, 8},
      {"data ends at the end of the file", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 0, 0); }, true, 32},
      {"data one byte past the end", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 0, 0); }, false, 31},
      {"array of arrays", [](Gguf& g) { g = with_arch(); g.array("x.list", Gguf::ARRAY, 0).tensor("w", {8}, 0, 0); }, false},
      {"array of unknown type", [](Gguf& g) { g = with_arch(); g.array("x.list", 13, 0).tensor("w", {8}, 0, 0); }, false},
      {"value type 13", [](Gguf& g) { g = with_arch(); g.raw("x.odd", 13, "12345678").tensor("w", {8}, 0, 0); }, false},
      {"string array", [](Gguf& g) { g = with_arch(); g.strings("tokenizer.ggml.tokens", {"a", "bc", ""}).tensor("w", {8}, 0, 0); }, true},
      {"scalar array", [](Gguf& g) { g = with_arch(); g.array("tokenizer.ggml.scores", Gguf::F32, 100).tensor("w", {8}, 0, 0); }, true},
      // Counts, lengths and offsets that would wrap around 64 bits.
      {"string array count past the bound", [](Gguf& g) { g = with_arch(); g.strings("t", {"a"}, 1ull << 62).tensor("w", {8}, 0, 0); }, false},
      {"scalar array count overflowing its size",
       [](Gguf& g) { g = with_arch(); g.array("t", Gguf::U64, 1ull << 61, 0).tensor("w", {8}, 0, 0); }, false},
      {"string length of 2^64-1", [](Gguf& g) { g = with_arch(); g.str_length("t", UINT64_MAX).tensor_count(1); }, false},
      {"tensor offset near 2^64", [](Gguf& g) { g = with_arch(); g.tensor("w", {8}, 0, UINT64_MAX - 31); }, false},
      {"tensor size past 2^64", [](Gguf& g) { g = with_arch(); g.tensor("w", {1ull << 40, 1ull << 40, 1ull << 40}, 0, 0); }, false},
      {"tensor size of exactly 2^64 bytes", [](Gguf& g) { g = with_arch(); g.tensor("w", {1ull << 31, 1ull << 31}, 0, 0); }, false},
      // Element counts whose product passes 2^128 must not wrap to a small size.
      {"four dimensions of 2^32",
       [](Gguf& g) { g = with_arch(); g.tensor("w", {1ull << 32, 1ull << 32, 1ull << 32, 1ull << 32}, 0, 0); }, false},
      {"2^40 x 2^40 x 2^50, 4 elements once wrapped",
       [](Gguf& g) { g = with_arch(); g.tensor("w", {1ull << 40, 1ull << 40, 1ull << 50}, 0, 0); }, false},
      {"Q4_0 blocks of 2^32 x 2^32 x 2^32 x 2^32",
       [](Gguf& g) { g = with_arch(); g.tensor("w", {1ull << 32, 1ull << 32, 1ull << 32, 1ull << 32}, 2, 0); }, false},
      {"UINT64_MAX x UINT64_MAX", [](Gguf& g) { g = with_arch(); g.tensor("w", {UINT64_MAX, UINT64_MAX}, 0, 0); }, false},
  };
  // Each case gets a new builder, and a failed expectation does not end the loop, so one run
  // reports all the cases that went wrong.
  for (const auto& c : cases) {
    Gguf g;
    c.build(g);
    EXPECT_EQ(info(g, c.data).has_value(), c.accepted) << c.what;
  }
}

// Builds files with exactly the largest accepted number of key-values or tensors, then adds one
// more. The header table only claims such counts; here the entries really exist, so the accepted
// side is tested as well.
TEST_F(GgufCensus, CountBoundsAreInclusive) {
  Gguf kvs = with_arch();
  // Counting starts at 1 because with_arch() already holds one key-value: 1 + 99,999 = 100,000.
  // Repeating the key "k" is no reason for a refusal.
  for (int i = 1; i < 100000; ++i) kvs.scalar("k", Gguf::U8, 1);
  kvs.tensor("w", {8}, 0, 0);
  EXPECT_TRUE(info(kvs).has_value());
  kvs.scalar("k", Gguf::U8, 1);
  EXPECT_FALSE(info(kvs).has_value());

  Gguf tensors = with_arch();
  // All the tensors share an empty name and offset 0, so the 32 data bytes are enough for a
  // million of them. Neither repeated names nor overlapping data are refused.
  for (int i = 0; i < 1000000; ++i) tensors.tensor("", {8}, 0, 0);
  EXPECT_TRUE(info(tensors).has_value());
  tensors.tensor("", {8}, 0, 0);
  EXPECT_FALSE(info(tensors).has_value());
}

// Cuts the header after every possible number of bytes, from none to all but one. The added string
// array and scalar array put cuts inside counts, element lengths and element data as well as
// inside plain values.
TEST_F(GgufCensus, EveryTruncationOfTheHeaderIsRefused) {
  Gguf g = standard();
  g.strings("tokenizer.ggml.tokens", {"<s>", "</s>"}).array("tokenizer.ggml.scores", Gguf::F32, 2);
  const std::string head = g.header();
  const fs::path path = dir_ / "cut.gguf";
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    // The stream is a temporary, so it is closed and its bytes are flushed at the end of this
    // statement, before the reader opens the file. No tensor data follows the header in these
    // files.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(head.data(), static_cast<std::streamsize>(cut));
    gc::detail::clear_cache();
    EXPECT_FALSE(gc::model_info(path).has_value()) << "cut at " << cut;
  }
}

TEST_F(GgufCensus, ShortOrForeignFilesAreRefused) {
  // An empty file, one shorter than the four magic bytes, one with a different magic, and one that
  // ends right after the correct magic.
  for (const std::string& bytes : {std::string(), std::string("GGU"), std::string("GGML0000000000000000"),
                                   std::string("GGUF")}) {
    const fs::path path = dir_ / "x.gguf";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    gc::detail::clear_cache();
    EXPECT_FALSE(gc::model_info(path).has_value()) << bytes.size();
  }
  EXPECT_FALSE(gc::model_info(dir_ / "missing.gguf").has_value());
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. A reader that opened it plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.gguf").c_str(), 0600), 0);
  EXPECT_FALSE(gc::model_info(dir_ / "pipe.gguf").has_value());  // answered without blocking on the pipe
  EXPECT_FALSE(gc::model_info(dir_).has_value());
}

TEST_F(GgufCensus, HeaderReachingPastTheMappedWindowIsRefused) {
  // A skipped string of 300 MiB runs past the 256 MiB window although the (sparse) file is
  // larger still.
  Gguf g = with_arch();
  // str_length() states a length without supplying the bytes. The tensor count is set by hand
  // because no tensor is added, and a count of 0 would be refused for a different reason than the
  // one under test.
  g.str_length("tokenizer.chat_template", 300ull << 20).tensor_count(1);
  const fs::path path = dir_ / "long.gguf";
  g.write(path, 0);
  // Growing the file to 1 GiB leaves a hole that takes next to no disk space. With the 300 MiB
  // string well inside the file, the file's end cannot be the cause of the refusal.
  ASSERT_EQ(::truncate(path.c_str(), 1ll << 30), 0);
  EXPECT_FALSE(gc::model_info(path).has_value());
  // inspect() reports by exception what model_info() turns into an empty result. The size passed
  // is the 1 GiB set above.
  EXPECT_THROW(gc::detail::inspect(path, 1ull << 30, 0), ValueError);
}

// The contents are a valid model throughout, so only the name can decide the outcome. An unchanged
// opens() count shows that the refusal came before the file was touched.
TEST_F(GgufCensus, FileNamesAreScreenedBeforeOpening) {
  const Gguf g = standard();
  for (const char* name : {"model.bin", "model-mmproj-f16.gguf", "Model.LoRA.gguf", "tmp.gguf", "weights_partial.gguf",
                           "model-00001-of-00003.gguf", "x.vocab.gguf", "model.gguf.part"}) {
    const fs::path path = write(g, 32, name);
    const std::size_t before = gc::detail::opens();
    EXPECT_FALSE(gc::model_info(path).has_value()) << name;
    EXPECT_EQ(gc::detail::opens(), before) << name;
  }
  // Near misses that must pass: an upper-case extension, "part" as the start of a longer word or
  // followed by a digit, and shard numbers of four digits where the refused name has five.
  for (const char* name : {"Model.GGUF", "particle.gguf", "model.part1.gguf", "model-0001-of-0003.gguf"}) {
    EXPECT_TRUE(gc::model_info(write(g, 32, name)).has_value()) << name;
  }
}

// Follows one path through a hit, a rewrite that keeps size and time, and a new time, then a
// second path through a refusal and a read error. The opens() counter shows which calls went to
// the file.
TEST_F(GgufCensus, CacheAnswersUnchangedFilesAndDropsTouchedOnes) {
  const fs::path path = write(standard());
  ASSERT_TRUE(gc::model_info(path).has_value());
  const std::size_t opened = gc::detail::opens();
  EXPECT_TRUE(gc::model_info(path).has_value());
  EXPECT_EQ(gc::detail::opens(), opened);

  // Same size, same modification time: still the cached answer, even for changed bytes.
  const auto stamp = fs::last_write_time(path);
  // "clip!" has five letters like "llama", so the rewritten file keeps its size. Plain "clip"
  // would change the size and would also be refused as an architecture.
  Gguf clip;
  clip.str("general.architecture", "clip!").str("general.name", "Tiny")
      .u32("llama.context_length", 4096).str("tokenizer.chat_template", "{{ messages }}").tensor("w", {8}, 0, 0);
  clip.write(path, 32);
  ASSERT_EQ(fs::file_size(path), 32 + standard().header().size());
  // Writing moved the modification time, so the old one is put back. The file now differs from the
  // cached one in its bytes alone.
  fs::last_write_time(path, stamp);
  EXPECT_TRUE(gc::model_info(path).has_value());
  EXPECT_EQ(gc::detail::opens(), opened);

  // A new modification time reads the file again.
  fs::last_write_time(path, stamp + std::chrono::seconds(5));
  auto again = gc::model_info(path);
  EXPECT_EQ(gc::detail::opens(), opened + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["architecture"], "clip!");

  // Refusals are cached too; read errors are not.
  const fs::path bad = dir_ / "bad.gguf";
  Gguf v1 = with_arch();
  v1.version(1).tensor("w", {8}, 0, 0);
  v1.write(bad, 32);
  EXPECT_FALSE(gc::model_info(bad).has_value());
  const std::size_t after_refusal = gc::detail::opens();
  EXPECT_FALSE(gc::model_info(bad).has_value());
  EXPECT_EQ(gc::detail::opens(), after_refusal);
  // Five bytes end in the middle of the version field, which counts as a read error. Both calls
  // below therefore open the file, which gives the + 2.
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << "GGUF\x03";
  EXPECT_FALSE(gc::model_info(bad).has_value());
  EXPECT_FALSE(gc::model_info(bad).has_value());
  EXPECT_EQ(gc::detail::opens(), after_refusal + 2);
}

TEST_F(GgufCensus, CacheKeepsTheMostRecentEntries) {
  const Gguf g = standard();
  std::vector<fs::path> paths;
  // One file more than the cache holds, so reading them all in order pushes out exactly the first.
  for (std::size_t i = 0; i <= gc::detail::kCacheEntries; ++i) paths.push_back(write(g, 32, "m" + std::to_string(i) + ".gguf"));
  for (const auto& p : paths) ASSERT_TRUE(gc::model_info(p).has_value());
  std::size_t opened = gc::detail::opens();
  // The newest entry is asked for first. Asking for the evicted one reads it again and would
  // itself push out another entry.
  gc::model_info(paths.back());
  EXPECT_EQ(gc::detail::opens(), opened);
  gc::model_info(paths.front());  // evicted first
  EXPECT_EQ(gc::detail::opens(), opened + 1);
}

// Eight threads read eight files of mixed byte order while the cache is filled and cleared under
// them. An answer must be right whether it came from the cache or from the file.
TEST_F(GgufCensus, ConcurrentCallsAgree) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(write(standard(i % 2 == 1), 32, "c" + std::to_string(i) + ".gguf"));
  std::vector<std::thread> threads;
  // The threads only count their failures, and the test thread judges the total after the joins.
  // The lambdas hold references to this counter and to the paths, so both must outlive the
  // threads.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto s = gc::model_info(paths[static_cast<std::size_t>(round) % paths.size()]);
        if (!s || (*s)["architecture"] != "llama") ++wrong;
        // Happens in rounds 0, 50, 100 and 150 of every thread, so clears fall among the lookups
        // and insertions of the others.
        if (round % 50 == 0) gc::detail::clear_cache();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
