// Test support shared by the vision-language model tests: the one-image request, greedy options
// and the decoding checks every architecture must pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/testing.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::testing {

// One user turn: the image, then the text.
inline Json image_request(const Json& image, const Json& text = "OCR:") {
  return Json::array(
      {{{"role", "user"}, {"content", {{{"type", "image"}, {"image", image}}, {{"type", "text"}, {"text", text}}}}}});
}

// `n` greedy tokens, with no end of sequence to cut them short.
inline GenerationOptions greedy(std::int64_t n) {
  GenerationOptions o;
  o.do_sample = false;
  o.max_new_tokens = n;
  o.eos_token_ids = std::vector<std::int64_t>{};
  return o;
}

inline double largest_difference(std::span<const float> a, std::span<const float> b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
  return worst;
}

// The logits of every prompt position [length, vocab] are the reference table's "values" within 1e-4.
inline void expect_reference_logits(const std::vector<float>& got, const Json& ref, std::size_t length) {
  const std::size_t vocab = ref["vocab"];
  ASSERT_EQ(got.size(), length * vocab);
  const auto& want = ref["values"];
  for (std::size_t t = 0; t < length; ++t) {
    double worst = 0;
    for (std::size_t v = 0; v < vocab; ++v)
      worst = std::max(worst, std::abs(got[t * vocab + v] - want[t * vocab + v].get<double>()));
    EXPECT_LT(worst, 1e-4) << "position " << t;
  }
}

// Keeps a copy of the scores it is shown, one entry per step (row 0).
class ScoreRecorder : public LogitsProcessor {
 public:
  void process(const TokenRows&, ScoresView scores) override {
    steps.emplace_back(scores.row(0), scores.row(0) + scores.vocab);
  }
  std::vector<std::vector<float>> steps;
};

// Lifts one token of the last beam after two and after four new tokens, so that the best beams
// then descend from the last row: the cached states must follow their beams.
class LastBeamFavoured : public LogitsProcessor {
 public:
  explicit LastBeamFavoured(std::size_t prompt) : prompt_(prompt) {}
  void process(const TokenRows& rows, ScoresView scores) override {
    const std::size_t made = rows.back().size() - prompt_;
    if (scores.rows > 1 && (made == 2 || made == 4)) scores.row(scores.rows - 1)[1] += 50;
  }

 private:
  std::size_t prompt_;
};

// Every cached greedy step scores as the full recompute of the sequence so far does, and decoding
// without the cache gives the same tokens; so does beam search, whose beams are made to change
// rows, so that the caches must be reordered.
inline void expect_cached_decoding_equals_full_recompute(const VisionLM& model, const VisionInputs& in,
                                                         std::int64_t steps, std::int64_t beam_steps) {
  auto recorder = std::make_shared<ScoreRecorder>();
  GenerationOptions o = greedy(steps);
  o.logits_processors = {recorder};
  const auto result = model.generate(in, o);
  const auto output = result.output(0);
  ASSERT_EQ(output.size(), static_cast<std::size_t>(steps));
  VisionInputs seq = in;
  const std::size_t vocab = static_cast<std::size_t>(model.vocab_size());
  double worst = 0;
  for (std::size_t step = 0; step < output.size(); ++step) {
    const auto full = model.logits(seq);
    worst = std::max(worst, largest_difference(std::span(full).last(vocab), recorder->steps[step]));
    seq.input_ids.push_back(output[step]);
  }
  EXPECT_LT(worst, 1e-4);

  GenerationOptions uncached = greedy(steps);
  uncached.use_cache = false;
  EXPECT_EQ(model.generate(in, uncached).sequences, result.sequences);
  GenerationOptions beams = greedy(beam_steps);
  beams.num_beams = 3;
  beams.logits_processors = {std::make_shared<LastBeamFavoured>(in.input_ids.size())};
  const auto beam = model.generate(in, beams);
  EXPECT_EQ(beam.output(0)[2], 1) << "the favoured beam leads";
  beams.use_cache = false;
  const auto recomputed = model.generate(in, beams);
  EXPECT_EQ(recomputed.sequences, beam.sequences);
  ASSERT_EQ(recomputed.scores.size(), 1u);
  ASSERT_EQ(beam.scores.size(), 1u);
  EXPECT_NEAR(beam.scores[0], recomputed.scores[0], 1e-4);
}

// `first` is greedy(10) of `in` by another loaded copy of the model: `model` repeats it, streams
// exactly what it returns, stops after three tokens when asked and ends on an end-of-sequence
// token it produces. Returns its own repeat.
inline GenerationResult expect_repeatable_streamed_and_stoppable(const VisionLM& model, const VisionInputs& in,
                                                                 const GenerationResult& first) {
  GenerationOptions o = greedy(10);
  std::vector<std::int64_t> streamed;
  o.on_tokens = [&](std::span<const std::int64_t> t) { streamed.push_back(t[0]); };
  auto again = model.generate(in, o);
  EXPECT_EQ(again.sequences, first.sequences);
  EXPECT_EQ(streamed, again.output(0));

  GenerationOptions stop = greedy(10);
  stop.should_stop = [&](const TokenRows& rows) { return rows[0].size() >= in.input_ids.size() + 3; };
  const auto stopped = model.generate(in, stop);
  EXPECT_EQ(stopped.output(0).size(), 3u);
  EXPECT_EQ(stopped.finish[0], FinishReason::Stopped);
  GenerationOptions eos = greedy(10);
  eos.eos_token_ids = std::vector<std::int64_t>{first.output(0)[4]};
  EXPECT_EQ(model.generate(in, eos).finish[0], FinishReason::EndOfSequence);
  return again;
}

// The tiny folders' prompt has 12 image pads: one fewer, or no image at all, is refused.
inline void expect_mismatched_pads_refused(const VisionLM& model, VisionInputs in, std::int64_t pad) {
  in.input_ids.erase(std::find(in.input_ids.begin(), in.input_ids.end(), pad));
  rovuqx::testing::expect_error<ValueError>([&] { model.generate(in, greedy(2)); },
                                            "提示中的图像占位词元（11 个）与图像特征（12 个）数目不符");
  in.images.clear();
  rovuqx::testing::expect_error<ValueError>([&] { model.logits(in); },
                                            "提示中的图像占位词元（11 个）与图像特征（0 个）数目不符");
}

// The bfloat16 folder loads as bfloat16 and decodes alike with and without the cache.
inline void expect_bfloat16_decodes_alike(const fs::path& folder, const VisionInputs& in) {
  LoadOptions o;
  o.precision = Precision::BFloat16;
  const auto model = VisionLM::load(folder, o);
  EXPECT_EQ(model.precision(), Precision::BFloat16);
  GenerationOptions uncached = greedy(6);
  uncached.use_cache = false;
  EXPECT_EQ(model.generate(in, greedy(6)).sequences, model.generate(in, uncached).sequences);
}

}  // namespace rovuqx::transformers::testing
