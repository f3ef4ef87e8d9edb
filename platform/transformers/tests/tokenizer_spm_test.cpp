/*
 * Trains two small SentencePiece models, one English and one Chinese, and checks both the direct
 * wrapper around them and the Marian tokenizer that combines them. The suite setup writes one
 * Marian folder with the two models, a shared vocabulary and a config. Tests that read intact
 * files use that folder directly, while those that need damaged or altered files work on a copy,
 * so the order of the tests does not matter. Expected token ids come from the pieces of a
 * separately loaded model, looked up in the shared vocabulary, so they do not fix how the trainer
 * splits words.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/transformers/spm_tokenizer.h"

namespace rovuqx::transformers {
namespace {

namespace fs = std::filesystem;

// The round-trip test joins two sentences of this list, so its characters were all seen in
// training. A character the model does not know would become <unk> and the text would not come
// back unchanged.
const std::vector<std::string> kEnglish = {
    "Hello world.", "The model translates papers.", "We trained a small model for the test.",
    "Attention is all you need.", "The results are shown in Table 2.", "This paper studies translation.",
    "Hello again, world.", "Models read tokens and write tokens.", "The test writes its own files.",
    "A sentence piece model splits words into pieces.",
};
const std::vector<std::string> kChinese = {
    "你好，世界。", "模型翻译论文。", "我们为测试训练了一个小模型。", "注意力就是你所需要的。", "结果见表二。",
    "本文研究翻译。", "再次你好，世界。", "模型读取词元并写出词元。", "测试自己写文件。", "分词模型把词切成片段。",
};

// One folder per test binary run: two models trained once, and a Marian tokenizer folder.
class MarianFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test binaries that run at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / ("rovuqx-spm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "marian");
    spm::TrainOptions source;
    source.sentences = kEnglish;
    source.model_prefix = root_ / "source model";  // a space in the path must survive
    source.vocab_size = 70;
    // Copied once the size is set, so both models ask for 70 pieces; the corpus, the prefix and
    // the character coverage are then replaced.
    spm::TrainOptions target = source;
    target.sentences = kChinese;
    target.model_prefix = root_ / "target model";
    target.character_coverage = 0.9995;
    fs::copy_file(spm::train(source), root_ / "marian/source.spm");
    fs::copy_file(spm::train(target), root_ / "marian/target.spm");

    // A shared vocabulary as Marian conversions write it: </s> and <unk> first, <pad> last.
    Json vocab = {{"</s>", 0}, {"<unk>", 1}, {">>cmn_Hans<<", 2}};
    for (const char* file : {"source.spm", "target.spm"}) {
      for (const std::string& piece : spm::Processor::load(root_ / "marian" / file).pieces()) {
        // <s> gets no id in the shared vocabulary. A piece found in both models keeps the id it
        // got from the source model, which is read first.
        if (piece == "<unk>" || piece == "<s>" || piece == "</s>" || vocab.contains(piece)) continue;
        // The right side of an assignment is evaluated first, so size() is the count before the
        // insertion: with three entries present, the first new piece gets id 3 and the ids stay
        // without gaps.
        vocab[piece] = vocab.size();
      }
    }
    // Added last so that <pad> has the highest id, which the check of special_ids() relies on as
    // vocab_size() - 1.
    vocab["<pad>"] = vocab.size();
    files::atomic_json(root_ / "marian/vocab.json", vocab);
    files::atomic_json(root_ / "marian/tokenizer_config.json",
                       {{"source_lang", "en"}, {"target_lang", "zh"}, {"model_max_length", 256},
                        {"eos_token", "</s>"}, {"unk_token", "<unk>"}, {"pad_token", "<pad>"}});
  }
  static void TearDownTestSuite() {
    // With an error code the removal does not throw, so a failed clean-up cannot fail the suite.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A copy of the Marian folder that a test may break.
  fs::path copy(const std::string& name) const {
    const fs::path to = root_ / name;
    fs::remove_all(to);
    // Without the recursive option this copies just the files directly in the folder, which is all
    // the setup puts there.
    fs::copy(root_ / "marian", to);
    return to;
  }

  static inline fs::path root_;
};

// SentencePiece's protobuf-lite beside LibTorch's protobuf crashes a process that links both: a
// fresh process loads the tensor runtime first, as a worker does once it has used a model, then
// SentencePiece, and encodes as this process does.
TEST_F(MarianFolder, TheRuntimeLoadsBesideLibTorch) {
  const fs::path model = root_ / "marian/source.spm";
  process::SpawnOptions options;
  options.argv = {(rovuqx::testing::binary_dir() / "spm_beside_torch_probe").string(), model.string()};
  options.stdout_mode = process::Stream::Pipe;
  process::Process probe = process::spawn(options);
  // Read to the end before waiting: a child that fills the pipe would block, and waiting for it
  // first would never return.
  const std::string out = probe.read_stdout_all();
  EXPECT_EQ(probe.wait(), 0) << out;
  std::string pieces;
  for (const std::string& piece : spm::Processor::load(model).encode_pieces("Hello world.")) pieces += piece + " ";
  EXPECT_EQ(out, "before: LibTorch\npieces: " + pieces + "\n");
}

TEST_F(MarianFolder, ProcessorEncodesAndDecodesBothWays) {
  const spm::Processor source = spm::Processor::load(root_ / "marian/source.spm");
  const std::string text = "Hello world. The model translates papers.";
  const std::vector<std::string> pieces = source.encode_pieces(text);
  ASSERT_FALSE(pieces.empty());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // piece begins with these bytes.
  EXPECT_EQ(pieces.front().rfind("\xE2\x96\x81", 0), 0u) << "a word starts with the ▁ marker";
  EXPECT_EQ(source.decode_pieces(pieces), text);
  const std::vector<int> ids = source.encode_ids(text);
  EXPECT_EQ(ids.size(), pieces.size());
  EXPECT_EQ(source.decode_ids(ids), text);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(source.id_to_piece(ids[i]), pieces[i]);

  // These are the model's own ids, not those of the shared vocabulary, where <unk> is 1.
  EXPECT_EQ(source.piece_to_id("<unk>"), 0);
  EXPECT_TRUE(source.is_unknown(0));
  EXPECT_TRUE(source.is_control(1));  // <s>
  EXPECT_EQ(source.piece_to_id("no such piece"), -1);
  EXPECT_EQ(static_cast<int>(source.pieces().size()), source.piece_size());
  // An id out of range is an error, not a crash inside SentencePiece.
  EXPECT_THROW(source.decode_ids({source.piece_size() + 3}), ValueError);
  // This is the value piece_to_id gives for an absent piece, so passing that result on unchecked
  // raises an error.
  EXPECT_THROW(source.id_to_piece(-1), ValueError);
}

TEST_F(MarianFolder, EncodesSourceTextWithEndOfSequence) {
  const MarianTokenizer tokenizer = MarianTokenizer::load(root_ / "marian");
  const spm::Processor source = spm::Processor::load(root_ / "marian/source.spm");
  const TokenId eos = *tokenizer.eos_token_id();
  const TokenId unk = *tokenizer.unk_token_id();
  EXPECT_EQ(eos, 0);
  EXPECT_EQ(unk, 1);

  const std::string text = "Hello world.";
  std::vector<TokenId> expected;
  // The lookup can be dereferenced because the setup put the pieces of both models into the
  // vocabulary, except <s>, which plain text does not produce.
  for (const std::string& piece : source.encode_pieces(text)) expected.push_back(*tokenizer.token_to_id(piece));
  EXPECT_EQ(tokenizer.encode(text, false), expected);
  expected.push_back(eos);
  EXPECT_EQ(tokenizer.encode(text), expected);
  // The empty text still ends with </s>, so a count of it is one token.
  EXPECT_EQ(tokenizer.encode(""), (std::vector<TokenId>{eos}));

  // A language code is one token; a special token written in the text stays whole.
  EXPECT_EQ(tokenizer.tokenize(">>cmn_Hans<< Hello").front(), ">>cmn_Hans<<");
  EXPECT_EQ(tokenizer.encode(">>cmn_Hans<< Hello").front(), 2);
  // The last two ids are both </s>, one from the text and one from the framing. At least one piece
  // of "Hello" comes before them, hence the minimum of three.
  const std::vector<TokenId> with_eos = tokenizer.encode("Hello</s>");
  ASSERT_GE(with_eos.size(), 3u);
  EXPECT_EQ(with_eos[with_eos.size() - 2], eos);
  EXPECT_EQ(with_eos.back(), eos);
  // A character the source model has never seen maps to <unk>.
  EXPECT_THAT(tokenizer.encode("Hello \xE2\x98\x83", false), ::testing::Contains(unk));
}

TEST_F(MarianFolder, DecodesTargetIdsWithTheTargetModel) {
  const MarianTokenizer tokenizer = MarianTokenizer::load(root_ / "marian");
  const spm::Processor target = spm::Processor::load(root_ / "marian/target.spm");
  const std::string chinese = "模型翻译论文。";
  std::vector<TokenId> ids = {*tokenizer.pad_token_id()};  // generation starts with <pad>
  for (const std::string& piece : target.encode_pieces(chinese)) ids.push_back(*tokenizer.token_to_id(piece));
  ids.push_back(*tokenizer.eos_token_id());
  EXPECT_EQ(tokenizer.decode(ids, true), chinese);
  EXPECT_EQ(tokenizer.decode(ids), "<pad> " + chinese + "</s>");
  // An id the vocabulary lacks reads as <unk>, which skipping special tokens keeps (it is no
  // special id); the pieces around it still join through SentencePiece.
  const auto vocab = static_cast<TokenId>(tokenizer.vocab_size());
  // One past the highest id, far beyond it, and below zero, so both ends of the range are covered.
  for (TokenId missing : {vocab, vocab + 1000, TokenId{-1}}) {
    std::vector<TokenId> with_gap = ids;
    // Inserted before the closing </s>, so the gap follows the last Chinese piece.
    with_gap.insert(with_gap.end() - 1, missing);
    EXPECT_EQ(tokenizer.decode(with_gap, true), chinese + "<unk>") << missing;
    EXPECT_EQ(tokenizer.decode(with_gap), "<pad> " + chinese + "<unk> </s>") << missing;
  }
  EXPECT_EQ(tokenizer.special_ids(),
            (std::vector<TokenId>{0, 1, static_cast<TokenId>(tokenizer.vocab_size()) - 1}));
}

TEST_F(MarianFolder, ReadsTheLengthLimitWithTheMarianDefault) {
  EXPECT_EQ(MarianTokenizer::load(root_ / "marian").model_max_length(), 256.0);
  const fs::path plain = copy("no-limit");
  // The empty object also drops the language and special token entries, so loading has to work
  // without those too.
  files::atomic_json(plain / "tokenizer_config.json", Json::object());
  EXPECT_EQ(MarianTokenizer::load(plain).model_max_length(), 512.0);
}

TEST_F(MarianFolder, RefusesMissingOrBrokenFiles) {
  const fs::path missing = copy("missing");
  fs::remove(missing / "source.spm");
  // EXPECT_THROW would check just the type, and here the whole message matters. FAIL leaves the
  // test if load returns.
  try {
    MarianTokenizer::load(missing);
    FAIL() << "source.spm is missing";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "缺少分词器文件：" + (missing / "source.spm").string());
  }

  const fs::path broken = copy("broken");
  files::atomic_text(broken / "target.spm", "not a model");
  try {
    MarianTokenizer::load(broken);
    FAIL() << "garbage target.spm accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("SentencePiece 模型文件无法读取：" + (broken / "target.spm").string()));
  }

  const fs::path list_vocab = copy("list-vocab");
  // Valid JSON of the wrong shape: a list where an object from piece to id is needed.
  files::atomic_json(list_vocab / "vocab.json", Json::array({"a"}));
  EXPECT_THROW(MarianTokenizer::load(list_vocab), ValueError);

  const fs::path no_unk = copy("no-unk");
  // <pad> is absent as well, yet the error has to name <unk>.
  files::atomic_json(no_unk / "vocab.json", {{"</s>", 0}, {"a", 1}});
  try {
    MarianTokenizer::load(no_unk);
    FAIL() << "a vocabulary without <unk> accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "分词器词表无效：" + (no_unk / "vocab.json").string() + "（缺少未知词“<unk>”）");
  }
}

TEST_F(MarianFolder, ReportsAFailedTraining) {
  spm::TrainOptions options;
  options.sentences = {"tiny corpus"};
  options.model_prefix = root_ / "too-big";
  options.vocab_size = 5000;
  // With a hard limit the trainer fails when the corpus cannot yield 5000 pieces, instead of
  // settling for fewer.
  options.hard_vocab_limit = true;
  try {
    spm::train(options);
    FAIL() << "an impossible vocabulary size was accepted";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("SentencePiece 训练失败："));
  }
  // The options are reused, so the size that has just failed must be lowered, or it could hide
  // whether the flag without "=" is refused.
  options.vocab_size = 20;
  options.extra_flags = {"no-equals-sign"};
  EXPECT_THROW(spm::train(options), ValueError);
}

}  // namespace
}  // namespace rovuqx::transformers
