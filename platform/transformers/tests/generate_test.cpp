/*
 * Runs text generation on one tiny Qwen3 model that is written to a temporary folder and loaded
 * once for the whole suite. Most tests first take a free greedy run as reference, then change one
 * option and derive the expected output from that reference, which works because greedy choice is
 * repeatable. The rest cover streaming, callers' own processors, refused options, failing
 * callbacks and concurrent use. As the model is shared, a test must leave it usable for the next.
 */
#include "platform/transformers/generate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/errors.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using testing::TempDir;

// The static members live for the suite; prompt is created anew with the fixture object of each
// test.
class Generation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = new fs::path(fs::temp_directory_path() / ("rovuqx-generate-" + std::to_string(::getpid())));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // Must come before the load below, which reads the files written here.
    tiny_ = new testing::TinyQwen(testing::write_tiny_qwen3(*dir_));
    set_num_threads(2);
    model_ = new CausalLM(CausalLM::load(*dir_));
  }
  // The model goes before the files it was loaded from, and dir_ is deleted last because
  // remove_all still needs the path.
  static void TearDownTestSuite() {
    delete model_;
    delete tiny_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static const CausalLM& model() { return *model_; }
  // The end-of-sequence list is set but empty, so no token ends the run early and the tests can
  // count on exactly n new tokens.
  static GenerationOptions greedy(std::int64_t n) {
    GenerationOptions o;
    o.do_sample = false;
    o.max_new_tokens = n;
    o.eos_token_ids = std::vector<std::int64_t>{};
    return o;
  }
  // Returns only the new tokens, without the prompt.
  std::vector<std::int64_t> run(const GenerationOptions& o) const { return model().generate({prompt}, o).output(0); }

  TempDir root;
  const std::vector<std::int64_t> prompt = {100, 101, 102, 103, 104};

 private:
  static fs::path* dir_;
  static testing::TinyQwen* tiny_;
  static CausalLM* model_;
};

fs::path* Generation::dir_ = nullptr;
testing::TinyQwen* Generation::tiny_ = nullptr;
CausalLM* Generation::model_ = nullptr;

TEST_F(Generation, StopsOnEndOfSequenceOnStopTokensOnRequestAndAtTheMaximum) {
  const auto free_run = run(greedy(20));
  ASSERT_EQ(free_run.size(), 20u);
  const std::int64_t stop = free_run[6];
  // The model may repeat itself, so the token at index 6 can occur earlier. If it also stood at
  // index 2, the run would end there and the expected output would hold three tokens.
  const std::size_t first = static_cast<std::size_t>(std::find(free_run.begin(), free_run.end(), stop) - free_run.begin());
  // The extra one keeps the stop token itself in the output.
  const std::vector<std::int64_t> until_stop(free_run.begin(), free_run.begin() + static_cast<std::ptrdiff_t>(first) + 1);

  GenerationOptions eos = greedy(20);
  eos.eos_token_ids = std::vector<std::int64_t>{stop};
  GenerationOptions stop_list = greedy(20);
  stop_list.stop_token_ids = {stop};
  GenerationOptions asked = greedy(20);
  // The rows include the prompt, so the callback asks to stop at 5 + 5 = 10 tokens, that is after
  // five new ones.
  asked.should_stop = [&](const TokenRows& rows) { return rows[0].size() >= prompt.size() + 5; };
  GenerationOptions defaults;  // no max_new_tokens anywhere: max_length 20 counts the prompt
  defaults.do_sample = false;
  defaults.eos_token_ids = std::vector<std::int64_t>{};

  struct Case {
    const char* what;
    GenerationOptions options;
    std::vector<std::int64_t> output;
    FinishReason reason;
  };
  // A stop token is reported as EndOfSequence, just like the real end token; Stopped is for the
  // callback alone. In the last case max_length 20 minus the 5 prompt tokens leaves 15.
  const std::vector<Case> cases = {
      {"end of sequence", eos, until_stop, FinishReason::EndOfSequence},
      {"stop token", stop_list, until_stop, FinishReason::EndOfSequence},
      {"callback", asked, {free_run.begin(), free_run.begin() + 5}, FinishReason::Stopped},
      {"maximum", greedy(7), {free_run.begin(), free_run.begin() + 7}, FinishReason::Length},
      {"max_length", defaults, {free_run.begin(), free_run.begin() + 15}, FinishReason::Length},
  };
  for (const auto& c : cases) {
    const auto result = model().generate({prompt}, c.options);
    EXPECT_EQ(result.output(0), c.output) << c.what;
    EXPECT_EQ(result.finish[0], c.reason) << c.what;
  }
}

