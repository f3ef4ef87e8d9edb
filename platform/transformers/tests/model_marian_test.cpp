/*
 * Exercises Seq2SeqLM on tiny Marian folders, from loading through the raw forward pass to greedy
 * and beam search. The MarianModel fixture writes one folder for its suite, and a test that needs
 * other settings or weights edits a copy in its own temporary folder, so the shared one stays
 * unchanged. Correctness is mostly shown by agreement: cached against recomputed, batched against
 * alone, and the model's logits against a plain-loop forward pass. The last test stands apart from
 * the fixture and compares whole searches with a stored reference table, after checking that the
 * logits agree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/reference_forward.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using testing::TinyMarian;

// One tiny Marian folder for the suite: training its SentencePiece models is the slow part.
class MarianModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Ids are reused, so whatever an earlier process left under the same name is removed first.
    root_ = new fs::path(fs::temp_directory_path() / ("rovuqx-marian-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_ / "opus-mt-en-zh");
    tiny_ = new TinyMarian(testing::write_tiny_marian(*root_ / "opus-mt-en-zh"));
  }
  static void TearDownTestSuite() {
    // The folder has to go before root_ is deleted, because root_ holds its path.
    fs::remove_all(*root_);
    delete root_;
    delete tiny_;
  }
  // Set before every test, so the thread count does not depend on which tests ran earlier in the
  // process.
  void SetUp() override { set_num_threads(2); }

  static fs::path folder() { return *root_ / "opus-mt-en-zh"; }
  static const TinyMarian& tiny() { return *tiny_; }
  // Gives one row per text without padding, so the rows of a batch can differ in length and
  // generate has to cope with that.
  TokenRows encode(const MarianTokenizer& tokenizer, const std::vector<std::string>& texts) const {
    TokenRows rows;
    for (const auto& t : texts) rows.push_back(tokenizer.encode(t));
    return rows;
  }

  // A new fixture object is made for each test, so copies edited here do not reach other tests,
  // unlike the static folder below.
  testing::TempDir dir;  // the data root of each test

 private:
  static fs::path* root_;
  static TinyMarian* tiny_;
};

// Both pointers stay null until SetUpTestSuite runs, so folder() and tiny() may be used only while
// this suite's tests run, not in static initializers.
fs::path* MarianModel::root_ = nullptr;
TinyMarian* MarianModel::tiny_ = nullptr;

TEST_F(MarianModel, LoadsItsConfigurationAndStartsDecodingFromThePadToken) {
  const auto model = Seq2SeqLM::load(folder());
  EXPECT_EQ(model.architecture(), "MarianMTModel");
  EXPECT_EQ(model.decoder_start_token_id(), tiny().pad);
  EXPECT_EQ(model.pad_token_id(), tiny().pad);
  // This is the limit that the tests on overlong inputs count against: 128 positions fit, 129 do
  // not.
  EXPECT_EQ(model.max_position_embeddings(), 128);
  EXPECT_TRUE(model.loading_report().empty()) << model.loading_report().to_json().dump();
  EXPECT_EQ(model.generation_config().num_beams, 4);
}

TEST_F(MarianModel, TiedEmbeddingsAreTheOutputProjectionWhateverNameTheyAreStoredUnder) {
  const fs::path copy = dir.folder("tied");
  for (const char* name : {"config.json", "generation_config.json", "model.safetensors"})
    fs::copy_file(folder() / name, copy / name);
  Json c = files::read_json(copy / "config.json", json::Bom::Optional);
  // The copied weights hold both lm_head.weight and the shared embedding, so the flag alone
  // decides which of the two serves as the output projection.
  c["tie_word_embeddings"] = true;
  testing::write_json(copy / "config.json", c);
  const auto untied = Seq2SeqLM::load(folder());
  const auto tied = Seq2SeqLM::load(copy);
  EXPECT_TRUE(tied.loading_report().empty()) << "lm_head.weight is accepted as a copy of the tied matrix";
  const TokenRows source = {{5, 6, 7, tiny().eos}};
  GenerationOptions o;
  o.max_new_tokens = 12;
  // Differing output shows that the flag takes effect; if lm_head.weight were still used, both
  // models would produce the same tokens.
  EXPECT_NE(tied.generate(source, o).sequences, untied.generate(source, o).sequences);

  // Stored only as the encoder's embedding, the tied matrix still serves every use.
  auto st = SafetensorsFile::open(copy / "model.safetensors");
  std::vector<TensorToWrite> tensors;
  for (const auto& t : st.tensors()) {
    // Dropping the separate projection and renaming the shared matrix leaves the encoder's
    // embedding name as the only source for the encoder, the decoder and the output projection.
    if (t.name == "lm_head.weight") continue;
    tensors.push_back({t.name == "model.shared.weight" ? "model.encoder.embed_tokens.weight" : t.name, t.dtype, t.shape,
                       st.bytes(t)});
  }
  // The tensor bytes come from st, which was opened on the very file being replaced. Writing under
  // another name and renaming afterwards avoids overwriting the source while it is still being
  // read.
  write_safetensors(dir.path() / "renamed.safetensors", tensors);
  fs::rename(dir.path() / "renamed.safetensors", copy / "model.safetensors");
  const auto renamed = Seq2SeqLM::load(copy);
  EXPECT_TRUE(renamed.loading_report().empty()) << renamed.loading_report().to_json().dump();
  // Equal output shows that the matrix was really found under its new name, which an empty loading
  // report alone would not prove.
  EXPECT_EQ(renamed.generate(source, o).sequences, tied.generate(source, o).sequences);
}

// Every decoder position after a 10-token source against the plain-loop reference, with a
// separate and a tied output projection. Marian's attention projections are square [32, 32], so a
// transposed one would load: the TransposedProjection case shows the comparison catches it by
// value. fc1 [64, 32], fc2 [32, 64] and the output projection [V, 32] are not square. The
// interleaved case shows it catches a position table in the wrong layout.
TEST_F(MarianModel, LogitsMatchAPlainLoopForwardPassAtEveryPosition) {
  // The generation settings are not copied because logits runs only the forward pass, with decoder
  // tokens given by the test.
  const fs::path tied = dir.folder("tied");
  for (const char* name : {"config.json", "model.safetensors"}) fs::copy_file(folder() / name, tied / name);
  Json c = files::read_json(tied / "config.json", json::Bom::Optional);
  c["tie_word_embeddings"] = true;
  testing::write_json(tied / "config.json", c);

  const std::vector<std::int64_t> source = {12, 5, 40, 7, 23, 61, 9, 30, 2, tiny().eos};
  const std::vector<std::int64_t> decoder = {tiny().pad, 90, 100, 14, 120, 77, 3, 150, 66, 101};
  using testing::reference::Fault;
  for (const fs::path& model_folder : {folder(), tied}) {
    const auto got = Seq2SeqLM::load(model_folder).logits(source, decoder);
    const auto diffs =
        testing::reference::differences(got, testing::reference::marian_logits(model_folder, source, decoder));
    // There is one difference for each decoder position, so an error that starts late in the
    // sequence is reported at its position instead of being lost in an average.
    ASSERT_EQ(diffs.size(), decoder.size());
    for (std::size_t t = 0; t < diffs.size(); ++t) EXPECT_LT(diffs[t], 1e-4) << "position " << t << " " << model_folder;
    // The reference is now computed with a deliberate fault and must disagree by more than 1e-2, a
    // hundred times the tolerance above. Without this, a comparison too weak to notice such errors
    // would still pass.
    for (Fault fault : {Fault::InterleavedHalves, Fault::TransposedProjection}) {
      const auto wrong = testing::reference::marian_logits(model_folder, source, decoder, fault);
      EXPECT_GT(testing::reference::worst(testing::reference::differences(got, wrong)), 1e-2)
          << static_cast<int>(fault) << " " << model_folder;
    }
  }
  // No decoder input, or an id beyond the vocabulary, is refused.
  const auto model = Seq2SeqLM::load(folder());
  EXPECT_THROW(model.logits(source, std::vector<std::int64_t>{}), ValueError);
  // Valid ids end at vocab_size - 1, so vocab_size itself is the first one without an embedding
  // row.
  EXPECT_THROW(model.logits(source, std::vector<std::int64_t>{tiny().vocab_size}), ValueError);
}

TEST_F(MarianModel, TranslatesDeterministicallyWithTheFoldersBeamSearch) {
  const auto tokenizer = MarianTokenizer::load(folder());
  const auto model = Seq2SeqLM::load(folder());
  const auto sources = encode(tokenizer, {"The model translates scientific papers."});
  // The tokenizer closes the source with the end-of-sequence token; the sources built by hand in
  // other tests append it themselves for the same reason.
  ASSERT_EQ(sources[0].back(), tiny().eos);
  const auto a = model.generate(sources);
  ASSERT_EQ(a.sequences.size(), 1u);
  // The returned sequence keeps the decoder's start token at index 0, and output_start says that
  // the generated tokens begin at index 1.
  EXPECT_EQ(a.sequences[0].front(), tiny().pad);
  EXPECT_EQ(a.output_start[0], 1u);
  const auto out = a.output(0);
  ASSERT_FALSE(out.empty());
  EXPECT_LE(out.size(), 63u) << "max_length 64 counts the start token";
  EXPECT_EQ(std::count(out.begin(), out.end(), tiny().pad), 0) << "bad_words_ids forbid the pad token";
  EXPECT_EQ(out.back(), tiny().eos) << "ends on end-of-sequence, forced at the last step if need be";
  EXPECT_EQ(a.finish[0], FinishReason::EndOfSequence);
  // The second call on the same model shows that nothing carries over between calls; the freshly
  // loaded model on the next line shows that the result does not depend on the loaded instance
  // either.
  EXPECT_EQ(model.generate(sources).sequences, a.sequences);
  EXPECT_EQ(Seq2SeqLM::load(folder()).generate(sources).sequences, a.sequences);
  EXPECT_NO_THROW(tokenizer.decode(out, true));
}

TEST_F(MarianModel, BeamSearchWithOneBeamEqualsGreedyDecoding) {
  const auto tokenizer = MarianTokenizer::load(folder());
  const auto model = Seq2SeqLM::load(folder());
  const auto sources = encode(tokenizer, {"Beam search keeps several hypotheses.", "The results are shown."});
  GenerationOptions greedy;
  greedy.decoding = Decoding::Greedy;
  greedy.max_new_tokens = 24;
  // Copying the greedy options keeps the token limit equal, so the two runs differ only in the
  // search method.
  GenerationOptions beam = greedy;
  beam.decoding = Decoding::BeamSearch;
  // With a single beam each step has just one hypothesis to extend, so the search should make the
  // same choices as greedy decoding.
  beam.num_beams = 1;
  EXPECT_EQ(model.generate(sources, beam).sequences, model.generate(sources, greedy).sequences);
}

TEST_F(MarianModel, CachedBeamSearchAgreesWithFullRecompute) {
  const auto tokenizer = MarianTokenizer::load(folder());
  const auto model = Seq2SeqLM::load(folder());
  const auto sources = encode(tokenizer, {"Each layer has a feed forward network."});
  GenerationOptions o;
  o.max_new_tokens = 20;
  o.eos_token_ids = std::vector<std::int64_t>{};  // no early end: every step is compared
  // A forced final token would be written whatever the logits say, leaving the last step
  // uncompared. With both ways of ending switched off, the search uses all 20 steps.
  o.forced_eos_token_id = std::nullopt;
  const auto cached = model.generate(sources, o);
  // Without the cache each step computes the whole decoder prefix again, so it serves as the
  // reference for the cached run.
  o.use_cache = false;
  const auto full = model.generate(sources, o);
  EXPECT_EQ(cached.sequences, full.sequences);
  ASSERT_EQ(cached.scores.size(), 1u);
  // Equal tokens can hide small errors in the cached values; the score accumulates over the steps
  // and shows them.
  EXPECT_NEAR(cached.scores[0], full.scores[0], 1e-4);
}

TEST_F(MarianModel, SourcesOfDifferentLengthsInOneBatchTranslateAsIfAlone) {
  const auto tokenizer = MarianTokenizer::load(folder());
  const auto model = Seq2SeqLM::load(folder());
  const auto sources = encode(tokenizer, {"The proof follows from the previous lemma.", "Figure three.",
                                          "Our method improves the baseline by two points in the table."});
  GenerationOptions o;
  o.max_new_tokens = 16;
  const auto batched = model.generate(sources, o);
  // A source run alone needs no padding, so a mistake in masking or in positions for the shorter
  // rows of the batch would show up as a different translation.
  for (std::size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(batched.sequences[i], model.generate({sources[i]}, o).sequences[0]) << "source " << i;
}

// Sources short and long enough to be encoded apart, and items whose search ends steps before
// the others' (a stop token taken from one item's own output) and so leave the batch early.
TEST_F(MarianModel, ItemsEndingEarlyAndSourcesOfVeryDifferentLengthsTranslateAsIfAlone) {
  const auto tokenizer = MarianTokenizer::load(folder());
  const auto model = Seq2SeqLM::load(folder());
  TokenRows sources = encode(tokenizer, {"Figure three.", "The proof follows from the previous lemma.", "Yes."});
  // 99 ordinary tokens and the end token stay within the 128 positions but are far longer than the
  // encoded sentences around them.
  std::vector<std::int64_t> long_source(100, 5);
  long_source.back() = tiny().eos;
  // Placing the long source second, between short ones, also checks that results come back in
  // input order if sources are encoded in groups by length.
  sources.insert(sources.begin() + 1, long_source);
  GenerationOptions o;
  o.num_beams = 4;
  o.max_new_tokens = 12;
  // The last source's first token, which it repeats, ends its search at once.
  const auto open = model.generate({sources.back()}, o);
  // Index 0 is the start token, so more than two entries means that at least one token follows the
  // first generated one; otherwise stopping there would not shorten anything.
  ASSERT_GT(open.sequences[0].size(), 2u);
  o.stop_token_ids = {open.sequences[0][1]};
  // The stop token in o applies to the whole batch, and the single runs below use the same
  // options, so both sides end by the same rule.
  const auto batched = model.generate(sources, o);
  std::set<std::size_t> lengths;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto alone = model.generate({sources[i]}, o);
    EXPECT_EQ(batched.sequences[i], alone.sequences[0]) << "source " << i;
    EXPECT_EQ(batched.finish[i], alone.finish[0]) << "source " << i;
    // Scores are compared as well because a hypothesis scored with a wrong length after others
    // left the batch could still end with the same tokens.
    EXPECT_NEAR(batched.scores[i], alone.scores[0], 1e-4) << "source " << i;
    lengths.insert(batched.sequences[i].size());
  }
  // Guards the test itself: if all items had the same length, none would have left the batch early
  // and the comparisons above would prove nothing about that case.
  EXPECT_GT(lengths.size(), 1u) << "every item ended at the same step";
}

TEST_F(MarianModel, RepetitionSettingsChangeTheSearchButNotItsDeterminism) {
  const auto tokenizer = MarianTokenizer::load(folder());
  const auto model = Seq2SeqLM::load(folder());
  const auto sources = encode(tokenizer, {"The encoder reads the whole sentence."});
  GenerationOptions o;
  o.max_new_tokens = 30;
  o.num_beams = 6;
  // No three consecutive tokens may occur twice in the output. The loop at the end of the test
  // checks this on the generated part only, without the start token.
  o.no_repeat_ngram_size = 3;
  o.repetition_penalty = 1.12;
  const auto a = model.generate(sources, o);
  EXPECT_EQ(model.generate(sources, o).sequences, a.sequences);
  const auto out = a.output(0);
  std::set<std::vector<std::int64_t>> seen;
  // insert reports false when the triple is already in the set. Writing the bound as i + 3 <= size
  // avoids an unsigned subtraction that would wrap for outputs shorter than three; five tokens
  // give the triples starting at 0, 1 and 2.
  for (std::size_t i = 0; i + 3 <= out.size(); ++i)
    EXPECT_TRUE(seen.insert({out.begin() + i, out.begin() + i + 3}).second) << "3-gram repeated at " << i;
}

TEST_F(MarianModel, RefusesInputsBeyondThePositionTable) {
  const auto model = Seq2SeqLM::load(folder());
  // One token more than the table's 128 positions, so the test hits the exact boundary.
  TokenRows too_long = {std::vector<std::int64_t>(129, 5)};
  too_long[0].back() = tiny().eos;
  try {
    model.generate(too_long);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "输入长度 129 超过模型的位置上限 128");
  }
  GenerationOptions o;
  // The source has only two tokens and passes the input check, so it is the requested output of
  // 200 tokens that exceeds the 128 positions.
  o.max_new_tokens = 200;
  o.eos_token_ids = std::vector<std::int64_t>{};
  o.forced_eos_token_id = std::nullopt;
  EXPECT_THROW(model.generate({{5, tiny().eos}}, o), ValueError);
  EXPECT_THROW(model.generate({{tiny().vocab_size, tiny().eos}}), ValueError);
}

// Sizes the weights cannot back are refused from the safetensors header alone, naming the field
// and both files; without a stored position table, max_position_embeddings has a ceiling.
TEST_F(MarianModel, AbsurdSizesAreRefusedAgainstTheWeightHeaders) {
  const fs::path copy = dir.folder("absurd-marian");
  for (const char* name : {"config.json", "model.safetensors"}) fs::copy_file(folder() / name, copy / name);
  const Json original = files::read_json(copy / "config.json", json::Bom::Optional);
  // The messages quote the full path of the weight file, so the expected texts are built from the
  // temporary folder at run time.
  const std::string weights = (copy / "model.safetensors").string();
  // The second dimension, 32, is d_model, so this one tensor can contradict either d_model or
  // vocab_size and appears in the expected message of both.
  const std::string shared = "model.shared.weight 的形状为 [" + std::to_string(tiny().vocab_size) + ", 32]";
  struct Case {
    Json changes;
    std::string message;
  };
  // Each case states what the file really holds: two layers per side, the shared matrix, or fc1
  // with decoder_ffn_dim 64 by d_model 32. In the vocab_size case both vocabulary sizes change
  // together, so they stay equal to each other. The last case has no tensor to compare with and
  // meets the fixed limit of 8192 instead.
  const Case cases[] = {
      {{{"encoder_layers", 10000000}}, "encoder_layers 为 10000000，但权重文件 " + weights + " 中只有 2 层"},
      {{{"decoder_layers", 10000000}}, "decoder_layers 为 10000000，但权重文件 " + weights + " 中只有 2 层"},
      {{{"d_model", 100000000}}, "d_model 为 100000000，与权重文件 " + weights + " 不符：" + shared},
      {{{"vocab_size", 1000000000}, {"decoder_vocab_size", 1000000000}},
       "vocab_size 为 1000000000，与权重文件 " + weights + " 不符：" + shared},
      {{{"decoder_ffn_dim", 1000000000}},
       "decoder_ffn_dim 为 1000000000，与权重文件 " + weights + " 不符：model.decoder.layers.0.fc1.weight 的形状为 [64, 32]"},
      {{{"max_position_embeddings", 1000000000}},
       "max_position_embeddings 为 1000000000，超过无位置编码表时的上限 8192，而权重文件 " + weights + " 中没有位置编码表"},
  };
  for (const Case& c : cases) {
    // Starting again from the original keeps the cases independent; otherwise the first absurd
    // layer count would remain in the configuration for all later cases.
    Json edited = original;
    edited.update(c.changes);
    testing::write_json(copy / "config.json", edited);
    try {
      Seq2SeqLM::load(copy);
      ADD_FAILURE() << c.changes.dump() << " was loaded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "模型配置字段 " + c.message + "（" + (copy / "config.json").string() + "）");
    }
  }
  // Up to the ceiling the table is computed.
  Json longest = original;
  // The ceiling itself is still accepted, so the limit is inclusive.
  longest["max_position_embeddings"] = MarianConfig::kMaxComputedPositions;
  testing::write_json(copy / "config.json", longest);
  EXPECT_EQ(Seq2SeqLM::load(copy).max_position_embeddings(), MarianConfig::kMaxComputedPositions);

  // A stored table decides the positions, beyond the ceiling too.
  auto st = SafetensorsFile::open(folder() / "model.safetensors");
  // Eight rows beyond the ceiling: 8192 + 8 = 8200 positions, a length that was refusable above
  // only because no table was stored.
  const std::int64_t rows = MarianConfig::kMaxComputedPositions + 8;
  // Rows times 32 columns times 4 bytes per F32 value gives 1,049,600 bytes. Both position tables
  // below only point into this string, so it must live until write_safetensors has run.
  const std::string zeros(static_cast<std::size_t>(rows * 32 * 4), '\0');
  std::vector<TensorToWrite> tensors;
  for (const auto& t : st.tensors()) tensors.push_back({t.name, t.dtype, t.shape, st.bytes(t)});
  for (const char* name : {"model.encoder.embed_positions.weight", "model.decoder.embed_positions.weight"})
    tensors.push_back({name, DType::F32, {rows, 32},
                       std::span<const std::byte>(reinterpret_cast<const std::byte*>(zeros.data()), zeros.size())});
  // Writing straight over this file is possible because st reads the suite's own folder, not the
  // copy.
  write_safetensors(copy / "model.safetensors", tensors);
  longest["max_position_embeddings"] = rows;
  testing::write_json(copy / "config.json", longest);
  EXPECT_EQ(Seq2SeqLM::load(copy).max_position_embeddings(), rows);
  // 128 lies well below the ceiling but differs from the stored 8200 rows. The configured length
  // must match the table exactly; a longer table is not cut down to fit.
  longest["max_position_embeddings"] = 128;
  testing::write_json(copy / "config.json", longest);
  try {
    Seq2SeqLM::load(copy);
    ADD_FAILURE() << "a table of another length was accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "模型配置字段 max_position_embeddings 为 128，与权重文件 " + weights +
                                         " 不符：model.encoder.embed_positions.weight 的形状为 [" +
                                         std::to_string(rows) + ", 32]（" + (copy / "config.json").string() + "）");
  }
}

TEST_F(MarianModel, AWeightOfTheWrongShapeRefusesTheFolder) {
  const fs::path copy = dir.folder("broken-marian");
  for (const char* name : {"config.json", "generation_config.json", "model.safetensors"})
    fs::copy_file(folder() / name, copy / name);
  // Layer 0 backs the configured sizes; layer 1 is another shape, which the loader reports.
  testing::reshape_weights(copy / "model.safetensors", {{"model.encoder.layers.1.fc1.weight", {48, 32}},
                                                        {"model.encoder.layers.1.fc1.bias", {48}},
                                                        {"model.encoder.layers.1.fc2.weight", {32, 48}}});
  try {
    Seq2SeqLM::load(copy);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("model.encoder.layers.1.fc1.weight：文件中为 [48, 32]，配置要求 [64, 32]"),
              std::string::npos)
        << e.what();
    // The error also carries a structured list, and all three reshaped tensors are in it, so
    // loading does not stop at the first mismatch.
    EXPECT_EQ(e.details()["mismatched_keys"].size(), 3u);
  }
  Json c = files::read_json(copy / "config.json", json::Bom::Optional);
  c["architectures"] = {"MarianForCausalLM"};
  testing::write_json(copy / "config.json", c);
  EXPECT_THROW(Seq2SeqLM::load(copy), ValueError);
  // This uses the intact suite folder, so the refusal comes from the kind of model and not from
  // the reshaped weights.
  EXPECT_THROW(CausalLM::load(folder()), ValueError) << "a translation model is not a causal model";
}

// Beam search against tools/make_marian_beam_reference.py: an independent forward pass and beam
// search with generate()'s semantics on a tiny seeded Marian, whose every decision wins by a
// margin far above float32 rounding. Each case's sources run as one batch.
TEST(MarianBeamSearch, AgreesWithAnIndependentReference) {
  const Json table = rovuqx::testing::golden("platform/transformers/tests/data/marian_beam/reference.json");
  const Json& spec = table["folder"];
  testing::TempDir dir;
  const fs::path weights = dir.path() / "model.safetensors";
  // The weights are generated once from the table's tensor description and then copied, so the
  // folders differ only in generation_config.json.
  testing::write_seeded_weights(weights, spec["tensors"]);
  // One loaded model per generation configuration, shared by the cases that name it, so no case
  // has to load weights again.
  std::map<std::string, Seq2SeqLM> models;
  for (auto it = spec["generation_configs"].begin(); it != spec["generation_configs"].end(); ++it) {
    const fs::path folder = dir.folder(it.key());
    testing::write_json(folder / "config.json", spec["config.json"]);
    testing::write_json(folder / "generation_config.json", it.value());
    fs::copy_file(weights, folder / "model.safetensors");
    models.emplace(it.key(), Seq2SeqLM::load(folder));
  }

  // The forward pass first: a search can only agree on the same logits.
  const Json& l = table["logits"];
  const auto logits = models.begin()->second.logits(l["source"].get<std::vector<std::int64_t>>(),
                                                    l["decoder"].get<std::vector<std::int64_t>>());
  // The ASSERT forms end the test at the first wrong logit, so a broken forward pass is not
  // reported as a series of search errors.
  ASSERT_EQ(logits.size(), l["values"].size());
  for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], l["values"][i].get<double>(), 1e-4) << i;

  for (const Json& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json& o = c["options"];
    GenerationOptions options;
    // Only options that a case names are set. The others keep their defaults, so settings from the
    // case's generation_config.json can take effect.
    if (o.contains("num_beams")) options.num_beams = o["num_beams"].get<std::int64_t>();
    if (o.contains("max_new_tokens")) options.max_new_tokens = o["max_new_tokens"].get<std::int64_t>();
    if (o.contains("length_penalty")) options.length_penalty = o["length_penalty"].get<double>();
    if (o.contains("early_stopping")) options.early_stopping = o["early_stopping"].get<bool>();
    if (o.contains("bad_words_ids")) options.bad_words_ids = o["bad_words_ids"].get<TokenRows>();
    if (o.contains("eos_token_ids")) options.eos_token_ids = o["eos_token_ids"].get<std::vector<std::int64_t>>();
    if (o.contains("no_repeat_ngram_size")) options.no_repeat_ngram_size = o["no_repeat_ngram_size"].get<std::int64_t>();
    if (o.contains("repetition_penalty")) options.repetition_penalty = o["repetition_penalty"].get<double>();
    // All sources of a case go in as one batch, so padding and items that finish at different
    // steps are part of what is compared.
    const auto got = models.at(c["generation_config"]).generate(c["sources"].get<TokenRows>(), options);
    ASSERT_EQ(got.sequences.size(), c["results"].size());
    for (std::size_t i = 0; i < got.sequences.size(); ++i) {
      const Json& want = c["results"][i];
      SCOPED_TRACE("source " + std::to_string(i));
      EXPECT_EQ(got.sequences[i], want["sequence"].get<std::vector<std::int64_t>>());
      const double score = want["score"];
      // The tolerance is absolute for small scores and relative for large ones: a score of -0.5
      // allows 1e-4, and a score of -20 allows 2e-3.
      EXPECT_NEAR(got.scores[i], score, 1e-4 * std::max(1.0, std::abs(score)));
      // Any value other than "eos" in the table counts as ending by length, so a new kind of
      // ending there would need its own branch here.
      EXPECT_EQ(got.finish[i], want["finish"] == "eos" ? FinishReason::EndOfSequence : FinishReason::Length);
    }
  }
}

}  // namespace
}  // namespace rovuqx::transformers
