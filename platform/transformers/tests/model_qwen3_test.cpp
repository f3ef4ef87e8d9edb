/*
 * Builds tiny Qwen3 model folders on disk, loads them through the public loader and checks both
 * the numbers the model computes and the messages it refuses bad folders with. The fixture writes
 * a fresh folder before each of its tests, so a test may rewrite the configuration or the weights
 * and load again without affecting another. Numerical tests compare two routes to one result, such
 * as cached against recomputed decoding, batched against single prompts, or the model against a
 * plain-loop reference. Error tests damage one thing at a time, load, and compare the exception
 * text, which carries the path of the file concerned.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/reference_forward.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using testing::TempDir;
using testing::TinyQwen;
using testing::write_json;

// Keeps a copy of the scores it is shown, one entry per step (row 0).
class Recorder : public LogitsProcessor {
 public:
  // Copies row 0 into a new vector, because the view refers to a buffer owned by the caller, which
  // may be reused at the next step. Other rows are ignored, so a recorder suits a batch of one
  // prompt.
  void process(const TokenRows&, ScoresView scores) override {
    steps.emplace_back(scores.row(0), scores.row(0) + scores.vocab);
  }
  std::vector<std::vector<float>> steps;
};

// Test fixture that owns a temporary directory with one tiny model in it. Googletest constructs a
// new instance for each test, so no folder, token ids or edits carry over between tests.
class Qwen3Model : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny = testing::write_tiny_qwen3(folder);
    set_num_threads(2);
  }
  // Greedy options that produce exactly n tokens. The end-of-sequence list is set to an empty list
  // rather than left unset, since leaving it unset falls back on the folder's own stop tokens and
  // could end a run early. Tests that compare lengths or index into the output depend on this.
  GenerationOptions greedy(std::int64_t n) const {
    GenerationOptions o;
    o.do_sample = false;
    o.max_new_tokens = n;
    o.eos_token_ids = std::vector<std::int64_t>{};  // run the full length
    return o;
  }

  // Must be declared before folder, whose initializer calls it; members are initialized in
  // declaration order.
  TempDir dir;
  fs::path folder = dir.folder("qwen3-tiny");
  // Token ids and vocabulary size of the folder just written. Tests take special tokens from here
  // instead of hard-coding their ids.
  TinyQwen tiny;
};

TEST_F(Qwen3Model, LoadsWithItsConfigurationAndGenerationDefaults) {
  const auto model = CausalLM::load(folder);
  EXPECT_EQ(model.architecture(), "Qwen3ForCausalLM");
  EXPECT_EQ(model.vocab_size(), tiny.vocab_size);
  // Both stop tokens are expected, in this order, because the vectors are compared element by
  // element.
  EXPECT_EQ(model.generation_config().eos_token_ids, (std::vector<std::int64_t>{tiny.im_end, tiny.endoftext}));
  EXPECT_EQ(model.generation_config().top_k, 20);
  // An empty report means that no weight was missing, unexpected or mismatched; the report is
  // printed if that does not hold.
  EXPECT_TRUE(model.loading_report().empty()) << model.loading_report().to_json().dump();
  EXPECT_EQ(model.device(), Device::Cpu);
  EXPECT_EQ(model.precision(), Precision::Float32);
}

// Generates once with the cache while recording the scores of each step, then replays the same
// tokens through full forward passes and compares the two. An error in cached positions or in
// stored keys and values would show up as a growing difference at later steps.
TEST_F(Qwen3Model, CachedDecodingGivesTheLogitsOfAFullRecomputeAtEveryStep) {
  const auto model = CausalLM::load(folder);
  const std::vector<std::int64_t> prompt = {tiny.im_start, 72, 101, 108, 108, 111, tiny.im_end};
  auto recorder = std::make_shared<Recorder>();
  GenerationOptions o = greedy(64);
  o.logits_processors = {recorder};
  const auto result = model.generate({prompt}, o);
  const auto output = result.output(0);
  // Both lengths are asserted, not just expected, because the loop below indexes output and steps
  // up to 63.
  ASSERT_EQ(output.size(), 64u);
  ASSERT_EQ(recorder->steps.size(), 64u);

  std::vector<std::int64_t> seq = prompt;
  const std::size_t vocab = static_cast<std::size_t>(model.vocab_size());
  // Largest absolute difference over all steps and vocabulary entries, so one bound at the end
  // covers the whole run.
  float worst = 0;
  for (std::size_t step = 0; step < 64; ++step) {
    const auto full = model.logits(seq);
    ASSERT_EQ(full.size(), seq.size() * vocab);
    // The logits hold one row of vocab values per position, and the last row scores the next
    // token. At step 0 the sequence has 7 tokens, so the row starts at 6 * vocab; at step 63 it
    // has 70 tokens and the row starts at 69 * vocab.
    const float* last = full.data() + (seq.size() - 1) * vocab;
    for (std::size_t v = 0; v < vocab; ++v) worst = std::max(worst, std::abs(last[v] - recorder->steps[step][v]));
    // Appends the token that generation chose, after the comparison, so that the next full pass
    // sees the same prefix as the next recorded step.
    seq.push_back(output[step]);
  }
  EXPECT_LT(worst, 1e-4f);

  // Generation without the cache recomputes every step and agrees token for token.
  GenerationOptions uncached = greedy(64);
  // Tokens are compared here, not scores: the recorder is absent from these options, and the
  // sequences include the prompt on both sides.
  uncached.use_cache = false;
  EXPECT_EQ(model.generate({prompt}, uncached).sequences, result.sequences);
}

// Covers three properties in turn: greedy output survives a reload, one seed repeats its sample,
// and a different seed can change it.
TEST_F(Qwen3Model, GenerationIsDeterministicAndSamplingFollowsTheSeed) {
  const auto model = CausalLM::load(folder);
  const std::vector<std::int64_t> prompt = {tiny.im_start, 104, 105};
  const auto a = model.generate({prompt}, greedy(12));
  const auto reloaded = CausalLM::load(folder);
  EXPECT_EQ(reloaded.generate({prompt}, greedy(12)).sequences, a.sequences);

  GenerationOptions sampled;  // the folder's defaults: sampling, temperature 0.6, top-k 20, top-p 0.95
  sampled.max_new_tokens = 16;
  // Without stop tokens each sample has 16 new tokens, so sequences differ by the tokens drawn and
  // not by where they ended.
  sampled.eos_token_ids = std::vector<std::int64_t>{};
  sampled.seed = 1234;
  const auto s1 = model.generate({prompt}, sampled);
  EXPECT_EQ(model.generate({prompt}, sampled).sequences, s1.sequences);
  bool differs = false;
  // Tries seeds 1 to 5 and stops at the first that gives another sequence. A single seed could
  // repeat the tokens of seed 1234 by chance; the test fails only if all five do.
  for (std::uint64_t seed = 1; seed < 6 && !differs; ++seed) {
    sampled.seed = seed;
    differs = model.generate({prompt}, sampled).sequences != s1.sequences;
  }
  EXPECT_TRUE(differs) << "other seeds sample other tokens";
  // top_k 1 leaves one candidate: sampling then decodes exactly as greedy does.
  sampled.top_k = 1;
  // Brought down from 16 to match the 12 greedy tokens in a. The seed is whichever the loop tried
  // last, which does not matter with a single candidate.
  sampled.max_new_tokens = 12;
  EXPECT_EQ(model.generate({prompt}, sampled).sequences, a.sequences);
}

// The prompts have 3, 8 and 1 tokens, so the shorter ones have to be aligned with the longest
// inside the batch. Comparing each row with a run of its own shows that neither the alignment nor
// the neighbouring rows leak into attention or positions.
TEST_F(Qwen3Model, PromptsOfDifferentLengthsInOneBatchDecodeAsIfAlone) {
  const auto model = CausalLM::load(folder);
  const TokenRows prompts = {{tiny.im_start, 72, 105}, {tiny.im_start, 87, 111, 114, 108, 100, 33, 10}, {65}};
  const auto batched = model.generate(prompts, greedy(10));
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const auto alone = model.generate({prompts[i]}, greedy(10));
    EXPECT_EQ(batched.sequences[i], alone.sequences[0]) << "prompt " << i;
    // Output starts at 3, 8 and 1, the prompts' own lengths, not at the longest length of 8:
    // returned sequences carry no leading padding.
    EXPECT_EQ(batched.output_start[i], prompts[i].size());
  }
}

TEST_F(Qwen3Model, BeamSearchWithOneBeamEqualsGreedyDecoding) {
  const auto model = CausalLM::load(folder);
  const std::vector<std::int64_t> prompt = {tiny.im_start, 84, 104, 101};
  GenerationOptions beam = greedy(20);
  // Named explicitly because one beam alone would not ask for beam search; a beam count above one
  // is enough, as the next test shows.
  beam.decoding = Decoding::BeamSearch;
  beam.num_beams = 1;
  const auto b = model.generate({prompt}, beam);
  EXPECT_EQ(b.sequences, model.generate({prompt}, greedy(20)).sequences);
  ASSERT_EQ(b.scores.size(), 1u);
  // The score is built from log-probabilities, which are negative for any token with a probability
  // below one.
  EXPECT_LT(b.scores[0], 0.0);

  // With an end-of-sequence token among the outputs, both stop at it.
  const auto free_run = model.generate({prompt}, greedy(20)).output(0);
  GenerationOptions stop = greedy(20);
  // Turns the sixth token of the free run into the stop token, which guarantees that the repeated
  // run meets it within its 20 tokens. The same id may already occur earlier, so the test checks
  // the finish reason and the agreement of both searches, not a length of 6.
  stop.eos_token_ids = std::vector<std::int64_t>{free_run[5]};
  // Copied from stop after its stop token is set, so the two runs differ only in how they decode.
  GenerationOptions beam_stop = stop;
  beam_stop.decoding = Decoding::BeamSearch;
  beam_stop.num_beams = 1;
  const auto g = model.generate({prompt}, stop);
  EXPECT_EQ(model.generate({prompt}, beam_stop).sequences, g.sequences);
  EXPECT_EQ(g.finish[0], FinishReason::EndOfSequence);
}

TEST_F(Qwen3Model, BeamSearchKeepsTheBestOfSeveralBeams) {
  const auto model = CausalLM::load(folder);
  const std::vector<std::int64_t> prompt = {tiny.im_start, 84, 104, 101};
  // Eight tokens without a stop token keep each hypothesis equally long, so both scores compared
  // below are sums of eight terms.
  GenerationOptions o = greedy(8);
  o.num_beams = 4;
  o.length_penalty = 0.0;  // plain sums of log-probabilities: comparable across searches
  const auto four = model.generate({prompt}, o);
  ASSERT_EQ(four.scores.size(), 1u);
  o.num_beams = 1;
  o.decoding = Decoding::BeamSearch;
  const auto one = model.generate({prompt}, o);
  // The small allowance covers rounding when both searches end on the same sequence but add its
  // terms along different paths.
  EXPECT_GE(four.scores[0], one.scores[0] - 1e-5);
  // The lambda copies the one-beam options, returns to automatic decoding and raises the beam
  // count again. The result must equal the first search, which left the decoding mode at its
  // default, and o itself stays unchanged.
  EXPECT_EQ(model.generate({prompt}, [&] {
    GenerationOptions again = o;
    again.decoding = Decoding::Auto;
    again.num_beams = 4;
    return again;
  }()).sequences, four.sequences);
}

// Follows a chat message through the whole chain: template to text, text to ids, ids back to text,
// and ids into generation.
TEST_F(Qwen3Model, ChatTemplateRendersToTokensTheModelContinues) {
  const auto tokenizer = BpeTokenizer::load(folder);
  const auto model = CausalLM::load(folder);
  const Json messages = Json::array({{{"role", "user"}, {"content", "hello world"}}});
  ChatOptions chat;
  chat.add_generation_prompt = true;
  // Turning thinking off makes the template write an empty think block after the assistant header,
  // which is why the expected text ends with one.
  chat.variables = {{"enable_thinking", false}};
  const std::string prompt = tokenizer.apply_chat_template(messages, chat);
  EXPECT_EQ(prompt, "<|im_start|>user\nhello world<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  const auto ids = tokenizer.encode(prompt, false);
  EXPECT_EQ(ids.front(), tiny.im_start);
  // Only the user turn is closed. The assistant turn is left open for the model to continue, so a
  // second end marker would mean the prompt had already finished the answer.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tiny.im_end), 1);
  // The round trip has to restore the special markers and newlines too, not just the words.
  EXPECT_EQ(tokenizer.decode(ids), prompt);

  // Stop tokens stay unset here, so the folder's own apply and the output may be shorter than 8.
  // That is why only a non-empty result is required.
  GenerationOptions o;
  o.do_sample = false;
  o.max_new_tokens = 8;
  const auto result = model.generate({ids}, o);
  const auto out = result.output(0);
  ASSERT_FALSE(out.empty());
  for (auto id : out) EXPECT_LT(id, model.vocab_size());
}

TEST_F(Qwen3Model, LoadsBfloat16WeightsIntoEitherPrecision) {
  // A second folder beside the fixture's, because the stored data type is chosen when the weights
  // are written.
  const auto bf16_folder = dir.folder("qwen3-bf16");
  testing::QwenShape shape;
  shape.dtype = DType::BF16;
  shape.tied = true;
  testing::write_tiny_qwen3(bf16_folder, shape);
  const std::vector<std::int64_t> prompt = {tiny.im_start, 72, 101};
  const auto f32 = CausalLM::load(bf16_folder);
  // Selects the precision used for computing, which is separate from the type stored in the file:
  // the same BF16 file is loaded above at the default precision.
  LoadOptions bf;
  bf.precision = Precision::BFloat16;
  const auto b16 = CausalLM::load(bf16_folder, bf);
  EXPECT_EQ(b16.precision(), Precision::BFloat16);
  const auto a = f32.logits(prompt);
  const auto b = b16.logits(prompt);
  ASSERT_EQ(a.size(), b.size());
  // Tracks the largest difference and the largest float32 logit separately. The bound is therefore
  // relative to the whole output: with a largest logit of 5, any entry may differ by less than
  // 0.5, including entries near zero.
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::abs(a[i] - b[i])));
    scale = std::max(scale, static_cast<double>(std::abs(a[i])));
  }
  EXPECT_LT(diff, 0.1 * scale) << "bfloat16 computes the same model, at lower precision";
  // Checks only the number of tokens, since lower precision may legitimately pick a different
  // token where two scores are close.
  EXPECT_EQ(b16.generate({prompt}, greedy(4)).output(0).size(), 4u);
  LoadOptions half;
  half.precision = Precision::Float16;
  // Float16 is refused with an exception, not silently replaced by another precision.
  EXPECT_THROW(CausalLM::load(bf16_folder, half), ValueError);
}

// Every position of a 10-token prompt against the plain-loop reference, with grouped queries (4
// heads on 2 key heads), tied and separate output projections and two rotary bases. No
// projection of this shape is square (q_proj [64, 48], k/v_proj [32, 48], o_proj [48, 64],
// gate/up_proj [80, 48], down_proj [48, 80], embedding and lm_head [V, 48]), so a weight applied
// transposed cannot pass for the right one. Position 0 is not rotated; the others show that the
// comparison would catch the interleaved rotary layout.
TEST(Qwen3Reference, LogitsMatchAPlainLoopForwardPassAtEveryPosition) {
  rovuqx::testing::TempDir dir;
  struct Case {
    bool tied;
    double rope_theta;
  };
  // Pairs each output layout with a different rotary base, so two folders cover both settings of
  // each.
  for (const Case& c : {Case{false, 1000000.0}, Case{true, 10000.0}}) {
    const fs::path folder = dir / (c.tied ? "tied" : "untied");
    fs::create_directories(folder);
    testing::QwenShape shape;
    shape.hidden = 48;
    shape.intermediate = 80;
    // Four heads of width 16 make 64 query values from a hidden size of 48, so head_dim has to be
    // read from the configuration and cannot be derived as hidden size over heads, which would be
    // 12.
    shape.heads = 4;
    shape.kv_heads = 2;
    shape.head_dim = 16;
    shape.tied = c.tied;
    const TinyQwen tiny = testing::write_tiny_qwen3(folder, shape);
    // The base can be edited after the weights are written because it is not stored in any tensor.
    // The model and the reference both read this folder, so both see the new value.
    Json config = files::read_json(folder / "config.json", json::Bom::Optional);
    config["rope_theta"] = c.rope_theta;
    write_json(folder / "config.json", config);

    const std::vector<std::int64_t> prompt = {tiny.im_start, 72, 101, 108, 108, 111, 32, 119, tiny.im_end, 10};
    const auto got = CausalLM::load(folder).logits(prompt);
    // Gives one difference per prompt position, so a failure names the position where the two
    // part.
    const auto diffs = testing::reference::differences(got, testing::reference::qwen3_logits(folder, prompt));
    ASSERT_EQ(diffs.size(), prompt.size());
    for (std::size_t t = 0; t < diffs.size(); ++t) EXPECT_LT(diffs[t], 1e-4) << "position " << t << " tied " << c.tied;

    // Control run: the reference is computed with a deliberately different rotary layout and must
    // miss by more than 1e-2, a hundred times the tolerance above. Without it, a prompt
    // insensitive to rotation would let the first comparison pass for no reason.
    const auto interleaved = testing::reference::differences(
        got, testing::reference::qwen3_logits(folder, prompt, testing::reference::Fault::InterleavedHalves));
    EXPECT_GT(testing::reference::worst(interleaved), 1e-2) << "tied " << c.tied;
  }
}

// Adds helpers for tests that damage the fixture's folder and then look at how loading ends.
class Qwen3Errors : public Qwen3Model {
 protected:
  // Turns the outcome of a load into one string, the error kind followed by its message, so one
  // comparison checks both. A load that succeeds gives "loaded", which matches no expected message
  // and so fails readably. Exceptions outside the Error hierarchy are not caught and fail the test
  // themselves.
  std::string refusal(const LoadOptions& options = {}) {
    try {
      CausalLM::load(folder, options);
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "loaded";
  }
  // Reads the file again at each call, so the result includes edits that the test has already
  // written.
  Json config() { return files::read_json(folder / "config.json", json::Bom::Optional); }
};

// A size the first layer contradicts is refused by the size check, naming the field
// (AbsurdSizesAreRefusedAgainstTheWeightHeaders); a later layer whose weights differ from the
// configuration is reported by the loader, weight by weight.
TEST_F(Qwen3Errors, AShapeThatDoesNotMatchTheConfigurationNamesTheWeight) {
  // Shrinks the feed-forward width of layer 1 from 96 to 80 in its three tensors consistently.
  // Layer 0 keeps 96 and agrees with the configuration, so the load gets past the size check and
  // reaches the comparison of individual weights.
  testing::reshape_weights(folder / "model.safetensors", {{"model.layers.1.mlp.gate_proj.weight", {80, 64}},
                                                          {"model.layers.1.mlp.up_proj.weight", {80, 64}},
                                                          {"model.layers.1.mlp.down_proj.weight", {64, 80}}});
  try {
    CausalLM::load(folder);
    FAIL();
  } catch (const ValueError& e) {
    const std::string m = e.what();
    // A search from position 0 with rfind tests that the message starts with this text; the rest
    // of the list is checked by the next line.
    EXPECT_EQ(m.rfind("模型权重与配置不一致（" + folder.string() + "）：形状不符 3 个（", 0), 0u) << m;
    EXPECT_NE(m.find("model.layers.1.mlp.gate_proj.weight：文件中为 [80, 64]，配置要求 [96, 64]"), std::string::npos) << m;
    EXPECT_EQ(e.details()["mismatched_keys"].size(), 3u);
    EXPECT_EQ(e.details()["missing_keys"].size(), 0u);
  }
}

TEST_F(Qwen3Errors, MissingWeightsAreReportedAndUnusedOnesKeptInTheReport) {
  testing::QwenShape shape;
  // Untied weights put a separate lm_head.weight into the file, which the configuration edited
  // below then declares tied.
  shape.tied = false;
  testing::write_tiny_qwen3(folder, shape);
  Json c = config();
  c["tie_word_embeddings"] = true;  // lm_head.weight is then a copy the model checks but does not use
  write_json(folder / "config.json", c);
  EXPECT_TRUE(CausalLM::load(folder).loading_report().empty());

  // A weight the model does not know is kept in the report; a missing one refuses the load.
  auto st = SafetensorsFile::open(folder / "model.safetensors");
  std::vector<TensorToWrite> tensors;
  for (const auto& t : st.tensors()) {
    // Leaves out one weight the model needs while copying the others.
    if (t.name == "model.norm.weight") continue;
    auto span = st.bytes(t);
    tensors.push_back({t.name, t.dtype, t.shape, span});
  }
  // Sixteen zero bytes hold four 4-byte floats, matching the declared shape of 4. The string has
  // to live until the file is written, because the tensor entry only points at its bytes.
  const std::string extra(16, '\0');
  tensors.push_back({"model.layers.0.self_attn.rotary_emb.extra", DType::F32, {4},
                     std::span<const std::byte>(reinterpret_cast<const std::byte*>(extra.data()), extra.size())});
  // The entries still refer to bytes of the open file, so the edited copy goes to another name
  // first and replaces the model file afterwards.
  write_safetensors(dir.path() / "edited.safetensors", tensors);
  fs::rename(dir.path() / "edited.safetensors", folder / "model.safetensors");
  try {
    CausalLM::load(folder);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("缺少 1 个（model.norm.weight）"), std::string::npos) << e.what();
    // One refused load reports both lists, so the details name the unknown weight although it
    // would not have stopped the load alone.
    EXPECT_EQ(e.details()["missing_keys"], Json::array({"model.norm.weight"}));
    EXPECT_EQ(e.details()["unexpected_keys"], Json::array({"model.layers.0.self_attn.rotary_emb.extra"}));
  }
}

// Makes one fault after another in the same file. Each step puts back the value broken by the
// previous one, since otherwise the earlier fault could be reported again.
TEST_F(Qwen3Errors, RefusesWhatItCannotRunWithChineseMessages) {
  Json c = config();
  c["architectures"] = {"LlamaForCausalLM"};
  write_json(folder / "config.json", c);
  EXPECT_EQ(refusal(), "ValueError: 不支持的模型架构：LlamaForCausalLM（" + (folder / "config.json").string() +
                           "）；此加载器支持 Qwen3ForCausalLM");

  c = config();
  c["architectures"] = {"Qwen3ForCausalLM"};
  // The tiny model has 4 attention heads (q_proj gives 64 values, 16 per head), and 3 does not
  // divide 4.
  c["num_key_value_heads"] = 3;
  write_json(folder / "config.json", c);
  EXPECT_EQ(refusal(), "ValueError: 模型配置字段 num_key_value_heads 无效：不能整除 num_attention_heads（" +
                           (folder / "config.json").string() + "）");

  c["num_key_value_heads"] = 2;
  c["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}};
  write_json(folder / "config.json", c);
  EXPECT_NE(refusal().find("rope_scaling.rope_type 无效：不支持的 RoPE 方式 \"yarn\""), std::string::npos);

  // Clears the rotary fault so that the missing field is the only one left.
  c["rope_scaling"] = nullptr;
  c.erase("hidden_size");
  write_json(folder / "config.json", c);
  EXPECT_EQ(refusal(), "ValueError: 模型配置缺少字段 hidden_size（" + (folder / "config.json").string() + "）");
}

// Current folders keep rope_theta in `rope_parameters`; read there, it gives the logits of the
// older top-level field, and a theta of 10000 would not.
TEST(Qwen3Reference, EitherRotaryLayoutGivesTheSameLogits) {
  rovuqx::testing::TempDir dir;
  const TinyQwen tiny = testing::write_tiny_qwen3(dir.path());
  const std::vector<std::int64_t> prompt = {tiny.im_start, 72, 101, 108, 108, 111, tiny.im_end, 10};
  const auto old_layout = CausalLM::load(dir.path()).logits(prompt);
  // Largest absolute difference from the logits of the older layout. It captures those logits by
  // reference and is used for both later loads.
  auto largest_difference = [&](const std::vector<float>& got) {
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - old_layout[i])));
    return worst;
  };
  const Json config = files::read_json(dir / "config.json", json::Bom::Optional);
  const Json current = testing::other_rotary_layout(config);
  // Confirms that the helper really moved the value; if the old field were still there, the
  // comparison below would prove nothing about the new one.
  ASSERT_EQ(current["rope_parameters"]["rope_theta"], 1000000.0);
  ASSERT_FALSE(current.contains("rope_theta"));
  write_json(dir / "config.json", current);
  EXPECT_LT(largest_difference(CausalLM::load(dir.path()).logits(prompt)), 1e-6);
  // Starts again from the older layout with another base. The difference above 1e-3 shows that
  // this prompt is sensitive to theta, so the match above could not come from a default of 10000.
  Json slow = config;
  slow["rope_theta"] = 10000.0;
  write_json(dir / "config.json", slow);
  EXPECT_GT(largest_difference(CausalLM::load(dir.path()).logits(prompt)), 1e-3);
}

// A configuration claims sizes the weights do not have; each is refused from the safetensors
// header alone, before a layer or a table is built, naming the field and both files.
TEST_F(Qwen3Errors, AbsurdSizesAreRefusedAgainstTheWeightHeaders) {
  const std::string weights = (folder / "model.safetensors").string();
  const std::string source = "（" + (folder / "config.json").string() + "）";
  // The message holds only the part after the field name; the loop adds the common beginning and
  // the configuration path.
  struct Case {
    const char* field;
    std::int64_t value;
    std::string message;
  };
  // Each row names the tensor whose shape contradicts the field, for example 1 << 30 for head_dim
  // against a q_norm weight of 16 values. The vocabulary size of 10000000000 does not fit in 32
  // bits, so the value has to stay 64-bit all the way into the message.
  const Case cases[] = {
      {"num_hidden_layers", 10000000, "为 10000000，但权重文件 " + weights + " 中只有 2 层"},
      {"hidden_size", 1000000000,
       "为 1000000000，与权重文件 " + weights + " 不符：model.embed_tokens.weight 的形状为 [" +
           std::to_string(tiny.vocab_size) + ", 64]"},
      {"vocab_size", 10000000000,
       "为 10000000000，与权重文件 " + weights + " 不符：model.embed_tokens.weight 的形状为 [" +
           std::to_string(tiny.vocab_size) + ", 64]"},
      {"intermediate_size", 1000000000,
       "为 1000000000，与权重文件 " + weights + " 不符：model.layers.0.mlp.gate_proj.weight 的形状为 [96, 64]"},
      {"head_dim", 1 << 30,
       "为 1073741824，与权重文件 " + weights + " 不符：model.layers.0.self_attn.q_norm.weight 的形状为 [16]"},
      {"num_attention_heads", 1 << 20,
       "为 1048576，与权重文件 " + weights + " 不符：model.layers.0.self_attn.q_proj.weight 的形状为 [64, 64]"},
  };
  const Json original = config();
  for (const Case& c : cases) {
    // Each case starts from the unedited configuration, so one wrong field at a time decides which
    // message appears.
    Json edited = original;
    edited[c.field] = c.value;
    // Keeps the key heads a divisor of the query heads, 1048576 / 524288 = 2, so the load is
    // refused for its size and not for divisibility.
    if (std::string(c.field) == "num_attention_heads") edited["num_key_value_heads"] = 1 << 19;
    write_json(folder / "config.json", edited);
    EXPECT_EQ(refusal(), "ValueError: 模型配置字段 " + std::string(c.field) + " " + c.message + source);
  }
  // Fewer layers than the files hold is the loader's business: the rest are unused weights.
  Json fewer = original;
  fewer["num_hidden_layers"] = 1;
  write_json(folder / "config.json", fewer);
  // The 11 leftovers are the tensors of the second layer: four attention projections, the query
  // and key norms, three feed-forward projections and two layer norms.
  EXPECT_EQ(CausalLM::load(folder).loading_report().unexpected_keys.size(), 11u);
}

TEST_F(Qwen3Errors, AWeightOfAnIntegerDtypeIsRefused) {
  auto st = SafetensorsFile::open(folder / "model.safetensors");
  std::vector<TensorToWrite> tensors;
  // Declared outside the loop because the tensor entry points into it until the file is written.
  std::string ints;
  for (const auto& t : st.tensors()) {
    if (t.name == "model.norm.weight") {
      // Four bytes per element keep the shape and byte count consistent, 256 bytes for 64 values,
      // so the data type is the only thing wrong with the tensor.
      ints.assign(static_cast<std::size_t>(t.numel()) * 4, '\0');
      tensors.push_back({t.name, DType::I32, t.shape,
                         std::span<const std::byte>(reinterpret_cast<const std::byte*>(ints.data()), ints.size())});
    } else {
      tensors.push_back({t.name, t.dtype, t.shape, st.bytes(t)});
    }
  }
  write_safetensors(dir.path() / "edited.safetensors", tensors);
  fs::rename(dir.path() / "edited.safetensors", folder / "model.safetensors");
  EXPECT_EQ(refusal(), "ValueError: 权重 model.norm.weight 的数据类型为 I32，模型需要浮点权重（" +
                           (folder / "model.safetensors").string() + "）");
}

TEST_F(Qwen3Model, AnUnalignedTensorLoadsTheSameValuesAndAnUnknownOneIsReported) {
  const std::vector<std::int64_t> prompt = {tiny.im_start, 72, 101};
  // Has to be computed before the file is replaced, as it is the baseline for the exact comparison
  // below.
  const auto before = CausalLM::load(folder).logits(prompt);
  auto st = SafetensorsFile::open(folder / "model.safetensors");
  const std::string flag(1, '\x01');
  std::vector<TensorToWrite> tensors = {
      {"extra.flag", DType::U8, {1}, std::span<const std::byte>(reinterpret_cast<const std::byte*>(flag.data()), 1)}};
  for (const auto& t : st.tensors()) tensors.push_back({t.name, t.dtype, t.shape, st.bytes(t)});
  write_safetensors(dir.path() / "shifted.safetensors", tensors);  // every float now starts at an odd offset
  fs::rename(dir.path() / "shifted.safetensors", folder / "model.safetensors");
  const auto model = CausalLM::load(folder);
  // Exact equality is intended: the same bytes were loaded, only from shifted offsets, so the same
  // arithmetic has to give the same floats.
  EXPECT_EQ(model.logits(prompt), before);
  EXPECT_EQ(model.loading_report().unexpected_keys, std::vector<std::string>{"extra.flag"});
}

// Removes files one after another. Once both the weights and the configuration are gone, the
// configuration is the one reported, which shows that it is looked for first.
TEST_F(Qwen3Errors, MissingFilesAreFileNotFound) {
  fs::remove(folder / "model.safetensors");
  EXPECT_EQ(refusal(), "FileNotFoundError: 模型目录中没有 safetensors 权重：" + folder.string());
  fs::remove(folder / "config.json");
  EXPECT_EQ(refusal(), "FileNotFoundError: 模型配置文件不存在：" + (folder / "config.json").string());
  EXPECT_THROW(CausalLM::load(dir.path() / "absent"), FileNotFoundError);
  fs::remove(folder / "tokenizer.json");
  EXPECT_THROW(BpeTokenizer::load(folder), FileNotFoundError);
}

TEST_F(Qwen3Errors, ABrokenWeightHeaderEndsTheLoad) {
  // A safetensors file starts with an 8-byte little-endian header length. Here it says 16, and
  // exactly 16 bytes follow, so the length is valid and only the JSON is broken. The explicit size
  // of 24 is needed because the literal contains zero bytes, at which a plain string would end.
  testing::write_file(folder / "model.safetensors", std::string("\x10\0\0\0\0\0\0\0{\"a\": broken}   ", 24));
  EXPECT_EQ(refusal().rfind("ValueError: safetensors 权重头无效：" + (folder / "model.safetensors").string(), 0), 0u);
}

}  // namespace
}  // namespace rovuqx::transformers