// Each callback gets one token per row. A row that has ended keeps its place in the span, so the
// index still identifies the row.
TEST_F(Generation, StreamsEachStepsTokensInOrderWithPaddingForFinishedRows) {
  const auto free_run = run(greedy(12));
  GenerationOptions o = greedy(12);
  // Row 0 ends after at most three tokens, while row 1 may run on up to 12, which is what produces
  // padding.
  o.eos_token_ids = std::vector<std::int64_t>{free_run[2]};
  std::vector<std::vector<std::int64_t>> steps;
  // Copies the tokens, because a span is only a view of the caller's memory.
  o.on_tokens = [&](std::span<const std::int64_t> tokens) { steps.emplace_back(tokens.begin(), tokens.end()); };
  const TokenRows prompts = {prompt, {200, 201}};
  const auto result = model().generate(prompts, o);
  ASSERT_FALSE(steps.empty());
  for (std::size_t row = 0; row < 2; ++row) {
    const auto out = result.output(row);
    // The row's output includes its end token, so padding is expected from the step after it.
    for (std::size_t step = 0; step < steps.size(); ++step) {
      if (step < out.size())
        EXPECT_EQ(steps[step][row], out[step]) << "row " << row << " step " << step;
      else
        EXPECT_EQ(steps[step][row], model().generation_config().pad_token_id.value()) << "row " << row;
    }
  }
}

TEST_F(Generation, BuiltInProcessorsShapeTheOutput) {
  const auto free_run = run(greedy(16));

  GenerationOptions banned = greedy(16);
  // A row with one id bans that token everywhere; a row with two bans the second only directly
  // after the first.
  banned.bad_words_ids = TokenRows{{free_run[0]}, {free_run[1], free_run[2]}};
  const auto b = run(banned);
  EXPECT_EQ(std::count(b.begin(), b.end(), free_run[0]), 0);
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    EXPECT_FALSE(b[i] == free_run[1] && b[i + 1] == free_run[2]) << "banned pair at " << i;

  GenerationOptions ngram = greedy(24);
  ngram.no_repeat_ngram_size = 2;
  // Pairs within the prompt and across its border with the output count too, so the check starts
  // from the prompt.
  auto seq = prompt;
  for (auto id : run(ngram)) seq.push_back(id);
  std::set<std::pair<std::int64_t, std::int64_t>> pairs;
  for (std::size_t i = 0; i + 1 < seq.size(); ++i)
    EXPECT_TRUE(pairs.insert({seq[i], seq[i + 1]}).second) << "bigram repeated at " << i;

  GenerationOptions penalty = greedy(20);
  penalty.repetition_penalty = 1e6;  // any token seen before loses to every unseen positive score
  // Starts with the prompt's tokens, since the penalty applies to those as well.
  std::set<std::int64_t> seen(prompt.begin(), prompt.end());
  for (auto id : run(penalty)) EXPECT_TRUE(seen.insert(id).second) << "token " << id << " repeated";

  GenerationOptions forced = greedy(6);
  // The forced token takes the last allowed place, index 5 of 6, and must leave the five before it
  // as in the free run.
  forced.forced_eos_token_id = 42;
  const auto f = run(forced);
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f.back(), 42);
  EXPECT_EQ(std::vector<std::int64_t>(f.begin(), f.end() - 1), std::vector<std::int64_t>(free_run.begin(), free_run.begin() + 5));
}

// Forces `closing` once `budget` tokens have been produced, unless the output already holds it.
class ForceAfter : public LogitsProcessor {
 public:
  ForceAfter(std::size_t prompt_length, std::size_t budget, std::vector<std::int64_t> closing)
      : prompt_(prompt_length), budget_(budget), closing_(std::move(closing)) {}
  // With a prompt of 5 and a budget of 3, a sequence of 8 tokens gives position 0 and forces the
  // first closing token, 9 tokens force the second, and from 10 on the scores are left alone.
  // Progress is read from the first sequence and applied to every row, which suits the single
  // prompt used here.
  void process(const TokenRows& sequences, ScoresView scores) override {
    const auto& seq = sequences[0];
    // Signed arithmetic, because before the budget is reached the difference is negative and would
    // wrap around as an unsigned number.
    const std::ptrdiff_t position = static_cast<std::ptrdiff_t>(seq.size() - prompt_) - static_cast<std::ptrdiff_t>(budget_);
    if (position < 0 || position >= static_cast<std::ptrdiff_t>(closing_.size())) return;
    for (std::int64_t r = 0; r < scores.rows; ++r) {
      // Leaves the chosen token as the only finite score, so it wins whatever the model or earlier
      // processors preferred.
      std::fill(scores.row(r), scores.row(r) + scores.vocab, -std::numeric_limits<float>::infinity());
      scores.row(r)[closing_[static_cast<std::size_t>(position)]] = 0.0f;
    }
  }

 private:
  std::size_t prompt_, budget_;
  std::vector<std::int64_t> closing_;
};

TEST_F(Generation, CallersProcessorsRunAfterTheBuiltInOnes) {
  GenerationOptions o = greedy(8);
  o.logits_processors = {std::make_shared<ForceAfter>(prompt.size(), 3, std::vector<std::int64_t>{7, 9})};
  o.bad_words_ids = TokenRows{{7}};  // the caller's processor has the last word
  const auto out = run(o);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[3], 7);
  EXPECT_EQ(out[4], 9);
  // The first three tokens come before the budget and must be untouched. This holds as long as the
  // free run does not itself choose the banned 7 there.
  const auto plain = run(greedy(3));
  EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.begin() + 3), plain);
}

TEST_F(Generation, SamplingWithATinyTopPKeepsOnlyTheMostLikelyToken) {
  GenerationOptions o = greedy(10);
  o.do_sample = true;
  // The most likely token has a probability of at least one over the vocabulary size, which
  // already exceeds this limit, so it alone remains and neither seed nor temperature can change
  // the result.
  o.top_p = 1e-6;
  o.top_k = 0;
  o.temperature = 0.7;
  o.seed = 99;
  EXPECT_EQ(run(o), run(greedy(10)));
}

TEST_F(Generation, RefusesInvalidOptionsAndInputs) {
  // Returns the error text, or "accepted" when nothing was thrown. An empty prompt list is
  // replaced by the default prompt; a list holding one empty row is not, so the last check really
  // reaches generate().
  auto refused = [&](GenerationOptions o, TokenRows prompts = {}) {
    if (prompts.empty()) prompts = {prompt};
    try {
      model().generate(prompts, o);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  GenerationOptions o = greedy(0);
  EXPECT_EQ(refused(o), "生成参数 max_new_tokens 无效：应为正整数");
  o = greedy(4);
  o.num_beams = 0;
  EXPECT_EQ(refused(o), "生成参数 num_beams 无效：应为正整数");
  o = greedy(4);
  o.do_sample = true;
  o.top_p = 1.5;
  EXPECT_EQ(refused(o), "生成参数 top_p 无效：应在 (0, 1] 之间");
  // Made valid again so that temperature is the only thing left to refuse.
  o.top_p = 0.9;
  o.temperature = 0.0;
  EXPECT_EQ(refused(o), "生成参数 temperature 无效：采样时应为正数");
  o = greedy(4);
  o.bad_words_ids = TokenRows{{100000}};
  EXPECT_EQ(refused(o), "生成参数 bad_words_ids 无效：词元 id 100000 超出词表范围");
  o = greedy(4);
  o.do_sample = true;
  o.num_beams = 3;
  EXPECT_EQ(refused(o), "生成参数 do_sample 无效：束搜索不能与采样同时使用");
  EXPECT_EQ(refused(greedy(4), {{1, -3}}), "提示中的词元 id -3 超出词表范围");
  EXPECT_EQ(refused(greedy(4), {{}}), "生成需要至少一个非空的提示");
}

// The exception passes through generate() to the caller, no callback follows the third, and a full
// run on the same model still works.
TEST_F(Generation, ACallbackFailureEndsTheCallAndTheModelStaysUsable) {
  GenerationOptions o = greedy(10);
  int calls = 0;
  o.on_tokens = [&](std::span<const std::int64_t>) {
    if (++calls == 3) throw RuntimeError("已取消");
  };
  EXPECT_THROW(model().generate({prompt}, o), RuntimeError);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(run(greedy(10)).size(), 10u);
}

TEST_F(Generation, OneModelServesSeveralThreadsAtOnce) {
  // Both references are computed before the threads start, so any difference comes from running at
  // the same time.
  const auto expected_a = run(greedy(16));
  const std::vector<std::int64_t> other = {50, 60, 70};
  const auto expected_b = model().generate({other}, greedy(16)).output(0);
  std::vector<std::int64_t> a, b;
  std::thread ta([&] { a = run(greedy(16)); });
  std::thread tb([&] { b = model().generate({other}, greedy(16)).output(0); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, expected_a);
  EXPECT_EQ(b, expected_b);
}

}  // namespace
}  // namespace rovuqx::transformers
